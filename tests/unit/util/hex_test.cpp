/*
 * Checks the hex helpers: bytes become two lowercase digits each, integers become digits with an
 * optional minimum width, and single digits convert both ways in either case, with any non-hex
 * character reading as -1.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillaby::util {
namespace {

// Ids, digests and wire dumps are compared as text elsewhere: two lowercase digits a byte,
// leading zeros kept.
TEST(Hex, BytesAsLowercasePairs) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* text;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x0a, 0xf0}, "0af0"},
        {{0xde, 0xad, 0xbe, 0xef, 0x01, 0x7f, 0x80, 0xff}, "deadbeef017f80ff"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(c.bytes), c.text);
}

TEST(Hex, NumbersWithoutOrWithPadding) {
    struct Case {
        std::uint64_t value;
        int minDigits;
        const char* text;
    };
    // Padding only widens: 0x12345 asked for 2 digits keeps all five, and UINT64_MAX fills all
    // sixteen.
    const Case cases[] = {
        {0, 1, "0"},           {0x7, 1, "7"},
        {0x7, 2, "07"},        {0x5a, 1, "5a"},
        {0xbda, 4, "0bda"},    {0x2838, 4, "2838"},
        {0x12345, 2, "12345"}, {UINT64_MAX, 1, "ffffffffffffffff"},
    };
    for (const auto& c : cases) EXPECT_EQ(hexNumber(c.value, c.minDigits), c.text) << c.value;
}

TEST(Hex, DigitsReadInEitherCaseAndWrittenInTheOneAsked) {
    for (unsigned v = 0; v < 16; ++v) {
        EXPECT_EQ(hexValue(hexDigit(v)), static_cast<int>(v));
        EXPECT_EQ(hexValue(hexDigit(v, HexCase::upper)), static_cast<int>(v));
    }
    EXPECT_EQ(hexDigit(0xb), 'b');
    EXPECT_EQ(hexDigit(0xb, HexCase::upper), 'B');
    // Each of these sits just outside a hex range in ASCII ('/' and ':' around the digits, '@' and
    // '`' before the letters, 'g' and 'G' after f), so a range test that is off by one fails here.
    for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '%'}) EXPECT_EQ(hexValue(c), -1) << c;
    std::string escaped;
    appendHex(escaped, 0x2f, HexCase::upper);
    EXPECT_EQ(escaped, "2F");
}

}  // namespace
}  // namespace quillaby::util
