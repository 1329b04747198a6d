#pragma once
// CRC-16 with generator 0x6F63, register starting at 0, most significant bit first, no
// reflection and no final XOR. Run over data followed by its own CRC (high byte first) it
// gives 0, which is how packets are checked.
#include <array>
#include <cstdint>
#include <span>

namespace quillaby::rtl {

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

}  // namespace quillaby::rtl
