#pragma once
// The decoder core: turns blocks of raw cu8 samples into candidate packets for the registered
// protocol parsers and returns what they make of them.
//
// Magnitudes are kept as exact integers: a sample byte v contributes (255 - 2v)^2, which is
// its squared distance from the centre 127.5 in units of 1/65025 of full scale. Every window
// sum is therefore exact, so the bit decisions (including ties, which decide 1) never depend
// on rounding.
//
// Thread safety: one thread only. Parsers keep a reference to the decoder and read its
// configuration and signal() during decode().
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "decoder/parsers/parser.h"

namespace quillaby::decoder {

class RtlDecoder {
  public:
    // Integer magnitude of full scale: a sample byte of 0 or 255 contributes this much.
    static constexpr std::uint32_t kMagnitudeScale = 65025;

    RtlDecoder() = default;
    RtlDecoder(const RtlDecoder&) = delete;
    RtlDecoder& operator=(const RtlDecoder&) = delete;

    // All parsers must be registered before allocate(); later registrations throw
    // std::logic_error because the buffers would no longer fit.
    void registerParser(std::unique_ptr<MeterParser> parser);
    void allocate();
    // One decoder block of exactly blockBytes() bytes of interleaved I/Q (I first). Returns
    // the messages of the parsers in the order their preambles were first registered.
    // Throws std::invalid_argument for a block of another size, std::logic_error before
    // allocate().
    std::vector<MeterMessage> decode(std::span<const std::uint8_t> block);
    // The end of the stream: decodes the tail (fewer than blockBytes() bytes, possibly none)
    // and then searches every position the decoder still holds, so that every packet that
    // ended before the last sample is reported. The samples after the end read as silence;
    // the decoder may go on with decode() afterwards, behind that silence.
    std::vector<MeterMessage> finish(std::span<const std::uint8_t> tail = {});

    std::int64_t chipRate() const { return _chipRate; }
    std::int64_t samplesPerChip() const { return _samplesPerChip; }
    std::int64_t preambleSymbolCount() const { return _preambleSymbolCount; }
    std::int64_t packetSymbolCount() const { return _packetSymbolCount; }
    std::int64_t samplesPerSymbol() const { return _samplesPerSymbol; }
    std::int64_t preambleSamples() const { return _preambleSamples; }
    std::int64_t packetSamples() const { return _packetSamples; }
    std::int64_t blockSamples() const { return _blockSamples; }
    std::int64_t blockBytes() const { return _blockBytes; }
    std::int64_t bufferSamples() const { return _bufferSamples; }
    bool allocated() const { return _allocated; }

    // Magnitudes in units of 1/kMagnitudeScale: the last samplesPerSymbol() of the previous
    // block, then the blockSamples() of the current one.
    std::span<const std::uint32_t> signal() const { return _signal; }
    // Running sums of signal(), modulo 2^32: entry k is the sum of its first k entries.
    std::span<const std::uint32_t> runningSums() const { return _csum; }
    // The magnitude history behind the decisions, as running sums modulo 2^32: the
    // difference runningSumAt(b) - runningSumAt(a) is the magnitude of the samples from the
    // first one under quantized position a (the start of that position's first chip) up to
    // the first one under b. Valid for 0 <= a <= b <= historyEnd() during and after decode();
    // positions before the stream's start read as silence without energy.
    std::uint32_t runningSumAt(std::int64_t position) const {
        return _history[(static_cast<std::size_t>(position) + _historyStart) & _historyMask];
    }
    std::int64_t historyEnd() const { return _bufferSamples + _samplesPerSymbol; }
    // The strength of the packet whose preamble starts at quantized position `index`, framed
    // as `cfg` says, in dB (MeterMessage::signalDb); none when it does not lie within the
    // history.
    std::optional<float> packetStrength(const PacketConfig& cfg, std::int64_t index) const;
    // Symbol decisions (0/1), one per sample position; the first packetSamples() are history.
    // Unpacked from the decoder's bit array on every call: for tests and tools.
    std::span<const std::uint8_t> quantized() const;

  private:
    struct PreambleGroup {
        std::string key;  // one char of value 0 or 1 per preamble bit
        std::vector<MeterParser*> parsers;
        // The longest packet among the group's parsers: its slices need no more symbols.
        std::int64_t packetSymbols = 0;
    };

    // A packet accepted lately, kept just long enough to recognise it again at the start of
    // the next block.
    struct Accepted {
        const MeterParser* parser;
        MeterMessage message;
        std::int64_t earliest;  // lowest stream position its preamble can start at
    };

    static std::string _preambleKey(const std::string& preamble);
    void _dropEdgeRepeats(const MeterParser& parser, const std::vector<DecoderData>& slices,
                          std::vector<MeterMessage>& messages);
    void _filter();
    void _keepHistory();
    void _shiftDecisions();
    void _search(const std::string& key, std::vector<std::int64_t>& positions);
    void _slice(const std::vector<std::int64_t>& positions, std::int64_t symbols,
                std::vector<DecoderData>& slices) const;

    std::vector<std::unique_ptr<MeterParser>> _parsers;
    std::vector<PreambleGroup> _groups;  // in order of first registration
    bool _allocated = false;

    std::int64_t _chipRate = 0;
    std::int64_t _samplesPerChip = 0;
    std::int64_t _preambleSymbolCount = 0;
    std::int64_t _packetSymbolCount = 0;
    std::int64_t _samplesPerSymbol = 0;
    std::int64_t _preambleSamples = 0;
    std::int64_t _packetSamples = 0;
    std::int64_t _blockSamples = 0;
    std::int64_t _blockBytes = 0;
    std::int64_t _bufferSamples = 0;

    std::vector<std::uint32_t> _signal;
    // The decisions of quantized(), one bit each, position p at bit p % 64 of word p / 64.
    // Words past bufferSamples() stay zero, so a 64-bit window may be read at any position
    // below bufferSamples() + blockSamples() without a bounds test. Packed, the history moves
    // by an eighth of the bytes, and the search tests 64 positions with one word operation.
    std::vector<std::uint64_t> _bits;
    std::int64_t _bitWords = 0;  // words that hold positions below bufferSamples()
    // This block's decisions, one byte each (padded with zeros to whole words), then packed.
    std::vector<std::uint8_t> _decisions;
    std::vector<std::uint64_t> _fresh;
    std::vector<std::uint64_t> _match;  // the search's surviving positions, one bit each
    mutable std::vector<std::uint8_t> _quantizedView;
    // Running sums of _signal, modulo 2^32: window sums are far below 2^32, so their
    // differences are exact.
    std::vector<std::uint32_t> _csum;
    std::vector<std::int64_t> _positions;
    // The running sums behind runningSumAt(), historyEnd() + 1 positions in a ring: a new
    // block moves the start instead of the whole history.
    std::vector<std::uint32_t> _history;
    std::size_t _historyMask = 0;
    std::size_t _historyStart = 0;
    // Stream position (in samples, counted like quantized indices) of quantized[0].
    std::int64_t _streamOffset = 0;
    std::vector<Accepted> _accepted;
};

}  // namespace quillaby::decoder
