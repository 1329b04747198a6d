#pragma once
// R900 packets: a 32-symbol Manchester preamble, then 42 digits 0-5 of four chips each (one
// digit every 288 samples), 116 symbol times in all. Each digit says which two of its four
// chips carry the energy: 0 = chips 2+3, 1 = 1+3, 2 = 1+2, 3 = 0+1, 4 = 0+2, 5 = 0+3.
// Digit pairs (h, o) make 21 five-bit symbols 6h + o (<= 31), MSB first, 105 payload bits:
//
//   bit  0                        32       40       48                       72       80 105
//        |        ERT id          |  type  |   --   |      consumption       |   --   | RS check  |
//        |          32            |   8    |   8    |          24            |   8    | 5 symbols |
//
//   preamble 00000000000000001110010101100100. Symbols 0-15, ten zeros and symbols 16-20 form
//   a codeword of the shortened Reed-Solomon code over GF(32) whose five syndromes are zero.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "decoder/parsers/gf.h"
#include "decoder/parsers/parser.h"

namespace quillaby::decoder {

class R900Parser final : public MeterParser {
  public:
    static constexpr std::size_t kDigitCount = 42;
    static constexpr std::size_t kSymbolCount = 21;
    using Symbols = std::array<std::uint8_t, kSymbolCount>;

    R900Parser();

    const PacketConfig& cfg() const override { return _cfg; }
    void setDecoder(RtlDecoder& decoder) override { _decoder = &decoder; }
    void onAllocated() override;
    std::vector<MeterMessage> parse(const std::vector<DecoderData>& slices) override;

    // The three four-chip correlations S0+S1-S2-S3, S0-S1+S2-S3, S0-S1-S2+S3.
    static std::array<std::int64_t, 3> correlate(const std::array<std::int64_t, 4>& chipSums);
    // The strongest correlation picks the pair of chips and its sign the digit; ties go to the
    // earlier correlation, and a correlation of exactly 0 counts as negative.
    static std::uint8_t quantize(const std::array<std::int64_t, 3>& correlations);
    // Joins digit pairs into symbols; none when a digit is over 5 or a pair is over 31.
    static std::optional<Symbols> symbolsFromDigits(std::span<const std::uint8_t> digits);
    // The message the symbols carry when all five syndromes are zero.
    std::optional<MeterMessage> messageFromSymbols(const Symbols& symbols) const;

    const GaloisField& galoisField() const { return _galoisField; }

  private:
    std::uint8_t _digitAt(std::int64_t position) const;
    static std::int64_t _parseBits(std::string_view bits);

    GaloisField _galoisField;
    PacketConfig _cfg;
    RtlDecoder* _decoder = nullptr;
    bool _allocated = false;

    std::int64_t _w = 0;  // samples per chip
    // Every digit is computed from the decoder's exact window sums when a slice asks for it,
    // which decides exactly as filtering every position would.
    std::int64_t _historyEnd = 0;
    std::int64_t _payloadOffset = 0;  // from a preamble's index to its first digit
};

}  // namespace quillaby::decoder
