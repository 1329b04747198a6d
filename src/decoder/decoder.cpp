#include "decoder/decoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace quillaby::decoder {

namespace {

// Eight 0/1 decisions, the first in the lowest-addressed byte, as one byte with the first
// decision in the lowest place. Each decision bit lands on its own bit of the product and no
// two partial products share a bit, so no carry can disturb the top byte.
std::uint64_t packEight(const std::uint8_t* decisions) {
    std::uint64_t word;
    std::memcpy(&word, decisions, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return (word * 0x0102040810204080ULL) >> 56;
}

// A sample byte that sits on the centre: what the stream reads as after its end.
constexpr std::uint8_t kSilence = 128;

bool sameReading(const MeterMessage& a, const MeterMessage& b) {
    return a.protocol == b.protocol && a.ertId == b.ertId && a.ertType == b.ertType &&
           a.consumption == b.consumption;
}

}  // namespace

void RtlDecoder::registerParser(std::unique_ptr<MeterParser> parser) {
    if (!parser) throw std::invalid_argument("registerParser: no parser");
    if (_allocated) throw std::logic_error("registerParser: the decoder is already allocated");
    MeterParser& p = *parser;
    _parsers.push_back(std::move(parser));
    p.setDecoder(*this);

    const PacketConfig& c = p.cfg();
    _chipRate = std::max(_chipRate, c.chipRate);
    _samplesPerChip = std::max(_samplesPerChip, c.samplesPerChip);
    _preambleSymbolCount = std::max(_preambleSymbolCount, c.preambleSymbolCount);
    _packetSymbolCount = std::max(_packetSymbolCount, c.packetSymbolCount);

    std::string key = _preambleKey(c.preamble);
    auto group = std::find_if(_groups.begin(), _groups.end(),
                              [&](const PreambleGroup& g) { return g.key == key; });
    if (group == _groups.end()) {
        _groups.push_back(PreambleGroup{std::move(key), {}, 0});
        group = std::prev(_groups.end());
    }
    group->parsers.push_back(&p);
    group->packetSymbols = std::max(group->packetSymbols, c.packetSymbolCount);
}

std::string RtlDecoder::_preambleKey(const std::string& preamble) {
    std::string key;
    key.reserve(preamble.size());
    for (char c : preamble) key.push_back(c == '1' ? '\1' : '\0');
    return key;
}

void RtlDecoder::allocate() {
    if (_allocated) throw std::logic_error("allocate: already allocated");
    if (_parsers.empty() || _samplesPerChip <= 0 || _preambleSymbolCount <= 0 ||
        _packetSymbolCount <= 0) {
        throw std::logic_error("allocate: no parser with a usable packet configuration");
    }
    _samplesPerSymbol = 2 * _samplesPerChip;
    _preambleSamples = _preambleSymbolCount * _samplesPerSymbol;
    _packetSamples = _packetSymbolCount * _samplesPerSymbol;
    _blockSamples = 1;
    while (_blockSamples < _preambleSamples) _blockSamples *= 2;
    _blockBytes = 2 * _blockSamples;
    _bufferSamples = _blockSamples + _packetSamples;

    const auto signalLength = static_cast<std::size_t>(_blockSamples + _samplesPerSymbol);
    _signal.assign(signalLength, 0);
    _csum.assign(signalLength + 1, 0);
    const std::int64_t blockWords = (_blockSamples + 63) / 64;
    _bitWords = (_bufferSamples + 63) / 64;
    // Room above the held positions for a window read anywhere in the next block's range and
    // for the word that follows it.
    _bits.assign(static_cast<std::size_t>(_bitWords + blockWords + 2), 0);
    _decisions.assign(static_cast<std::size_t>(64 * blockWords), 0);
    _fresh.assign(static_cast<std::size_t>(blockWords), 0);
    _match.assign(static_cast<std::size_t>(blockWords), 0);
    _history.assign(std::bit_ceil(static_cast<std::size_t>(historyEnd()) + 1), 0);
    _historyMask = _history.size() - 1;
    _historyStart = 0;
    _allocated = true;
    for (auto& parser : _parsers) parser->onAllocated();
}

std::vector<MeterMessage> RtlDecoder::decode(std::span<const std::uint8_t> block) {
    if (!_allocated) throw std::logic_error("decode: the decoder is not allocated");
    if (static_cast<std::int64_t>(block.size()) != _blockBytes) {
        throw std::invalid_argument("decode: a decoder block must be " +
                                    std::to_string(_blockBytes) + " bytes, not " +
                                    std::to_string(block.size()));
    }
    const auto sps = static_cast<std::size_t>(_samplesPerSymbol);
    const auto blockSamples = static_cast<std::size_t>(_blockSamples);

    std::copy_n(_signal.begin() + static_cast<std::ptrdiff_t>(blockSamples), sps, _signal.begin());
    _shiftDecisions();

    // (255 - 2v)^2 computed rather than looked up: a table lookup per byte is a gather, while
    // the arithmetic runs in vector registers.
    std::uint32_t* out = _signal.data() + sps;
    const std::uint8_t* in = block.data();
    for (std::size_t i = 0; i < blockSamples; ++i) {
        const std::int32_t di = 255 - 2 * static_cast<std::int32_t>(in[2 * i]);
        const std::int32_t dq = 255 - 2 * static_cast<std::int32_t>(in[2 * i + 1]);
        out[i] = static_cast<std::uint32_t>(di * di + dq * dq);
    }

    _filter();
    _keepHistory();

    std::vector<MeterMessage> result;
    std::vector<DecoderData> slices;
    for (const PreambleGroup& group : _groups) {
        _search(group.key, _positions);
        slices.clear();
        _slice(_positions, group.packetSymbols, slices);
        for (MeterParser* parser : group.parsers) {
            std::vector<MeterMessage> messages = parser->parse(slices);
            _dropEdgeRepeats(*parser, slices, messages);
            for (MeterMessage& m : messages) {
                if (m.sliceIndex) m.signalDb = packetStrength(parser->cfg(), *m.sliceIndex);
            }
            std::move(messages.begin(), messages.end(), std::back_inserter(result));
        }
    }
    _streamOffset += _blockSamples;
    return result;
}

std::vector<MeterMessage> RtlDecoder::finish(std::span<const std::uint8_t> tail) {
    if (!_allocated) throw std::logic_error("finish: the decoder is not allocated");
    if (static_cast<std::int64_t>(tail.size()) >= _blockBytes) {
        throw std::invalid_argument("finish: the tail must be shorter than a decoder block");
    }
    std::vector<std::uint8_t> block(static_cast<std::size_t>(_blockBytes), kSilence);
    std::copy(tail.begin(), tail.end(), block.begin());
    std::vector<MeterMessage> result;
    // A block's decisions enter at packetSamples and are searched once they have moved below
    // blockSamples; the symbol windows of the last samples are only complete one block later.
    const std::int64_t blocks =
        (tail.empty() ? 0 : 1) + (_packetSamples + _blockSamples - 1) / _blockSamples + 1;
    for (std::int64_t n = 0; n < blocks; ++n) {
        std::vector<MeterMessage> messages = decode(block);
        std::move(messages.begin(), messages.end(), std::back_inserter(result));
        if (n == 0) std::fill(block.begin(), block.end(), kSilence);
    }
    return result;
}

std::span<const std::uint8_t> RtlDecoder::quantized() const {
    _quantizedView.resize(static_cast<std::size_t>(_bufferSamples));
    for (std::int64_t p = 0; p < _bufferSamples; ++p) {
        _quantizedView[static_cast<std::size_t>(p)] =
            static_cast<std::uint8_t>((_bits[static_cast<std::size_t>(p / 64)] >> (p % 64)) & 1);
    }
    return _quantizedView;
}

// Every position is searched once, but one transmission matches at a run of neighbouring
// positions; when the run crosses the end of a block's search window, both blocks read the
// packet. Copies of one transmission lie less than a symbol apart (a preamble never matches
// itself shifted by a whole symbol), while a new transmission of the same reading starts at
// least a packet later, so a copy of a reading accepted less than a symbol before is dropped.
void RtlDecoder::_dropEdgeRepeats(const MeterParser& parser, const std::vector<DecoderData>& slices,
                                  std::vector<MeterMessage>& messages) {
    const std::int64_t sameTransmission = 2 * parser.cfg().samplesPerChip;
    std::erase_if(_accepted, [&](const Accepted& a) {
        return a.parser == &parser && a.earliest + sameTransmission <= _streamOffset;
    });
    if (messages.empty()) return;

    // A message whose parser did not say which slice it came from lies somewhere among the
    // slices; it counts as a copy only when every place it can lie at is close enough.
    std::int64_t firstSlice = 0;
    std::int64_t lastSlice = -1;
    if (!slices.empty()) {
        const auto [lo, hi] = std::minmax_element(
            slices.begin(), slices.end(),
            [](const DecoderData& a, const DecoderData& b) { return a.index < b.index; });
        firstSlice = lo->index;
        lastSlice = hi->index;
    }

    const std::size_t before = _accepted.size();
    std::vector<MeterMessage> kept;
    kept.reserve(messages.size());
    for (MeterMessage& m : messages) {
        std::int64_t earliest = _streamOffset + firstSlice;
        std::int64_t latest = _streamOffset + lastSlice;
        if (m.sliceIndex) earliest = latest = _streamOffset + *m.sliceIndex;
        const bool placed = earliest <= latest;
        const bool repeat =
            placed &&
            std::any_of(_accepted.begin(), _accepted.begin() + static_cast<std::ptrdiff_t>(before),
                        [&](const Accepted& a) {
                            return a.parser == &parser && sameReading(a.message, m) &&
                                   latest - a.earliest < sameTransmission;
                        });
        if (repeat) continue;
        if (placed) _accepted.push_back(Accepted{&parser, m, earliest});
        kept.push_back(std::move(m));
    }
    messages = std::move(kept);
}

void RtlDecoder::_filter() {
    const std::size_t n = _signal.size();
    std::uint32_t sum = 0;
    _csum[0] = 0;
    for (std::size_t k = 0; k < n; ++k) {
        sum += _signal[k];
        _csum[k + 1] = sum;
    }
    const std::uint32_t* c = _csum.data();
    const auto spc = static_cast<std::size_t>(_samplesPerChip);
    const auto sps = static_cast<std::size_t>(_samplesPerSymbol);
    std::uint8_t* d = _decisions.data();
    const auto count = static_cast<std::size_t>(_blockSamples);
    for (std::size_t j = 0; j < count; ++j) {
        const std::uint32_t first = c[j + spc] - c[j];
        const std::uint32_t second = c[j + sps] - c[j + spc];
        d[j] = first >= second ? 1 : 0;  // a tie decides 1
    }

    // Packed and laid in above the history at packetSamples; the padding decisions past
    // blockSamples are zeros, so nothing lands above bufferSamples.
    for (std::size_t w = 0; w < _fresh.size(); ++w) {
        std::uint64_t word = 0;
        for (std::size_t g = 0; g < 8; ++g) word |= packEight(d + 64 * w + 8 * g) << (8 * g);
        _fresh[w] = word;
    }
    const auto first = static_cast<std::size_t>(_packetSamples / 64);
    const auto shift = static_cast<unsigned>(_packetSamples % 64);
    for (std::size_t w = 0; w < _fresh.size(); ++w) {
        _bits[first + w] |= _fresh[w] << shift;
        // Two shifts, so that an aligned offset shifts everything out instead of by 64.
        _bits[first + w + 1] |= (_fresh[w] >> 1) >> (63 - shift);
    }
}

// The history moves down by one block and the new block's sums go on top, rebased onto the
// last sum kept: only differences are ever read. Position p's first sample is signal()[p -
// packetSamples], so this block's sums land from packetSamples + samplesPerSymbol + 1 on.
void RtlDecoder::_keepHistory() {
    const auto blockSamples = static_cast<std::size_t>(_blockSamples);
    const auto sps = static_cast<std::size_t>(_samplesPerSymbol);
    _historyStart = (_historyStart + blockSamples) & _historyMask;
    const std::int64_t firstNew = _packetSamples + _samplesPerSymbol + 1;
    const std::uint32_t rebase = runningSumAt(firstNew - 1) - _csum[sps];
    const std::uint32_t* from = _csum.data() + sps + 1;
    const std::size_t top = (static_cast<std::size_t>(firstNew) + _historyStart) & _historyMask;
    const std::size_t run = std::min(blockSamples, _history.size() - top);
    std::uint32_t* to = _history.data() + top;
    for (std::size_t i = 0; i < run; ++i) to[i] = from[i] + rebase;
    to = _history.data();
    for (std::size_t i = run; i < blockSamples; ++i) to[i - run] = from[i] + rebase;
}

namespace {

// A packet's strength is read from at most this many chips: enough for a steady figure, and
// short enough that the drift between the meter's clock and the dongle's (up to about 100 ppm)
// stays within the margin below.
constexpr std::int64_t kStrengthChips = 256;
// Chips are measured without this many samples at either end, so that a window misplaced
// by the alignment step, the drift or the receiver's filters takes nothing from a
// neighbouring chip: at a strong signal a few samples of carrier in an "off" window would
// read as a noise floor many dB too high.
constexpr std::int64_t kChipMargin = 8;
// The search reports the first of a run of positions that match a preamble, up to half a chip
// before the chips' boundary. The boundary is looked for in steps of twice the margin at
// most, on the packet's first chips, which are enough to tell it.
constexpr std::int64_t kAlignStep = 8;
constexpr std::int64_t kAlignChips = 64;

}  // namespace

std::optional<float> RtlDecoder::packetStrength(const PacketConfig& cfg, std::int64_t index) const {
    const std::int64_t spc = cfg.samplesPerChip;
    const std::int64_t group = cfg.balancedChips;
    if (!_allocated || spc <= 2 * kChipMargin || (group != 2 && group != 4)) return std::nullopt;
    std::int64_t chips = std::min(2 * cfg.packetSymbolCount, kStrengthChips);
    chips -= chips % group;
    if (chips == 0) return std::nullopt;
    const auto window = [&](std::int64_t at, std::int64_t margin) -> std::uint64_t {
        return static_cast<std::uint32_t>(runningSumAt(at + spc - margin) -
                                          runningSumAt(at + margin));
    };
    // Within each group the upper half of the chips by energy carried the carrier and the
    // lower half only noise. (on, off) summed over `count` chips from `start`; branch-free,
    // since it runs for every packet.
    const auto measure = [&](std::int64_t start, std::int64_t margin, std::int64_t count) {
        std::uint64_t on = 0;
        std::uint64_t off = 0;
        for (std::int64_t g = 0; g < count; g += group) {
            const std::int64_t at = start + g * spc;
            const std::uint64_t a = window(at, margin);
            const std::uint64_t b = window(at + spc, margin);
            if (group == 2) {
                on += std::max(a, b);
                off += std::min(a, b);
                continue;
            }
            const std::uint64_t c = window(at + 2 * spc, margin);
            const std::uint64_t d = window(at + 3 * spc, margin);
            const std::uint64_t lo1 = std::min(a, b);
            const std::uint64_t lo2 = std::min(c, d);
            // The two smallest of four: the smaller pair minimum, and the lesser of the
            // larger pair minimum and the smaller pair maximum.
            const std::uint64_t low =
                std::min(lo1, lo2) +
                std::min(std::max(lo1, lo2), std::min(std::max(a, b), std::max(c, d)));
            off += low;
            on += a + b + c + d - low;
        }
        return std::pair{on, off};
    };
    const std::int64_t alignChips = std::min(chips, kAlignChips - kAlignChips % group);
    std::optional<std::int64_t> best;
    std::uint64_t bestContrast = 0;
    for (std::int64_t shift = -spc / 2; shift <= spc; shift += kAlignStep) {
        const std::int64_t start = index + shift;
        if (start < 0 || start + chips * spc > historyEnd()) continue;
        const auto [on, off] = measure(start, 0, alignChips);
        if (!best || on - off > bestContrast) {
            bestContrast = on - off;
            best = start;
        }
    }
    if (!best) return std::nullopt;
    const auto [on, off] = measure(*best, kChipMargin, chips);
    // Noise alone never reads zero: every sample byte is at least half a step off the centre.
    const double ratio = std::max(
        static_cast<double>(on - off) / static_cast<double>(std::max<std::uint64_t>(off, 1)), 1e-3);
    return static_cast<float>(std::round(100.0 * std::log10(ratio)) / 10.0);
}

// Moves every decision down by blockSamples; the positions vacated at the top read zero.
void RtlDecoder::_shiftDecisions() {
    const auto from = static_cast<std::size_t>(_blockSamples / 64);
    const auto shift = static_cast<unsigned>(_blockSamples % 64);
    std::uint64_t* w = _bits.data();
    const auto words = static_cast<std::size_t>(_bitWords);
    for (std::size_t i = 0; i < words; ++i) {
        w[i] = (w[i + from] >> shift) | ((w[i + from + 1] << 1) << (63 - shift));
    }
}

// A preamble matches at h when the decision at the first sample of each of its symbols,
// h + i * samplesPerSymbol, equals preamble bit i. Bit i is tested for all positions of the
// block at once, 64 to a word; the shift is the same for every word, so the loop runs in
// vector registers and has no branch that depends on the data.
void RtlDecoder::_search(const std::string& key, std::vector<std::int64_t>& positions) {
    positions.clear();
    if (key.empty()) return;
    const std::size_t words = _match.size();
    std::uint64_t* match = _match.data();
    std::fill(_match.begin(), _match.end(), ~std::uint64_t{0});
    if (_blockSamples % 64 != 0) match[words - 1] = (std::uint64_t{1} << (_blockSamples % 64)) - 1;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const std::int64_t offset = static_cast<std::int64_t>(i) * _samplesPerSymbol;
        const std::uint64_t* b = _bits.data() + offset / 64;
        const auto shift = static_cast<unsigned>(offset % 64);
        const std::uint64_t flip = key[i] ? 0 : ~std::uint64_t{0};
        std::uint64_t alive = 0;
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t x = (b[w] >> shift) | ((b[w + 1] << 1) << (63 - shift));
            match[w] &= x ^ flip;
            alive |= match[w];
        }
        if (alive == 0) return;
    }
    for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t m = match[w]; m != 0; m &= m - 1) {
            positions.push_back(static_cast<std::int64_t>(64 * w) + std::countr_zero(m));
        }
    }
}

void RtlDecoder::_slice(const std::vector<std::int64_t>& positions, std::int64_t symbolCount,
                        std::vector<DecoderData>& slices) const {
    const auto symbols = static_cast<std::size_t>(symbolCount);
    const auto sps = static_cast<std::size_t>(_samplesPerSymbol);
    const std::uint64_t* words = _bits.data();
    for (std::int64_t q : positions) {
        DecoderData data;
        data.index = q;
        data.bits.resize(symbols);
        data.bytes.assign((symbols + 7) / 8, 0);
        // Every symbol lies below bufferSamples: q < blockSamples and a group's packets are
        // no longer than packetSymbolCount. The byte is built in a register: the text's
        // characters could alias it in memory.
        char* text = data.bits.data();
        std::uint8_t* bytes = data.bytes.data();
        std::size_t p = static_cast<std::size_t>(q);
        unsigned byte = 0;
        for (std::size_t k = 0; k < symbols; ++k, p += sps) {
            const auto d = static_cast<unsigned>((words[p / 64] >> (p % 64)) & 1);
            byte = (byte << 1) | d;
            text[k] = d ? '1' : '0';
            if (k % 8 == 7) {
                bytes[k / 8] = static_cast<std::uint8_t>(byte);
                byte = 0;
            }
        }
        if (symbols % 8 != 0) bytes[symbols / 8] = static_cast<std::uint8_t>(byte);
        slices.push_back(std::move(data));
    }
}

}  // namespace quillaby::decoder
