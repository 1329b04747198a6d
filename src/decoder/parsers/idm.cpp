#include "decoder/parsers/idm.h"

#include <algorithm>
#include <span>

#include "decoder/parsers/bytes.h"
#include "util/integer.h"

namespace quillaby::decoder {

IdmParser::IdmParser(std::set<std::int64_t> netIdmMeters)
    : _cfg{.preamble = "0101010101010101000101101010001100011100",
           .chipRate = 32768,
           .samplesPerChip = 72,
           .preambleSymbolCount = 40,
           .packetSymbolCount = 8 * kPacketBytes,
           .centerFrequency = 912600155},
      _netIdmMeters(std::move(netIdmMeters)) {}

std::vector<MeterMessage> IdmParser::parse(const std::vector<DecoderData>& slices) {
    std::vector<MeterMessage> result;
    // Keyed from the packet type to the last CRC byte: preamble and sync are the same for
    // every copy, and the bits behind the packet are decided on noise.
    std::set<std::array<std::uint8_t, kPacketBytes - 4>> seen;
    for (const DecoderData& slice : slices) {
        if (slice.bytes.size() < kPacketBytes || slice.bits.size() < 8 * kPacketBytes) continue;
        // Guaranteed for the decoder's own slices; checked so parse() is sound on its own.
        if (!slice.bits.starts_with(_cfg.preamble)) continue;

        const std::span<const std::uint8_t, kPacketBytes> packet(slice.bytes.data(), kPacketBytes);
        std::array<std::uint8_t, kPacketBytes - 4> key{};
        std::copy(packet.begin() + 4, packet.end(), key.begin());
        if (!seen.insert(key).second) continue;

        // The short id check first: it rejects most damaged copies for a fraction of the work.
        if (!_crc.matches(packet.subspan(9, 4), packet[88], packet[89])) continue;
        if (!_crc.matches(packet.subspan(4, 86), packet[90], packet[91])) continue;

        const std::int64_t ertId = bigEndian(packet.subspan(9, 4));
        MeterMessage message{.protocol = meter::Protocol::idm,
                             .ertId = ertId,
                             .ertType = packet[8],
                             .consumption = bigEndian(packet.subspan(29, 4)),
                             .timestamp = util::now(),
                             .sliceIndex = slice.index};
        if (_netIdmMeters.contains(ertId)) {
            message.protocol = meter::Protocol::netIdm;
            message.consumption = bigEndian(packet.subspan(34, 4));
            message.generation = bigEndian(packet.subspan(28, 3));
        }
        result.push_back(std::move(message));
    }
    return result;
}

}  // namespace quillaby::decoder
