#pragma once
// The two CRC-16s of the meter packets, both table-driven, most significant bit first and
// without reflection.
//
// Crc (SCM): generator 0x6F63, register starting at 0, no final XOR. Run over data followed
// by its own CRC (high byte first) it gives 0, which is how SCM packets are checked.
//
// GenibusCrc (SCM+, IDM): generator 0x1021, register starting at 0xFFFF, final register
// inverted. The packets carry it high byte first right after the bytes it covers.
#include <array>
#include <cstdint>
#include <span>

namespace quillaby::decoder {

class CrcTable {
  public:
    CrcTable();
    std::uint16_t checksum(std::span<const std::uint8_t> data) const;
    std::uint16_t entry(std::uint8_t i) const { return _table[i]; }

  private:
    std::array<std::uint16_t, 256> _table{};
};

class Crc {
  public:
    std::uint16_t checksum(std::span<const std::uint8_t> data) const {
        return _table.checksum(data);
    }
    const CrcTable& table() const { return _table; }

  private:
    CrcTable _table;
};

class GenibusCrc {
  public:
    GenibusCrc();
    std::uint16_t checksum(std::span<const std::uint8_t> data) const;
    // True when (high, low), as sent, is the CRC of `covered`.
    bool matches(std::span<const std::uint8_t> covered, std::uint8_t high, std::uint8_t low) const {
        return checksum(covered) == ((std::uint16_t{high} << 8) | low);
    }
    std::uint16_t entry(std::uint8_t i) const { return _table[i]; }

  private:
    std::array<std::uint16_t, 256> _table{};
};

}  // namespace quillaby::decoder
