#include "decoder/decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace quillaby::decoder {

namespace {

// Eight 0/1 decisions, the first in the lowest-addressed byte, as one byte with the first
// decision in the most significant place. Each decision bit lands on its own bit of the
// product and no two partial products share a bit, so no carry can disturb the top byte.
std::uint8_t packEight(const std::uint8_t* decisions) {
    std::uint64_t word;
    std::memcpy(&word, decisions, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return static_cast<std::uint8_t>((word * 0x8040201008040201ULL) >> 56);
}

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
        _groups.push_back(PreambleGroup{std::move(key), {}});
        group = std::prev(_groups.end());
    }
    group->parsers.push_back(&p);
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
    _quantized.assign(static_cast<std::size_t>(_bufferSamples), 0);
    _packed.assign(static_cast<std::size_t>((_blockSamples + _preambleSamples + 7) / 8), 0);
    _sIdxA.assign(static_cast<std::size_t>(_blockSamples / 8), 0);
    _sIdxB.assign(static_cast<std::size_t>(_blockSamples / 8), 0);
    _lut.resize(256);
    for (std::uint32_t v = 0; v < 256; ++v) {
        const std::int64_t d = 255 - 2 * static_cast<std::int64_t>(v);
        _lut[v] = static_cast<std::uint32_t>(d * d);
    }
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
    std::memmove(_quantized.data(), _quantized.data() + blockSamples,
                 static_cast<std::size_t>(_packetSamples));

    std::uint32_t* out = _signal.data() + sps;
    const std::uint8_t* in = block.data();
    for (std::size_t i = 0; i < blockSamples; ++i) out[i] = _lut[in[2 * i]] + _lut[in[2 * i + 1]];

    _filter();
    _pack();

    std::vector<MeterMessage> result;
    std::vector<DecoderData> slices;
    for (const PreambleGroup& group : _groups) {
        _search(group.key, _positions);
        slices.clear();
        _slice(_positions, slices);
        for (MeterParser* parser : group.parsers) {
            std::vector<MeterMessage> messages = parser->parse(slices);
            _dropEdgeRepeats(*parser, slices, messages);
            std::move(messages.begin(), messages.end(), std::back_inserter(result));
        }
    }
    _streamOffset += _blockSamples;
    return result;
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
    std::uint8_t* q = _quantized.data() + _packetSamples;
    const auto count = static_cast<std::size_t>(_blockSamples);
    for (std::size_t j = 0; j < count; ++j) {
        const std::uint32_t first = c[j + spc] - c[j];
        const std::uint32_t second = c[j + sps] - c[j + spc];
        q[j] = first >= second ? 1 : 0;  // a tie decides 1
    }
}

void RtlDecoder::_pack() {
    const std::size_t bufferSamples = static_cast<std::size_t>(_bufferSamples);
    for (std::size_t i = 0; i < _packed.size(); ++i) {
        const std::size_t first = 8 * i;
        if (first + 8 <= bufferSamples) {
            _packed[i] = packEight(_quantized.data() + first);
        } else {
            std::uint8_t byte = 0;
            for (std::size_t k = 0; k < 8; ++k) {
                const std::size_t p = first + k;
                byte = static_cast<std::uint8_t>((byte << 1) |
                                                 (p < bufferSamples ? _quantized[p] : 0));
            }
            _packed[i] = byte;
        }
    }
}

void RtlDecoder::_search(const std::string& key, std::vector<std::int64_t>& positions) {
    positions.clear();
    if (key.empty()) return;
    // A packed byte whose eight decisions all contradict bit b cannot hold a match of b.
    auto contradiction = [](char b) -> std::uint8_t { return b ? 0x00 : 0xFF; };
    const std::int64_t packedSize = static_cast<std::int64_t>(_packed.size());
    const std::int64_t stride = _samplesPerSymbol / 8;
    const std::uint8_t* packed = _packed.data();

    // The candidate lists are compacted without branches: on noise about half the candidates
    // survive each bit, which no branch predictor can guess.
    std::int64_t* a = _sIdxA.data();
    std::size_t count = 0;
    const std::uint8_t e0 = contradiction(key[0]);
    for (std::int64_t j = 0; j < _blockSamples / 8; ++j) {
        a[count] = j;
        count += packed[j] != e0 ? 1 : 0;
    }
    for (std::size_t i = 1; i < key.size() && count > 0; ++i) {
        const std::int64_t offset = static_cast<std::int64_t>(i) * stride;
        const std::uint8_t e = contradiction(key[i]);
        std::int64_t* b = (a == _sIdxA.data() ? _sIdxB : _sIdxA).data();
        std::size_t kept = 0;
        for (std::size_t n = 0; n < count; ++n) {
            const std::int64_t j = a[n];
            b[kept] = j;
            kept += j + offset < packedSize && packed[j + offset] != e ? 1 : 0;
        }
        a = b;
        count = kept;
    }

    for (std::size_t n = 0; n < count; ++n) {
        const std::int64_t j = a[n];
        for (std::int64_t h = 8 * j; h < 8 * j + 8; ++h) {
            bool match = true;
            for (std::size_t i = 0; i < key.size() && match; ++i) {
                const std::int64_t p = h + static_cast<std::int64_t>(i) * _samplesPerSymbol;
                match = p < _bufferSamples && _quantized[static_cast<std::size_t>(p)] ==
                                                  static_cast<std::uint8_t>(key[i]);
            }
            if (match) positions.push_back(h);
        }
    }
}

void RtlDecoder::_slice(const std::vector<std::int64_t>& positions,
                        std::vector<DecoderData>& slices) {
    const auto symbols = static_cast<std::size_t>(_packetSymbolCount);
    for (std::int64_t q : positions) {
        DecoderData data;
        data.index = q;
        data.bits.reserve(symbols);
        data.bytes.assign((symbols + 7) / 8, 0);
        for (std::size_t k = 0; k < symbols; ++k) {
            const std::int64_t p = q + static_cast<std::int64_t>(k) * _samplesPerSymbol;
            const std::uint8_t d = p < _bufferSamples ? _quantized[static_cast<std::size_t>(p)] : 0;
            std::uint8_t& byte = data.bytes[k / 8];
            byte = static_cast<std::uint8_t>((byte << 1) | d);
            data.bits.push_back(d ? '1' : '0');
        }
        slices.push_back(std::move(data));
    }
}

}  // namespace quillaby::decoder
