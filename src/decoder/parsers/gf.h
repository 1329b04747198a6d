#pragma once
// GF(32) on the primitive polynomial x^5 + x^2 + 1 (0x25) with generator alpha = 2, and the
// syndromes of the shortened Reed-Solomon code that protects R900 payloads.
#include <array>
#include <cstdint>

namespace quillaby::decoder {

class GaloisField {
  public:
    static constexpr int order = 31;  // non-zero elements
    using Codeword = std::array<std::uint8_t, 31>;
    using Syndromes = std::array<std::uint8_t, 5>;

    GaloisField();

    // a and b are field elements (0-31).
    std::uint8_t mul(std::uint8_t a, std::uint8_t b) const {
        if (a == 0 || b == 0) return 0;
        return _expTable[_logTable[a] + _logTable[b]];
    }
    // Symbols are field elements (0-31). Horner's rule with r[0] as the coefficient of the highest
    // power, evaluated at alpha^29, alpha^30, alpha^0, alpha^1, alpha^2. A valid codeword gives
    // five zeros.
    Syndromes syndrome(const Codeword& r) const;

    // Entry i and i + 31 are alpha^i, so a sum of two logarithms needs no reduction.
    const std::array<std::uint8_t, 62>& expTable() const { return _expTable; }
    // Entry alpha^i is i; entry 0 is 31 and never used.
    const std::array<std::uint8_t, 32>& logTable() const { return _logTable; }

  private:
    friend struct GaloisFieldProbe;  // lets tests check the tables against the slow product
    static std::uint8_t _mul(std::uint8_t a, std::uint8_t b);

    std::array<std::uint8_t, 62> _expTable{};
    std::array<std::uint8_t, 32> _logTable{};
};

}  // namespace quillaby::decoder
