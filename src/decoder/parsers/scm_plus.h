#pragma once
// SCM+ packets, 128 Manchester symbols (16 bytes), first transmitted bit = bit 0, numbers
// big-endian:
//
//   byte 0      2      3      4                 8                 12        14        16
//        | sync  | 0x1E | type |     ERT id      |  consumption    | tamper  |  CRC    |
//        |  16   |  8   |  8   |       32        |       32        |   16    |   16    |
//
//   sync 0x16A3 then protocol id 0x1E make the 24-bit preamble; no training run is assumed
//   before the sync. type: low nibble = commodity, as SCM's message type. The CRC
//   (GenibusCrc) covers bytes 2-13.
#include <array>
#include <cstdint>
#include <vector>

#include "decoder/crc.h"
#include "decoder/parsers/parser.h"

namespace quillaby::decoder {

class ScmPlusParser final : public MeterParser {
  public:
    static constexpr std::size_t kPacketBytes = 16;

    ScmPlusParser();

    const PacketConfig& cfg() const override { return _cfg; }
    void setDecoder(RtlDecoder&) override {}
    void onAllocated() override {}
    // One message per distinct packet (bytes 2-15) that passes the CRC in this call.
    std::vector<MeterMessage> parse(const std::vector<DecoderData>& slices) override;

  private:
    GenibusCrc _crc;
    PacketConfig _cfg;
};

}  // namespace quillaby::decoder
