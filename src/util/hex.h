#pragma once
// Hexadecimal text, written and read in one place: bytes as two lowercase digits each (ids,
// digests, wire dumps), numbers without leading zeros, and digit values for decoders.
#include <cstdint>
#include <span>
#include <string>

namespace quillaby::util {

enum class HexCase { lower, upper };

inline char hexDigit(unsigned nibble, HexCase letters = HexCase::lower) {
    static constexpr char kLower[] = "0123456789abcdef";
    static constexpr char kUpper[] = "0123456789ABCDEF";
    return (letters == HexCase::lower ? kLower : kUpper)[nibble & 0xF];
}

inline void appendHex(std::string& out, std::uint8_t byte, HexCase letters = HexCase::lower) {
    out.push_back(hexDigit(byte >> 4, letters));
    out.push_back(hexDigit(byte, letters));
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) appendHex(out, b);
    return out;
}

// At least `minDigits` digits, zero-padded: 0x7 is "7", or "07" with two.
inline std::string hexNumber(std::uint64_t value, int minDigits = 1) {
    std::string out;
    do {
        out.insert(out.begin(), hexDigit(static_cast<unsigned>(value & 0xF)));
        value >>= 4;
    } while (value != 0);
    if (static_cast<int>(out.size()) < minDigits)
        out.insert(0, static_cast<std::size_t>(minDigits) - out.size(), '0');
    return out;
}

// The value of one hex digit in either case; -1 for any other character.
inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace quillaby::util
