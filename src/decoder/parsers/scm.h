#pragma once
// SCM packets, 96 Manchester symbols, first transmitted bit = bit 0, fields MSB first:
//
//   bit  0        21 23 24 26   30 32                      56                      80          96
//        |preamble |id|- |-- |type|--|     consumption      |   ERT id, low 24     |   CRC-16   |
//        |21       |2 |1 |2  |4   |2 |         24           |         24           |    16      |
//
//   preamble 111110010101001100000; ERT id = bits 21-22 then 56-79 (26 bits); the CRC covers
//   bits 16-95, so bytes 2-11 of the packet check to 0.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "decoder/crc.h"
#include "decoder/parsers/parser.h"

namespace quillaby::decoder {

class ScmParser final : public MeterParser {
  public:
    static constexpr std::size_t kPacketBits = 96;
    static constexpr std::size_t kPacketBytes = 12;

    ScmParser();

    const PacketConfig& cfg() const override { return _cfg; }
    void setDecoder(RtlDecoder&) override {}
    void onAllocated() override {}
    // One message per distinct packet (bits 0-95) that passes the checks in this call.
    std::vector<MeterMessage> parse(const std::vector<DecoderData>& slices) override;

  private:
    static std::int64_t _parseBits(std::string_view bits);

    Crc _crc;
    PacketConfig _cfg;
};

}  // namespace quillaby::decoder
