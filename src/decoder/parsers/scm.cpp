#include "decoder/parsers/scm.h"

#include <set>
#include <span>
#include <string>

namespace quillaby::decoder {

ScmParser::ScmParser()
    : _cfg{.preamble = "111110010101001100000",
           .chipRate = 32768,
           .samplesPerChip = 72,
           .preambleSymbolCount = 21,
           .packetSymbolCount = 96,
           .centerFrequency = 912600155} {}

std::int64_t ScmParser::_parseBits(std::string_view bits) {
    std::int64_t v = 0;
    for (char c : bits) v = 2 * v + (c == '1' ? 1 : 0);
    return v;
}

std::vector<MeterMessage> ScmParser::parse(const std::vector<DecoderData>& slices) {
    std::vector<MeterMessage> result;
    // Keyed by the packet's own 96 bits: the bits behind the packet are decided on noise,
    // so keying on the whole slice would let one transmission through many times.
    std::set<std::array<std::uint8_t, kPacketBytes>> seen;
    for (const DecoderData& slice : slices) {
        if (slice.bytes.size() < kPacketBytes || slice.bits.size() < kPacketBits) continue;
        const std::string_view s(slice.bits.data(), kPacketBits);
        // Guaranteed for the decoder's own slices; checked so parse() is sound on its own.
        if (!s.starts_with(_cfg.preamble)) continue;

        std::array<std::uint8_t, kPacketBytes> key{};
        std::copy_n(slice.bytes.begin(), kPacketBytes, key.begin());
        // Recorded before the CRC test: a failing copy need not be checked again.
        if (!seen.insert(key).second) continue;

        if (_crc.checksum(std::span(key).subspan(2)) != 0) continue;

        const std::int64_t ertId =
            (_parseBits(s.substr(21, 2)) << 24) | _parseBits(s.substr(56, 24));
        if (ertId == 0) continue;
        result.push_back(MeterMessage{.protocol = meter::Protocol::scm,
                                      .ertId = ertId,
                                      .ertType = _parseBits(s.substr(26, 4)),
                                      .consumption = _parseBits(s.substr(32, 24)),
                                      .timestamp = util::now(),
                                      .sliceIndex = slice.index});
    }
    return result;
}

}  // namespace quillaby::decoder
