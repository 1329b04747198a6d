#include "decoder/parsers/scm_plus.h"

#include <algorithm>
#include <set>
#include <span>

#include "decoder/parsers/bytes.h"

namespace quillaby::decoder {

ScmPlusParser::ScmPlusParser()
    : _cfg{.preamble = "000101101010001100011110",
           .chipRate = 32768,
           .samplesPerChip = 72,
           .preambleSymbolCount = 24,
           .packetSymbolCount = 8 * kPacketBytes,
           .centerFrequency = 912600155} {}

std::vector<MeterMessage> ScmPlusParser::parse(const std::vector<DecoderData>& slices) {
    std::vector<MeterMessage> result;
    // Keyed from the protocol id to the last CRC byte: the bits behind the packet are decided
    // on noise, and the sync is the same for every copy.
    std::set<std::array<std::uint8_t, kPacketBytes - 2>> seen;
    for (const DecoderData& slice : slices) {
        if (slice.bytes.size() < kPacketBytes || slice.bits.size() < 8 * kPacketBytes) continue;
        // Guaranteed for the decoder's own slices; checked so parse() is sound on its own.
        if (!slice.bits.starts_with(_cfg.preamble)) continue;

        const std::span<const std::uint8_t, kPacketBytes> packet(slice.bytes.data(), kPacketBytes);
        std::array<std::uint8_t, kPacketBytes - 2> key{};
        std::copy(packet.begin() + 2, packet.end(), key.begin());
        if (!seen.insert(key).second) continue;

        if (!_crc.matches(packet.subspan(2, 12), packet[14], packet[15])) continue;
        result.push_back(MeterMessage{.protocol = meter::Protocol::scmPlus,
                                      .ertId = bigEndian(packet.subspan(4, 4)),
                                      .ertType = packet[3],
                                      .consumption = bigEndian(packet.subspan(8, 4)),
                                      .timestamp = util::now(),
                                      .sliceIndex = slice.index});
    }
    return result;
}

}  // namespace quillaby::decoder
