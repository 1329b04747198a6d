#pragma once
// Wire bytes as lower-case hex, so that a failing comparison shows where the bytes differ.
#include <string>

#include "tunnel/frp_crypto.h"

namespace quillaby::tunnel {

inline std::string hex(const Bytes& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

}  // namespace quillaby::tunnel
