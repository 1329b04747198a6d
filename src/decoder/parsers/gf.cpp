/*
 * Fills the GF(32) exp and log tables by doubling from 1 with the slow shift-and-add product,
 * which the table-based mul() then replaces; syndrome() evaluates a codeword with Horner's rule at
 * five powers of alpha.
 */
#include "decoder/parsers/gf.h"

namespace quillaby::decoder {

namespace {
constexpr unsigned kPolynomial = 0x25;
}

GaloisField::GaloisField() {
    std::uint8_t a = 1;
    for (int i = 0; i < order; ++i) {
        _expTable[static_cast<std::size_t>(i)] = a;
        _expTable[static_cast<std::size_t>(i + order)] = a;
        _logTable[a] = static_cast<std::uint8_t>(i);
        a = _mul(a, 2);
    }
    _logTable[0] = order;
}

std::uint8_t GaloisField::_mul(std::uint8_t a, std::uint8_t b) {
    unsigned x = a;
    unsigned y = b;
    unsigned r = 0;
    while (x > 0) {
        if (x & 1) r ^= y;
        x >>= 1;
        y <<= 1;
        // Once y reaches degree 5, XOR with 0x25 clears bit 5 and adds x^2 + 1, keeping y below
        // 32.
        if (y & 32) y ^= kPolynomial;
    }
    return static_cast<std::uint8_t>(r);
}

GaloisField::Syndromes GaloisField::syndrome(const Codeword& r) const {
    Syndromes s{};
    for (int i = 0; i < 5; ++i) {
        const std::uint8_t root = _expTable[static_cast<std::size_t>((i + 29) % order)];
        std::uint8_t v = r[0];
        for (std::size_t j = 1; j < r.size(); ++j) v = mul(v, root) ^ r[j];
        s[static_cast<std::size_t>(i)] = v;
    }
    return s;
}

}  // namespace quillaby::decoder
