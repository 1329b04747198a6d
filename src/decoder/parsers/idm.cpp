#include "decoder/parsers/idm.h"

#include <algorithm>
#include <span>

#include "decoder/parsers/bytes.h"
#include "util/integer.h"

namespace quillaby::rtl {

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
        MeterMessage message{.msgType = "IDM",
                             .ertId = ertId,
                             .ertType = packet[8],
                             .consumption = bigEndian(packet.subspan(29, 4)),
                             .timestamp = util::now()};
        if (_netIdmMeters.contains(ertId)) {
            message.msgType = "NetIDM";
            message.consumption = bigEndian(packet.subspan(34, 4));
            message.generation = bigEndian(packet.subspan(28, 3));
        }
        result.push_back(std::move(message));
    }
    return result;
}

std::set<std::int64_t> parseMeterIdList(std::string_view text, std::vector<std::string>* rejected) {
    std::set<std::int64_t> ids;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const std::size_t first = item.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;  // an empty item, e.g. a trailing comma
        item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
        const std::optional<std::int64_t> id = util::parseInteger(item);
        if (id && *id >= 0 && *id <= 0xFFFF'FFFFLL) {
            ids.insert(*id);
        } else if (rejected != nullptr) {
            rejected->emplace_back(item);
        }
    }
    return ids;
}

}  // namespace quillaby::rtl
