// Check codes and packet fields: CRC-16, GF(32) and its syndromes, the SCM parser on hand-made
// slices, the R900 digit and symbol steps, and the synthesiser's encoders.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "decoder/crc.h"
#include "decoder/parsers/gf.h"
#include "decoder/parsers/r900.h"
#include "decoder/parsers/scm.h"
#include "synth.h"
#include "util/time.h"

namespace quillaby::decoder {

// Reaches GaloisField::_mul, the shift-and-add product, from outside the class so the tests below
// can compare it with the table-driven mul over every pair of field elements.
struct GaloisFieldProbe {
    static std::uint8_t slowMul(std::uint8_t a, std::uint8_t b) { return GaloisField::_mul(a, b); }
};

namespace {

using Bytes = std::vector<std::uint8_t>;

// Twelve bytes, 96 bits; the CRC over bytes 2 to 11 checks to zero, and the parser reads it as id
// 50000000, type 7 and consumption 123456.
const Bytes kScmPacket = {0xF9, 0x53, 0x04, 0x1C, 0x01, 0xE2, 0x40, 0xFA, 0xF0, 0x80, 0xF5, 0x07};

// A 116-bit slice as the decoder cuts it: the packet bytes, then `tail` bits behind it.
DecoderData scmSlice(const Bytes& packet, std::uint32_t tail = 0, std::int64_t index = 0) {
    // Bits 0 to 95 come from the packet, most significant bit first, so the packet must hold at
    // least 12 bytes; bits 96 to 115 are the low 20 bits of `tail`, so 0xABCDE fills them exactly.
    DecoderData d;
    d.index = index;
    for (std::size_t k = 0; k < 116; ++k) {
        const int bit = k < 96 ? (packet[k / 8] >> (7 - k % 8)) & 1 : (tail >> (115 - k)) & 1;
        d.bits.push_back(bit ? '1' : '0');
    }
    // The 116 bits are packed again into 15 bytes; the last byte gets only bits 112 to 115, so
    // they sit in its low nibble rather than at its top.
    d.bytes.assign(15, 0);
    for (std::size_t k = 0; k < 116; ++k) {
        d.bytes[k / 8] = static_cast<std::uint8_t>((d.bytes[k / 8] << 1) | (d.bits[k] == '1'));
    }
    return d;
}

TEST(CrcTest, TableEntriesAndCheckValue) {
    const CrcTable table;
    EXPECT_EQ(table.entry(0), 0x0000);
    EXPECT_EQ(table.entry(1), 0x6F63);
    EXPECT_EQ(table.entry(128), 0xB382);
    EXPECT_EQ(table.entry(255), 0x22FC);
    const std::string digits = "123456789";
    const Bytes data(digits.begin(), digits.end());
    // The checksum over the ASCII digits "123456789" gives this value with the same table as the
    // entries above.
    EXPECT_EQ(Crc().checksum(data), 0xBDF4);
}

// Appending the CRC high byte first makes the checksum over the whole frame zero. This holds for
// every input here, including the empty one.
TEST(CrcTest, DataFollowedByItsCrcChecksToZero) {
    const Crc crc;
    const std::vector<Bytes> inputs = {{}, {0x00}, {0xFF, 0x01}, {0x31, 0x32, 0x33, 0x34, 0x35}};
    for (const Bytes& in : inputs) {
        Bytes framed = in;
        const std::uint16_t c = crc.checksum(in);
        framed.push_back(static_cast<std::uint8_t>(c >> 8));
        framed.push_back(static_cast<std::uint8_t>(c & 0xFF));
        EXPECT_EQ(crc.checksum(framed), 0) << "input of " << in.size() << " bytes";
    }
}

TEST(GaloisFieldTest, TablesFollowThePowersOfAlpha) {
    const GaloisField gf;
    // Each power is the previous one doubled, reduced once it passes 31. For example, 16 doubled
    // is 32, and 32 xor 37 gives 5.
    const std::array<int, 31> powers = {1,  2,  4,  8,  16, 5,  10, 20, 13, 26, 17,
                                        7,  14, 28, 29, 31, 27, 19, 3,  6,  12, 24,
                                        21, 15, 30, 25, 23, 11, 22, 9,  18};
    for (std::size_t i = 0; i < powers.size(); ++i) {
        EXPECT_EQ(gf.expTable()[i], powers[i]) << "alpha^" << i;
        // The exponent table repeats with period 31, so an index of up to 61 needs no modulo.
        EXPECT_EQ(gf.expTable()[i + 31], powers[i]) << "alpha^" << i + 31;
        EXPECT_EQ(gf.logTable()[static_cast<std::size_t>(powers[i])], i);
    }
    // Zero has no logarithm; its entry holds 31, which is one past the largest real log.
    EXPECT_EQ(gf.logTable()[0], 31);
    // Worked example: log 3 is 18 and log 7 is 11. Their sum, 29, indexes power 9.
    EXPECT_EQ(gf.mul(3, 7), 9);
    EXPECT_EQ(GaloisFieldProbe::slowMul(3, 7), 9);
}

// Exhaustive over all 32 by 32 operands, zero included, so the table path's handling of zero is
// covered too.
TEST(GaloisFieldTest, TableProductEqualsShiftAndAddProduct) {
    const GaloisField gf;
    for (std::uint8_t a = 0; a < 32; ++a) {
        for (std::uint8_t b = 0; b < 32; ++b) {
            ASSERT_EQ(gf.mul(a, b), GaloisFieldProbe::slowMul(a, b)) << int(a) << " * " << int(b);
        }
    }
}

TEST(GaloisFieldTest, ZeroCodewordHasZeroSyndromes) {
    const GaloisField gf;
    EXPECT_EQ(gf.syndrome(GaloisField::Codeword{}), GaloisField::Syndromes{});
}

// A codeword with a lone 1 at any of the 31 positions must show in the syndromes, so no single
// position goes unchecked.
TEST(GaloisFieldTest, SingleNonZeroSymbolGivesNonZeroSyndromes) {
    const GaloisField gf;
    for (std::size_t j = 0; j < 31; ++j) {
        GaloisField::Codeword r{};
        r[j] = 1;
        EXPECT_NE(gf.syndrome(r), GaloisField::Syndromes{}) << "symbol " << j;
    }
}

class ScmParserTest : public ::testing::Test {
  protected:
    // The fixed clock makes the timestamp in each message predictable, so whole MeterMessage
    // values can be compared. TearDown passes an empty function to put the clock back.
    void SetUp() override {
        util::setClockForTesting([] { return util::TimePoint(std::chrono::microseconds(1'000)); });
    }
    void TearDown() override { util::setClockForTesting({}); }
    ScmParser parser;
};

TEST_F(ScmParserTest, ConfigurationOfThePacket) {
    const PacketConfig& c = parser.cfg();
    EXPECT_EQ(c.preamble, "111110010101001100000");
    EXPECT_EQ(c.chipRate, 32768);
    EXPECT_EQ(c.samplesPerChip, 72);
    EXPECT_EQ(c.preambleSymbolCount, 21);
    EXPECT_EQ(c.packetSymbolCount, 96);
    EXPECT_EQ(c.centerFrequency, 912600155);
}

TEST_F(ScmParserTest, KnownPacketGivesItsFields) {
    // The first two bytes lie outside the CRC, which is why the damage test below starts at bit
    // 16.
    EXPECT_EQ(Crc().checksum(std::span(kScmPacket).subspan(2)), 0);
    const auto messages = parser.parse({scmSlice(kScmPacket)});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], (MeterMessage{meter::Protocol::scm, 50000000, 7, 123456,
                                         util::TimePoint(std::chrono::microseconds(1'000))}));
}

TEST_F(ScmParserTest, AnySingleBitErrorInTheCheckedBytesDropsThePacket) {
    // Bits 16 to 95, i.e. bytes 2 to 11: every single flip must change the CRC and lose the
    // message.
    for (int bit = 16; bit < 96; ++bit) {
        Bytes damaged = kScmPacket;
        damaged[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        EXPECT_NE(Crc().checksum(std::span(damaged).subspan(2)), 0) << "bit " << bit;
        EXPECT_TRUE(parser.parse({scmSlice(damaged)}).empty()) << "bit " << bit;
    }
}

TEST_F(ScmParserTest, SlicesThatAreNotPacketsAreDropped) {
    // A valid CRC with id 0, so the id alone decides the drop.
    const std::array<std::uint8_t, 12> zeroId =
        iqgen::scmPacketBytes({iqgen::Protocol::Scm, 0, 7, 123456});
    DecoderData shortSlice = scmSlice(kScmPacket);
    shortSlice.bytes.resize(11);
    ASSERT_EQ(Crc().checksum(std::span(zeroId).subspan(2)), 0);  // dropped for its id alone
    Bytes noPreamble = kScmPacket;
    // Flips the top bit of byte 0, which the CRC does not cover, so only the preamble check can
    // reject it.
    noPreamble[0] ^= 0x80;
    struct Case {
        const char* name;
        DecoderData slice;
    } cases[] = {
        {"ERT id 0 with a valid CRC", scmSlice(Bytes(zeroId.begin(), zeroId.end()))},
        {"fewer than 12 bytes", shortSlice},
        {"no preamble", scmSlice(noPreamble)},
    };
    for (const Case& c : cases) EXPECT_TRUE(parser.parse({c.slice}).empty()) << c.name;
}

// The slice indices 5, 6 and 7 differ, yet equal packet bytes still count as one transmission
// within a call.
TEST_F(ScmParserTest, OneMessagePerDistinctPacketInACall) {
    struct Case {
        const char* name;
        std::vector<DecoderData> slices;
        std::size_t messages;
    } cases[] = {
        {"equal slices", {scmSlice(kScmPacket, 0, 5), scmSlice(kScmPacket, 0, 6)}, 1},
        // The bits behind the packet are noise; they must not split one transmission.
        {"slices differing behind the packet",
         {scmSlice(kScmPacket, 0x00000, 5), scmSlice(kScmPacket, 0xABCDE, 6),
          scmSlice(kScmPacket, 0xFFFFF, 7)},
         1},
        {"two different packets",
         {scmSlice(kScmPacket),
          [] {
              // Each field at its largest accepted value: 2^26-1 for the id, 15 for the type,
              // 2^24-1 for consumption, one below each limit refused in
              // FieldsOutOfRangeAreRefused.
              const auto b = iqgen::scmPacketBytes({iqgen::Protocol::Scm, 67108863, 15, 16777215});
              return scmSlice(Bytes(b.begin(), b.end()));
          }()},
         2},
    };
    for (const Case& c : cases) EXPECT_EQ(parser.parse(c.slices).size(), c.messages) << c.name;
}

// Nothing carries over between calls, so a repeat in a later call is reported again.
TEST_F(ScmParserTest, TheSamePacketInTwoCallsGivesTwoMessages) {
    EXPECT_EQ(parser.parse({scmSlice(kScmPacket)}).size(), 1u);
    EXPECT_EQ(parser.parse({scmSlice(kScmPacket)}).size(), 1u);
}

TEST(R900ParserTest, ConfigurationOfThePacket) {
    const R900Parser parser;
    const PacketConfig& c = parser.cfg();
    EXPECT_EQ(c.preamble, "00000000000000001110010101100100");
    EXPECT_EQ(c.chipRate, 32768);
    EXPECT_EQ(c.samplesPerChip, 72);
    EXPECT_EQ(c.preambleSymbolCount, 32);
    EXPECT_EQ(c.packetSymbolCount, 116);
    EXPECT_EQ(c.centerFrequency, 912380000);
}

TEST(R900ParserTest, IdealFourChipPatternsGiveTheirDigits) {
    struct Case {
        std::array<std::int64_t, 4> chips;
        std::uint8_t digit;
    } cases[] = {
        {{9, 9, 0, 0}, 3}, {{0, 0, 9, 9}, 0}, {{9, 0, 9, 0}, 4},
        {{0, 9, 0, 9}, 1}, {{9, 0, 0, 9}, 5}, {{0, 9, 9, 0}, 2},
    };
    // Each four-chip pattern is correlated, then quantised to one digit from 0 to 5.
    for (const Case& c : cases) {
        EXPECT_EQ(R900Parser::quantize(R900Parser::correlate(c.chips)), c.digit)
            << c.chips[0] << c.chips[1] << c.chips[2] << c.chips[3];
    }
}

TEST(R900ParserTest, QuantiserTiesGoToTheEarlierCorrelationAndZeroIsNegative) {
    struct Case {
        std::array<std::int64_t, 3> f;
        std::uint8_t digit;
    } cases[] = {
        {{0, 0, 0}, 0},  {{5, -5, 5}, 3}, {{-5, 5, 5}, 0}, {{1, -3, 3}, 1},
        {{1, 3, -3}, 4}, {{0, 1, -2}, 2}, {{0, 1, 2}, 5},  {{-7, 2, 7}, 0},
    };
    for (const Case& c : cases) {
        // For example, {0,0,0} gives 0, and {5,-5,5} gives 3 because its first and last values
        // tie.
        EXPECT_EQ(R900Parser::quantize(c.f), c.digit) << c.f[0] << "," << c.f[1] << "," << c.f[2];
    }
}

// Converts ASCII digits to their values. Any other character gives a value outside 0 to 9
// unchecked.
std::vector<std::uint8_t> digitsOf(const std::string& text) {
    std::vector<std::uint8_t> d;
    for (char c : text) d.push_back(static_cast<std::uint8_t>(c - '0'));
    return d;
}

// Forty-two digits make 21 symbols: each pair a,b gives 6a+b. For example, "13" gives 9, "10"
// gives 6, and "32" gives 20, matching kSymbols.
const std::string kDigitText = "131015000532251400001125040124000132343440";
const R900Parser::Symbols kSymbols = {9,  6, 11, 0,  5, 20, 17, 10, 0,  0, 7,
                                      17, 4, 1,  16, 0, 1,  20, 22, 22, 24};

TEST(R900ParserTest, KnownDigitTextGivesItsSymbolsAndFields) {
    const R900Parser parser;
    const auto symbols = R900Parser::symbolsFromDigits(digitsOf(kDigitText));
    ASSERT_TRUE(symbols.has_value());
    EXPECT_EQ(*symbols, kSymbols);
    util::setClockForTesting([] { return util::TimePoint(std::chrono::microseconds(7)); });
    const auto message = parser.messageFromSymbols(*symbols);
    util::setClockForTesting({});
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, (MeterMessage{meter::Protocol::r900, 1234567890, 42, 987654,
                                      util::TimePoint(std::chrono::microseconds(7))}));
}

// Any single symbol changed to any other of the 32 values must fail the check.
TEST(R900ParserTest, AnyChangedSymbolFailsTheCheck) {
    const R900Parser parser;
    for (std::size_t n = 0; n < kSymbols.size(); ++n) {
        for (std::uint8_t v = 0; v < 32; ++v) {
            if (v == kSymbols[n]) continue;
            R900Parser::Symbols changed = kSymbols;
            changed[n] = v;
            ASSERT_FALSE(parser.messageFromSymbols(changed).has_value())
                << "symbol " << n << " = " << int(v);
        }
        // Values that are no field element at all.
        R900Parser::Symbols outside = kSymbols;
        // The value 200 lies outside GF(32) and must be refused rather than used as an index.
        outside[n] = 200;
        EXPECT_FALSE(parser.messageFromSymbols(outside).has_value()) << "symbol " << n;
    }
}

// The pair 5,2 gives 32, past the largest symbol 31, while 5,1 gives exactly 31 and is accepted;
// an odd count of 41 digits cannot form pairs.
TEST(R900ParserTest, DigitPairsAboveThirtyOneOrShortTextsAreRejected) {
    struct Case {
        const char* name;
        std::string digits;
    } cases[] = {
        {"pair 5,2 first", "52" + kDigitText.substr(2)},
        {"pair 5,5 last", kDigitText.substr(0, 40) + "55"},
        {"41 digits", kDigitText.substr(0, 41)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(R900Parser::symbolsFromDigits(digitsOf(c.digits)).has_value()) << c.name;
    }
    EXPECT_TRUE(R900Parser::symbolsFromDigits(digitsOf("51" + kDigitText.substr(2))).has_value());
}

TEST(SynthEncoderTest, R900CheckSymbolsMatchTheKnownCodeword) {
    // The first 16 of the 21 symbols; r900CheckSymbols must supply the last five.
    const std::array<std::uint8_t, 16> data = {9, 6, 11, 0,  5, 20, 17, 10,
                                               0, 0, 7,  17, 4, 1,  16, 0};
    EXPECT_EQ(iqgen::r900CheckSymbols(data), (std::array<std::uint8_t, 5>{1, 20, 22, 22, 24}));
    const auto symbols = iqgen::r900Symbols({iqgen::Protocol::R900, 1234567890, 42, 987654});
    EXPECT_EQ(symbols, kSymbols);
    const auto digits = iqgen::r900Digits(symbols);
    // r900Digits returns digit values 0 to 5 rather than ASCII characters, so the expected text is
    // shifted down by '0' before comparing.
    EXPECT_EQ(std::string(digits.begin(), digits.end()), [] {
        std::string s;
        for (char c : kDigitText) s.push_back(static_cast<char>(c - '0'));
        return s;
    }());
}

TEST(SynthEncoderTest, ScmPacketBytesMatchTheKnownPacket) {
    const auto bytes = iqgen::scmPacketBytes({iqgen::Protocol::Scm, 50000000, 7, 123456});
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), kScmPacket);
}

TEST(SynthEncoderTest, FieldsOutOfRangeAreRefused) {
    using iqgen::Protocol;
    // Each case exceeds one limit: for SCM, ids of 2^26 or more, types of 16 or more, consumption
    // of 2^24 or more, and negative ids; for R900, ids of 2^32 or more, types of 256 or more, and
    // consumption of 2^24 or more.
    const iqgen::Packet bad[] = {
        {Protocol::Scm, 1 << 26, 0, 0},    {Protocol::Scm, 1, 16, 0},
        {Protocol::Scm, 1, 0, 1 << 24},    {Protocol::Scm, -1, 0, 0},
        {Protocol::R900, 1LL << 32, 0, 0}, {Protocol::R900, 1, 256, 0},
        {Protocol::R900, 1, 0, 1 << 24},
    };
    for (const iqgen::Packet& p : bad) {
        // packetChips must throw std::invalid_argument for each case rather than cut the field
        // down to fit.
        EXPECT_THROW(iqgen::packetChips(p), std::invalid_argument)
            << iqgen::protocolName(p.protocol) << " " << p.ertId << " " << p.ertType << " "
            << p.consumption;
    }
}

}  // namespace
}  // namespace quillaby::decoder
