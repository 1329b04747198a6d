/*
 * Decodes blocks of interleaved 8-bit I/Q bytes step by step, so tests can compare the fast
 * decoder with it one decision at a time. Each decode call computes magnitudes, decides one bit
 * per sample position and keeps a packet's worth of decisions as history. It then searches the
 * preamble, cuts slices and parses them for each protocol in registration order. The R900 path
 * keeps its own magnitude history, so decode must see every block of the stream, in order.
 */
#include "reference_decoder.h"

#include <array>
#include <cmath>
#include <set>

namespace quillaby::decoder::testing {

namespace {

// Reads '0'/'1' characters as an unsigned binary number, most significant first, so "101" gives 5.
std::int64_t bitsValue(const std::string& bits) {
    std::int64_t v = 0;
    for (char c : bits) v = 2 * v + (c == '1' ? 1 : 0);
    return v;
}

// Bit by bit, without a table.
int crc16(const std::vector<int>& data) {
    // Bits enter most significant first into a register that starts at 0, and the polynomial is
    // applied when the bit leaving the top differs from the incoming one; an SCM slice is accepted
    // only when this leaves 0.
    int r = 0;
    for (int byte : data) {
        for (int b = 7; b >= 0; --b) {
            const int in = (byte >> b) & 1;
            const int top = (r >> 15) & 1;
            r = (r << 1) & 0xFFFF;
            if (top ^ in) r ^= 0x6F63;
        }
    }
    return r;
}

// Carry-less product: b doubles each step and is reduced by 0x25 once it reaches bit 5, so inputs
// below 32 give a product below 32.
int gfMul(int a, int b) {
    int r = 0;
    while (a > 0) {
        if (a & 1) r ^= b;
        a >>= 1;
        b <<= 1;
        if (b & 32) b ^= 0x25;
    }
    return r;
}

int gfPow(int e) {
    int v = 1;
    for (int i = 0; i < e; ++i) v = gfMul(v, 2);
    return v;
}

}  // namespace

ReferenceDecoder::ReferenceDecoder(bool withR900, bool withScm) : _withR900(withR900) {
    if (withR900) _protocols.push_back({"R900", "00000000000000001110010101100100", 32, 116});
    if (withScm) _protocols.push_back({"SCM", "111110010101001100000", 21, 96});
    std::int64_t preambleSymbols = 0;
    for (const Protocol& p : _protocols) {
        preambleSymbols = std::max(preambleSymbols, p.preambleSymbols);
        _packetSymbols = std::max(_packetSymbols, p.packetSymbols);
    }
    _preambleSamples = preambleSymbols * _sps;
    _packetSamples = _packetSymbols * _sps;
    // With both protocols the 32-symbol preamble spans 4608 samples, which rounds up to an
    // 8192-sample block, and 116 packet symbols span 16704, so the buffer holds 24896 decisions;
    // SCM alone gives 3024 and a 4096-sample block.
    _blockSamples = static_cast<std::int64_t>(
        std::pow(2.0, std::ceil(std::log(static_cast<double>(_preambleSamples)) / std::log(2.0))));
    _bufferSamples = _blockSamples + _packetSamples;
    _signal.assign(static_cast<std::size_t>(_blockSamples + _sps), 0.0);
    _quantized.assign(static_cast<std::size_t>(_bufferSamples), 0);
    // (255 - 2v)^2 is 1 for v = 127 or 128 and 65025 for 0 or 255, so every magnitude and every
    // running sum is an exact integer.
    for (int v = 0; v < 256; ++v) _lut.push_back((255.0 - 2.0 * v) * (255.0 - 2.0 * v));
    _r900Signal.assign(static_cast<std::size_t>(_bufferSamples), 0.0);
    _r900Quantized.assign(static_cast<std::size_t>(_bufferSamples), 0);
}

std::vector<ReferenceMessage> ReferenceDecoder::decode(std::span<const std::uint8_t> block) {
    const auto B = static_cast<std::size_t>(_blockSamples);
    const auto S = static_cast<std::size_t>(_sps);
    const auto P = static_cast<std::size_t>(_packetSamples);
    // The tail of the old block must move to the front before the new magnitudes overwrite it, and
    // the last P decisions become the history ahead of this block's B new ones.
    for (std::size_t i = 0; i < S; ++i) _signal[i] = _signal[B + i];
    for (std::size_t i = 0; i < P; ++i) _quantized[i] = _quantized[B + i];
    for (std::size_t i = 0; i < B; ++i)
        _signal[S + i] = _lut[block[2 * i]] + _lut[block[2 * i + 1]];

    std::vector<double> csum(_signal.size() + 1, 0.0);
    for (std::size_t k = 0; k < _signal.size(); ++k) csum[k + 1] = csum[k] + _signal[k];
    const auto w = static_cast<std::size_t>(_w);
    for (std::size_t j = 0; j < B; ++j) {
        const double first = csum[j + w] - csum[j];
        const double second = csum[j + S] - csum[j + w];
        // Window j is _signal[j, j+144): its first 72 samples are weighed against its last 72, and
        // a tie decides 1.
        _quantized[P + j] = first - second >= 0 ? 1 : 0;
    }

    std::vector<ReferenceMessage> result;
    std::vector<Remembered> acceptedNow;
    for (const Protocol& p : _protocols) {
        const std::vector<Slice> slices = slice(search(p.preamble));
        const std::vector<Placed> found = p.name == "R900" ? parseR900(slices) : parseScm(slices);
        for (const Placed& f : found) {
            // The same reading less than a symbol after one of an earlier block is that
            // packet again, seen across the block edge.
            const std::int64_t position = _blocks * _blockSamples + f.index;
            bool repeat = false;
            // Only readings kept from earlier blocks are compared; this block's readings join them
            // after all protocols have run.
            for (const Remembered& r : _accepted) {
                if (r.message == f.message && position - r.streamPosition < _sps) repeat = true;
            }
            if (repeat) continue;
            acceptedNow.push_back({f.message, position});
            result.push_back(f.message);
        }
    }
    _accepted.insert(_accepted.end(), acceptedNow.begin(), acceptedNow.end());
    ++_blocks;
    return result;
}

// A coarse pass packs eight decisions per byte, padding past the buffer with 0, and drops a byte
// only when all eight oppose the preamble bit, stepping 144 / 8 = 18 bytes per symbol. Each
// surviving byte expands to its eight positions, which must then match every preamble bit exactly;
// an empty set ends the search.
std::vector<std::int64_t> ReferenceDecoder::search(const std::string& preamble) {
    const std::int64_t n = static_cast<std::int64_t>(preamble.size());
    std::vector<int> packed(static_cast<std::size_t>((_blockSamples + _preambleSamples + 7) / 8));
    for (std::size_t i = 0; i < packed.size(); ++i) {
        int byte = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            const std::size_t p = 8 * i + k;
            byte = byte * 2 + (p < _quantized.size() ? _quantized[p] : 0);
        }
        packed[i] = byte;
    }
    auto e = [](char b) { return b == '0' ? 255 : 0; };
    const std::int64_t t = _sps / 8;
    std::vector<std::int64_t> a;
    for (std::int64_t j = 0; j < _blockSamples / 8; ++j) {
        if (packed[static_cast<std::size_t>(j)] != e(preamble[0])) a.push_back(j);
    }
    for (std::int64_t i = 1; i < n; ++i) {
        std::vector<std::int64_t> b;
        for (std::int64_t j : a) {
            const std::int64_t k = j + i * t;
            if (k < static_cast<std::int64_t>(packed.size()) &&
                packed[static_cast<std::size_t>(k)] != e(preamble[static_cast<std::size_t>(i)])) {
                b.push_back(j);
            }
        }
        a = b;
        if (a.empty()) return {};
    }
    std::vector<std::int64_t> h;
    for (std::int64_t j : a) {
        for (std::int64_t k = 0; k < 8; ++k) h.push_back(8 * j + k);
    }
    for (std::int64_t i = 0; i < n; ++i) {
        std::vector<std::int64_t> kept;
        for (std::int64_t x : h) {
            const std::int64_t p = x + i * _sps;
            if (p < _bufferSamples && _quantized[static_cast<std::size_t>(p)] ==
                                          preamble[static_cast<std::size_t>(i)] - '0') {
                kept.push_back(x);
            }
        }
        h = kept;
        if (h.empty()) return {};
    }
    return h;
}

std::vector<ReferenceDecoder::Slice> ReferenceDecoder::slice(
    const std::vector<std::int64_t>& positions) {
    std::vector<Slice> slices;
    for (std::int64_t q : positions) {
        // Bits pack most significant first, eight per byte, and positions past the buffer read 0;
        // with 116 symbols the fifteenth byte holds only the last 4 bits, unshifted.
        Slice s{q, "", std::vector<int>(static_cast<std::size_t>((_packetSymbols + 7) / 8), 0)};
        for (std::int64_t k = 0; k < _packetSymbols; ++k) {
            const std::int64_t p = q + k * _sps;
            const int d = p < _bufferSamples ? _quantized[static_cast<std::size_t>(p)] : 0;
            int& byte = s.bytes[static_cast<std::size_t>(k / 8)];
            byte = (byte * 2 + d) % 256;
            s.bits += d ? "1" : "0";
        }
        slices.push_back(s);
    }
    return slices;
}

// Slices are deduplicated on their first 12 bytes, so neighbouring start positions that read the
// same packet give one reading; a reading also needs a zero CRC remainder over bytes 2 to 11 and a
// non-zero 26-bit id.
std::vector<ReferenceDecoder::Placed> ReferenceDecoder::parseScm(const std::vector<Slice>& slices) {
    std::vector<Placed> result;
    std::set<std::vector<int>> seen;
    for (const Slice& s : slices) {
        if (s.bytes.size() < 12) continue;
        const std::vector<int> key(s.bytes.begin(), s.bytes.begin() + 12);
        if (!seen.insert(key).second) continue;
        if (crc16(std::vector<int>(s.bytes.begin() + 2, s.bytes.begin() + 12)) != 0) continue;
        if (s.bits.size() < 96) continue;
        const std::string b = s.bits.substr(0, 96);
        const std::int64_t id = bitsValue(b.substr(21, 2) + b.substr(56, 24));
        if (id == 0) continue;
        result.push_back(
            {{"SCM", id, bitsValue(b.substr(26, 4)), bitsValue(b.substr(32, 24))}, s.index});
    }
    return result;
}

std::vector<ReferenceDecoder::Placed> ReferenceDecoder::parseR900(
    const std::vector<Slice>& slices) {
    const auto B = static_cast<std::size_t>(_blockSamples);
    const auto P = static_cast<std::size_t>(_packetSamples);
    const auto N = static_cast<std::size_t>(_bufferSamples);
    const auto w = static_cast<std::size_t>(_w);
    // Runs every block, even with no slices, to keep this history aligned: the last P magnitudes
    // move down and this block's B follow, skipping the one-symbol overlap at the front of
    // _signal.
    for (std::size_t i = 0; i < P; ++i) _r900Signal[i] = _r900Signal[B + i];
    for (std::size_t i = 0; i < B; ++i)
        _r900Signal[P + i] = _signal[static_cast<std::size_t>(_sps) + i];
    std::vector<double> c(N + 1, 0.0);
    for (std::size_t k = 0; k < N; ++k) c[k + 1] = c[k] + _r900Signal[k];
    // Over four chip-width windows A0..A3, f0 is A0 + A1 - A2 - A3, f1 is A0 - A1 + A2 - A3 and f2
    // is A0 - A1 - A2 + A3. The digit is the index of the largest |f|, with earlier filters
    // winning ties, plus 3 when that f is positive, which gives 0 to 5.
    for (std::size_t j = 0; j + 4 * w < N; ++j) {
        const std::array<double, 3> f = {
            2 * c[j + 2 * w] - c[j + 4 * w] - c[j],
            2 * c[j + w] - 2 * c[j + 2 * w] + 2 * c[j + 3 * w] - c[j + 4 * w] - c[j],
            2 * c[j + w] - 2 * c[j + 3 * w] + c[j + 4 * w] - c[j],
        };
        int m = 0;
        double best = std::abs(f[0]);
        if (std::abs(f[1]) > best) {
            m = 1;
            best = std::abs(f[1]);
        }
        if (std::abs(f[2]) > best) m = 2;
        _r900Quantized[j] = f[static_cast<std::size_t>(m)] > 0 ? m + 3 : m;
    }

    std::vector<Placed> result;
    std::set<std::string> seen;
    for (const Slice& s : slices) {
        std::string digits;
        // 42 digits are read, one every two symbols (288 samples), starting one symbol before the
        // end of the longest preamble; a slice that runs past the buffer is skipped.
        const std::int64_t p = s.index + _preambleSamples - _sps;
        for (std::int64_t k = 0; k < 42; ++k) {
            const std::int64_t x = p + k * 4 * _w;
            if (x >= _bufferSamples) break;
            digits += static_cast<char>('0' + _r900Quantized[static_cast<std::size_t>(x)]);
        }
        if (digits.size() < 42) continue;
        std::string payload;
        std::vector<int> symbols;
        bool ok = true;
        for (std::size_t n = 0; n < 21 && ok; ++n) {
            // Digit pairs are read in base six, so 5 and 1 give 31; a value over 31 rejects the
            // slice, otherwise each value adds five payload bits.
            const int v = 6 * (digits[2 * n] - '0') + (digits[2 * n + 1] - '0');
            ok = v <= 31;
            symbols.push_back(v);
            for (int b = 4; b >= 0; --b) payload += (v >> b) & 1 ? "1" : "0";
        }
        if (!ok || !seen.insert(payload).second) continue;
        // The 21 symbols fill a 31-symbol word with zeros at positions 16 to 25, and Horner
        // evaluation at 2 to the powers 29, 30, 0, 1 and 2 must give zero each time.
        std::vector<int> r(31, 0);
        for (std::size_t i = 0; i < 16; ++i) r[i] = symbols[i];
        for (std::size_t i = 0; i < 5; ++i) r[26 + i] = symbols[16 + i];
        bool valid = true;
        for (int i = 0; i < 5; ++i) {
            const int root = gfPow((i + 29) % 31);
            int v = r[0];
            for (std::size_t j = 1; j < 31; ++j) v = gfMul(v, root) ^ r[j];
            valid = valid && v == 0;
        }
        if (!valid) continue;
        result.push_back({{"R900", bitsValue(payload.substr(0, 32)),
                           bitsValue(payload.substr(32, 8)), bitsValue(payload.substr(48, 24))},
                          s.index});
    }
    return result;
}

}  // namespace quillaby::decoder::testing
