/*
 * Builds 256-entry lookup tables for two CRC-16 variants and runs the byte-at-a-time register
 * update over them. The variants differ only in generator, starting register and final inversion.
 */
#include "decoder/crc.h"

namespace quillaby::decoder {

namespace {
constexpr std::uint32_t kGenerator = 0x6F63;
constexpr std::uint32_t kGenibusGenerator = 0x1021;

std::array<std::uint16_t, 256> crcTable(std::uint32_t generator) {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 8;
        for (int bit = 0; bit < 8; ++bit) {
            // One most-significant-bit-first step per bit, masked to 16 bits, so each entry is
            // byte i shifted through the generator eight times.
            r = (r & 0x8000) ? ((r << 1) ^ generator) & 0xFFFF : (r << 1) & 0xFFFF;
        }
        table[i] = static_cast<std::uint16_t>(r);
    }
    return table;
}
}  // namespace

CrcTable::CrcTable() : _table(crcTable(kGenerator)) {}

std::uint16_t CrcTable::checksum(std::span<const std::uint8_t> data) const {
    std::uint32_t r = 0;
    // The index is the register's high byte XOR the input byte; r is masked every round, so it
    // stays below 256.
    for (std::uint8_t v : data) r = ((r << 8) ^ _table[(r >> 8) ^ v]) & 0xFFFF;
    return static_cast<std::uint16_t>(r);
}

GenibusCrc::GenibusCrc() : _table(crcTable(kGenibusGenerator)) {}

std::uint16_t GenibusCrc::checksum(std::span<const std::uint8_t> data) const {
    std::uint32_t r = 0xFFFF;
    for (std::uint8_t v : data) r = ((r << 8) ^ _table[(r >> 8) ^ v]) & 0xFFFF;
    return static_cast<std::uint16_t>(r ^ 0xFFFF);
}

}  // namespace quillaby::decoder
