// The byte-oriented messages on hand-made slices: their CRC, the worked example packets of the
// format description, damage anywhere in a packet, the per-meter NetIDM layout, the
// de-duplication within a call, and the synthesiser's encoders of the same packets.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "decoder/crc.h"
#include "decoder/parsers/idm.h"
#include "decoder/parsers/scm_plus.h"
#include "synth.h"

namespace quillaby::decoder {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(const std::string& hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The worked examples of the format description.
const Bytes kScmPlus = fromHex("16a31e07075bcd150012d6874900b42f");
const Bytes kIdm = [] {
    Bytes b = fromHex("555516a31c5cc60407075bcd15214200000000000000000000000000000012d68700808060");
    b.resize(b.size() + 49, 0);
    const Bytes tail = fromHex("0100a6b1293a");
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}();
const Bytes kNetIdm = [] {
    Bytes b = fromHex(std::string("555516a31c5cc60408075bcd152142") + "000000000000" +
                      "00000000000000" + "0003e8" + "000000" + "0012d687" + "0004002000c0");
    b.resize(b.size() + 42, 0);
    const Bytes tail = fromHex("0100a6b19128");
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}();

// A slice as the decoder cuts it with the longest packet registered (IDM, 736 symbols): the
// packet, then `fill` behind it (the decisions there come from whatever follows on air).
DecoderData slice(const Bytes& packet, std::uint8_t fill = 0x00) {
    DecoderData d;
    d.bytes = packet;
    d.bytes.resize(92, fill);
    for (std::uint8_t byte : d.bytes) {
        for (int bit = 7; bit >= 0; --bit) d.bits.push_back((byte >> bit) & 1 ? '1' : '0');
    }
    return d;
}

TEST(GenibusCrcTest, CheckValueResidueAndExampleCrcs) {
    const GenibusCrc crc;
    const std::string digits = "123456789";
    EXPECT_EQ(crc.checksum(Bytes(digits.begin(), digits.end())), 0xD64E);
    EXPECT_EQ(crc.entry(1), 0x1021);
    // Over data followed by its own CRC the register ends on one constant.
    EXPECT_EQ(crc.checksum(Bytes(kScmPlus.begin() + 2, kScmPlus.end())), 0xE2F0);
    EXPECT_EQ(crc.checksum(Bytes(kIdm.begin() + 4, kIdm.end())), 0xE2F0);

    EXPECT_EQ(crc.checksum(Bytes(kScmPlus.begin() + 2, kScmPlus.begin() + 14)), 0xB42F);
    EXPECT_EQ(crc.checksum(Bytes(kIdm.begin() + 9, kIdm.begin() + 13)), 0xA6B1);
    EXPECT_EQ(crc.checksum(Bytes(kIdm.begin() + 4, kIdm.begin() + 90)), 0x293A);
    EXPECT_EQ(crc.checksum(Bytes(kNetIdm.begin() + 4, kNetIdm.begin() + 90)), 0x9128);
    // Two real meters' id CRCs.
    EXPECT_EQ(crc.checksum(fromHex("00ac171d")), 60090);  // 11278109
    EXPECT_EQ(crc.checksum(fromHex("5c6951b3")), 61178);  // 1550406067
}

TEST(ByteParsersTest, WorkedExamplesDecode) {
    ScmPlusParser scmPlus;
    auto m = scmPlus.parse({slice(kScmPlus)});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(std::string(meter::protocolName(m[0].protocol)), "SCM+");
    EXPECT_EQ(m[0].ertId, 123456789);
    EXPECT_EQ(m[0].ertType, 7);
    EXPECT_EQ(m[0].consumption, 1234567);
    EXPECT_FALSE(m[0].generation);

    IdmParser idm;
    m = idm.parse({slice(kIdm)});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(std::string(meter::protocolName(m[0].protocol)), "IDM");
    EXPECT_EQ(m[0].ertId, 123456789);
    EXPECT_EQ(m[0].ertType, 7);
    EXPECT_EQ(m[0].consumption, 1234567);
    EXPECT_FALSE(m[0].generation);

    IdmParser net({123456789});
    m = net.parse({slice(kNetIdm)});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(std::string(meter::protocolName(m[0].protocol)), "NetIDM");
    EXPECT_EQ(m[0].ertId, 123456789);
    EXPECT_EQ(m[0].ertType, 8);
    EXPECT_EQ(m[0].consumption, 1234567);
    EXPECT_EQ(m[0].generation, 1000);
}

TEST(ByteParsersTest, TheNetIdmSettingChoosesTheLayoutPerMeter) {
    // Without the setting the net meter's frame reads as IDM: bytes 29-32 are 03 e8 00 00.
    IdmParser parser({42, 4294967295});
    auto m = parser.parse({slice(kNetIdm)});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(std::string(meter::protocolName(m[0].protocol)), "IDM");
    EXPECT_EQ(m[0].consumption, 0x03E80000);

    parser.setNetIdmMeters({123456789});
    m = parser.parse({slice(kNetIdm)});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(std::string(meter::protocolName(m[0].protocol)), "NetIDM");
    EXPECT_EQ(m[0].consumption, 1234567);
}

TEST(ByteParsersTest, AnyFlippedBitIsRejected) {
    struct Case {
        const char* name;
        Bytes packet;
        std::set<std::int64_t> netIdm;
    };
    for (const Case& c : {Case{"SCM+", kScmPlus, {}}, Case{"IDM", kIdm, {}},
                          Case{"NetIDM", kNetIdm, {123456789}}}) {
        ScmPlusParser scmPlus;
        IdmParser idm(c.netIdm);
        MeterParser& parser = c.packet.size() == 16 ? static_cast<MeterParser&>(scmPlus) : idm;
        ASSERT_EQ(parser.parse({slice(c.packet)}).size(), 1u) << c.name;
        // Preamble, sync, every field, the spare bits and both CRCs.
        for (std::size_t bit = 0; bit < 8 * c.packet.size(); ++bit) {
            Bytes damaged = c.packet;
            damaged[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
            EXPECT_TRUE(parser.parse({slice(damaged)}).empty()) << c.name << " bit " << bit;
        }
    }
}

TEST(ByteParsersTest, IdsAndConsumptionsUseAll32Bits) {
    for (const std::int64_t value : {std::int64_t{0x80000000}, std::int64_t{0xFFFFFFFF}}) {
        for (iqgen::Protocol protocol :
             {iqgen::Protocol::ScmPlus, iqgen::Protocol::Idm, iqgen::Protocol::NetIdm}) {
            iqgen::Packet p{protocol, value, 0xF8, value};
            p.generation = 0xFFFFFF;
            ScmPlusParser scmPlus;
            IdmParser idm(protocol == iqgen::Protocol::NetIdm ? std::set{value}
                                                              : std::set<std::int64_t>{});
            std::vector<MeterMessage> messages;
            if (protocol == iqgen::Protocol::ScmPlus) {
                const auto b = iqgen::scmPlusPacketBytes(p);
                messages = scmPlus.parse({slice(Bytes(b.begin(), b.end()))});
            } else {
                const auto b = iqgen::idmPacketBytes(p);
                messages = idm.parse({slice(Bytes(b.begin(), b.end()))});
            }
            ASSERT_EQ(messages.size(), 1u) << iqgen::protocolName(protocol) << " " << value;
            EXPECT_EQ(messages[0].ertId, value);
            EXPECT_EQ(messages[0].consumption, value);
            EXPECT_EQ(messages[0].ertType, 0xF8);
            if (protocol == iqgen::Protocol::NetIdm) {
                EXPECT_EQ(messages[0].generation, 0xFFFFFF);
            }
        }
    }
}

TEST(ByteParsersTest, CopiesOfOnePacketInACallGiveOneMessage) {
    // Neighbouring positions of one transmission: equal packets, whatever lies behind them.
    ScmPlusParser scmPlus;
    EXPECT_EQ(scmPlus.parse({slice(kScmPlus, 0x00), slice(kScmPlus, 0xFF), slice(kScmPlus)}).size(),
              1u);
    IdmParser idm;
    EXPECT_EQ(idm.parse({slice(kIdm), slice(kIdm)}).size(), 1u);
    // The next call is a new block: the same packet is reported again.
    EXPECT_EQ(idm.parse({slice(kIdm)}).size(), 1u);
    // A slice that is no packet of this kind (here an SCM+ where an IDM is expected).
    EXPECT_TRUE(idm.parse({slice(kScmPlus)}).empty());
    DecoderData shortSlice = slice(kIdm);
    shortSlice.bytes.resize(91);
    EXPECT_TRUE(idm.parse({shortSlice}).empty());
}

TEST(ByteParsersTest, SynthesisedPacketsMatchTheWorkedExamples) {
    using iqgen::Protocol;
    const auto scmPlus = iqgen::scmPlusPacketBytes({Protocol::ScmPlus, 123456789, 7, 1234567});
    EXPECT_EQ(Bytes(scmPlus.begin(), scmPlus.end()), kScmPlus);
    const auto idm = iqgen::idmPacketBytes({Protocol::Idm, 123456789, 7, 1234567});
    EXPECT_EQ(Bytes(idm.begin(), idm.end()), kIdm);
    iqgen::Packet net{Protocol::NetIdm, 123456789, 8, 1234567};
    net.generation = 1000;
    const auto netIdm = iqgen::idmPacketBytes(net);
    EXPECT_EQ(Bytes(netIdm.begin(), netIdm.end()), kNetIdm);
}

}  // namespace
}  // namespace quillaby::decoder
