#pragma once
// IDM packets, 736 Manchester symbols (92 bytes), first transmitted bit = bit 0, numbers
// big-endian. Net meters send the same frame with bytes 15-85 laid out differently (NetIDM);
// the two cannot be told apart on the air, so the layout is chosen per meter id.
//
//   byte 0        4    5    6    7    8    9         13   14   15                        86     88
//   90
//        |preamble|0x1C|len |ham |ver |type| ERT id  |cnt |prog|   layout-specific      |offset|id
//        CRC |CRC   | |  32    | 8  | 8  | 8  | 8  | 8  |   32    | 8  | 8  |       71 bytes |  16
//        |  16   |  16  |
//
//   IDM:    bytes 29-32 consumption (32 bits); 33-85 47 nine-bit interval values
//   NetIDM: bytes 28-30 generation (24 bits); 34-37 consumption (32 bits); 38-85 intervals
//
//   preamble 0x5555 0x16A3, then packet type 0x1C: 40 preamble bits. The id CRC covers bytes
//   9-12, the packet CRC bytes 4-89 (both GenibusCrc). type: low nibble = commodity, as SCM's
//   message type.
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/crc.h"
#include "decoder/parsers/parser.h"

namespace quillaby::decoder {

class IdmParser final : public MeterParser {
  public:
    static constexpr std::size_t kPacketBytes = 92;

    explicit IdmParser(std::set<std::int64_t> netIdmMeters = {});

    const PacketConfig& cfg() const override { return _cfg; }
    void setDecoder(RtlDecoder&) override {}
    void onAllocated() override {}
    // One message per distinct packet (bytes 4-91) that passes both CRCs in this call:
    // "NetIDM" for the meters set as net meters, "IDM" for all others.
    std::vector<MeterMessage> parse(const std::vector<DecoderData>& slices) override;

    // The meters whose frames are read in the NetIDM layout; applies from the next parse().
    void setNetIdmMeters(std::set<std::int64_t> meters) { _netIdmMeters = std::move(meters); }
    const std::set<std::int64_t>& netIdmMeters() const { return _netIdmMeters; }

  private:
    GenibusCrc _crc;
    PacketConfig _cfg;
    std::set<std::int64_t> _netIdmMeters;
};

}  // namespace quillaby::decoder
