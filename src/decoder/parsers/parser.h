#pragma once
// The contract between the decoder core and the protocol parsers: what a protocol tells the
// decoder about its packets, what the decoder hands back for every preamble it finds, and the
// reading a parser makes of it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meter/meter.h"
#include "util/time.h"

namespace quillaby::decoder {

class RtlDecoder;

// One protocol's framing; built by the parser's constructor and never changed.
struct PacketConfig {
    std::string preamble;  // "0"/"1" characters, first transmitted bit first
    std::int64_t chipRate = 0;
    std::int64_t samplesPerChip = 0;
    std::int64_t preambleSymbolCount = 0;
    std::int64_t packetSymbolCount = 0;
    std::int64_t centerFrequency = 0;  // informational: the tuner is set elsewhere
    // The packet's chips come in groups of this many, half of each group carrying the carrier:
    // 2 for Manchester bits, 4 for a protocol whose symbols are balanced over four chips. The
    // decoder measures a packet's strength with it.
    std::int64_t balancedChips = 2;
};

// One slice: the symbol decisions behind one preamble position.
struct DecoderData {
    std::int64_t index = 0;           // where the preamble starts in the decoder's quantized
    std::string bits;                 // "0"/"1" per symbol, packetSymbolCount long
    std::vector<std::uint8_t> bytes;  // the same bits, first bit in the most significant place;
                                      // the last byte holds the leftover bits in its low end

    bool operator==(const DecoderData&) const = default;
};

// A decoded reading.
struct MeterMessage {
    meter::Protocol protocol = meter::Protocol::scm;
    std::int64_t ertId = 0;  // up to 32 bits, never negative
    std::int64_t ertType = 0;
    std::int64_t consumption = 0;  // up to 32 bits, never negative
    util::TimePoint timestamp{};
    // The index of the slice the reading was made from. The decoder uses it to tell a
    // packet found again at the start of the next block from a new transmission; a parser
    // that leaves it empty still works, only its edge repeats are found less often.
    std::optional<std::int64_t> sliceIndex{};
    // The exported-energy register that only net meters send (NetIDM).
    std::optional<std::int64_t> generation{};
    // The packet's strength: the carrier's power during its "on" chips over the noise power
    // of its "off" chips, in dB. Set by the decoder for a message with a slice index.
    std::optional<float> signalDb{};

    // The reading itself; where it was found and how strong it was are no part of it.
    bool operator==(const MeterMessage& other) const {
        return protocol == other.protocol && ertId == other.ertId && ertType == other.ertType &&
               consumption == other.consumption && timestamp == other.timestamp;
    }
};

// Thread safety: a parser belongs to its decoder and runs on the decoder's thread only.
class MeterParser {
  public:
    virtual ~MeterParser() = default;

    virtual const PacketConfig& cfg() const = 0;
    // Called once when the parser is registered; the decoder outlives the parser's use of it.
    virtual void setDecoder(RtlDecoder& decoder) = 0;
    // Called once after the decoder has sized its buffers.
    virtual void onAllocated() = 0;
    // Called once per decoder block with every slice found for this parser's preamble,
    // possibly none.
    virtual std::vector<MeterMessage> parse(const std::vector<DecoderData>& slices) = 0;
};

}  // namespace quillaby::decoder
