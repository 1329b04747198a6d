/*
 * Turns R900 slices into readings without filtering every sample. Once the decoder has matched a
 * slice's Manchester preamble, parse() reads each of the 42 payload digits straight from the
 * decoder's running sums, four chip windows at a time, through correlate() and quantize().
 * symbolsFromDigits() pairs the digits into 21 five-bit symbols. messageFromSymbols() accepts them
 * only when all Reed-Solomon syndromes are zero, then cuts the payload into fields. setDecoder()
 * must come before onAllocated(), which copies the decoder's geometry; until then parse() returns
 * nothing.
 */
#include "decoder/parsers/r900.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <set>
#include <string>

#include "decoder/decoder.h"

namespace quillaby::decoder {

R900Parser::R900Parser()
    : _cfg{.preamble = "00000000000000001110010101100100",
           .chipRate = 32768,
           .samplesPerChip = 72,
           .preambleSymbolCount = 32,
           .packetSymbolCount = 116,
           .centerFrequency = 912380000,
           // Every digit lights two of its four chips, and so does every pair of preamble bits.
           .balancedChips = 4} {}

// Without a decoder the parser stays unallocated, so parse() keeps returning an empty list.
void R900Parser::onAllocated() {
    if (_decoder == nullptr) return;
    _w = _decoder->samplesPerChip();
    _historyEnd = _decoder->historyEnd();
    // From this parser's own preamble: another protocol may register a longer one.
    _payloadOffset = _cfg.preambleSymbolCount * _decoder->samplesPerSymbol();
    _allocated = true;
}

// Each correlation is positive when the energy sits in the chips it adds: sums {9, 8, 1, 0} give
// {16, 2, 0}, pointing at chips 0+1.
std::array<std::int64_t, 3> R900Parser::correlate(const std::array<std::int64_t, 4>& s) {
    return {s[0] + s[1] - s[2] - s[3], s[0] - s[1] + s[2] - s[3], s[0] - s[1] - s[2] + s[3]};
}

// With {16, 2, 0}, m is 0 and f[0] > 0, so the digit is 3; {-16, 2, 0} would give 0. The
// comparisons are strict, which is what sends ties to the earlier index.
std::uint8_t R900Parser::quantize(const std::array<std::int64_t, 3>& f) {
    std::size_t m = 0;
    std::int64_t best = std::abs(f[0]);
    if (std::abs(f[1]) > best) {
        m = 1;
        best = std::abs(f[1]);
    }
    if (std::abs(f[2]) > best) m = 2;
    return static_cast<std::uint8_t>(f[m] > 0 ? m + 3 : m);
}

std::uint8_t R900Parser::_digitAt(std::int64_t p) const {
    // The last four chips' worth of positions have no complete window; they read as a
    // window without energy.
    if (p + 4 * _w > _historyEnd - 1) return quantize({0, 0, 0});
    std::array<std::int64_t, 4> sums{};
    for (std::int64_t k = 0; k < 4; ++k) {
        // Chip k's sum is the running-sum difference between its edges, k·_w and (k+1)·_w samples
        // past p; the cast reduces it modulo 2^32.
        sums[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(
            _decoder->runningSumAt(p + (k + 1) * _w) - _decoder->runningSumAt(p + k * _w));
    }
    return quantize(correlate(sums));
}

std::optional<R900Parser::Symbols> R900Parser::symbolsFromDigits(
    std::span<const std::uint8_t> digits) {
    if (digits.size() < kDigitCount) return std::nullopt;
    Symbols symbols{};
    // Digits 2n and 2n+1 make symbol n: (5, 1) gives 31, while (5, 2) gives 32 and rejects the
    // whole set. Digits past the 42nd are ignored.
    for (std::size_t n = 0; n < kSymbolCount; ++n) {
        const unsigned h = digits[2 * n];
        const unsigned o = digits[2 * n + 1];
        if (h > 5 || o > 5 || 6 * h + o > 31) return std::nullopt;
        symbols[n] = static_cast<std::uint8_t>(6 * h + o);
    }
    return symbols;
}

std::int64_t R900Parser::_parseBits(std::string_view bits) {
    std::int64_t v = 0;
    for (char c : bits) v = 2 * v + (c == '1' ? 1 : 0);
    return v;
}

std::optional<MeterMessage> R900Parser::messageFromSymbols(const Symbols& symbols) const {
    // Field elements are five bits; anything larger is no codeword (and would index past the
    // field's tables).
    if (std::any_of(symbols.begin(), symbols.end(), [](std::uint8_t s) { return s > 31; })) {
        return std::nullopt;
    }
    // The codeword is 31 symbols long: positions 16-25 stay zero from value-initialization, and
    // the five check symbols go to 26-30.
    GaloisField::Codeword codeword{};
    std::copy_n(symbols.begin(), 16, codeword.begin());
    std::copy_n(symbols.begin() + 16, 5, codeword.begin() + 26);
    const GaloisField::Syndromes syndromes = _galoisField.syndrome(codeword);
    if (std::any_of(syndromes.begin(), syndromes.end(), [](std::uint8_t s) { return s != 0; })) {
        return std::nullopt;
    }
    std::string payload;
    payload.reserve(5 * kSymbolCount);
    // Each symbol adds five bits MSB first, so symbol 6 spans bits 30-34 and the ERT id ends
    // inside it.
    for (std::uint8_t symbol : symbols) {
        for (int bit = 4; bit >= 0; --bit) payload.push_back((symbol >> bit) & 1 ? '1' : '0');
    }
    const std::string_view bits(payload);
    return MeterMessage{.protocol = meter::Protocol::r900,
                        .ertId = _parseBits(bits.substr(0, 32)),
                        .ertType = _parseBits(bits.substr(32, 8)),
                        .consumption = _parseBits(bits.substr(48, 24)),
                        .timestamp = util::now()};
}

std::vector<MeterMessage> R900Parser::parse(const std::vector<DecoderData>& slices) {
    std::vector<MeterMessage> result;
    if (!_allocated) return result;

    // Duplicates are dropped before the syndrome check, so a copy that failed is not checked
    // again.
    std::set<Symbols> seen;
    std::array<std::uint8_t, kDigitCount> digits{};
    for (const DecoderData& slice : slices) {
        // The decoder only slices where its search matched the preamble; checking again keeps
        // parse() sound for slices from anywhere else.
        if (slice.bits.size() < _cfg.preamble.size() || !slice.bits.starts_with(_cfg.preamble)) {
            continue;
        }
        // Digit k starts 4·k·_w samples after first: with 72 samples per chip that is every 288
        // samples, the last one 41·288 past first.
        const std::int64_t first = slice.index + _payloadOffset;
        bool complete = first >= 0;
        for (std::size_t k = 0; k < kDigitCount && complete; ++k) {
            const std::int64_t p = first + static_cast<std::int64_t>(k) * 4 * _w;
            // Only each digit's start must lie before _historyEnd; a digit whose window runs past
            // it reads as 0 through _digitAt().
            complete = p < _historyEnd;
            if (complete) digits[k] = _digitAt(p);
        }
        if (!complete) continue;
        const std::optional<Symbols> symbols = symbolsFromDigits(digits);
        if (!symbols || !seen.insert(*symbols).second) continue;
        if (std::optional<MeterMessage> message = messageFromSymbols(*symbols)) {
            message->sliceIndex = slice.index;
            result.push_back(std::move(*message));
        }
    }
    return result;
}

}  // namespace quillaby::decoder
