#pragma once
// Fields of the byte-oriented packets (SCM+, IDM): big-endian unsigned numbers of at most 32
// bits, so that every value fits a signed 64-bit integer without ever turning negative.
#include <cstdint>
#include <span>

namespace quillaby::decoder {

// At most four bytes, most significant first.
inline std::int64_t bigEndian(std::span<const std::uint8_t> bytes) {
    std::int64_t v = 0;
    for (std::uint8_t b : bytes) v = (v << 8) | b;
    return v;
}

}  // namespace quillaby::decoder
