// The list routes write JSON by hand; their text must be what nlohmann's dump gives for the
// same document, escapes and number forms included.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json/json_writer.h"

namespace quillaby::util {
namespace {

using Json = nlohmann::ordered_json;

// Compact output (indent -1), ensure_ascii off so valid UTF-8 stays raw, and the replace handler
// so an invalid byte becomes U+FFFD where dump would otherwise throw.
std::string nlohmannText(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(JsonWriterTest, StringsMatchNlohmann) {
    // The cases cover quote and backslash, control bytes including an embedded NUL that only a
    // std::string can carry, valid and invalid UTF-8, and a slash before a tag name.
    const std::string cases[] = {
        "",
        "plain text 123",
        "quote \" and backslash \\",
        "tab\tnewline\ncarriage\rbell\x07 nul" + std::string(1, '\0') + " del\x7f",
        "\xC3\xA9t\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",  // valid UTF-8
        "bad \xFF byte and cut \xE2\x9C",                   // not UTF-8
        "/slash </script>",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        JsonWriter out;
        out.value(text);
        EXPECT_EQ(out.take(), nlohmannText(Json(text)));
    }
}

// Reals are written in the shortest text that reads back to the same double (nlohmann's
// printer is round-trip safe but sometimes one digit longer), in nlohmann's layout.
TEST(JsonWriterTest, RealsAreShortestRoundTrip) {
    // Integral reals keep a .0 so 5.0 does not read back as an integer. Plain notation runs from
    // 1e-4 to just under 1e15, and beyond that the exponent has a sign and at least two digits, as
    // in 1e-05 and 1e+15. 0.1 + 0.2 needs seventeen digits because 0.3 is another double.
    const struct {
        double value;
        const char* text;
    } reals[] = {
        {5.0, "5.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {2.5, "2.5"},
        {1.0 / 3, "0.3333333333333333"},
        {-250.0, "-250.0"},
        {123456.789, "123456.789"},
        {77.404204, "77.404204"},
        {6890.099999999999, "6890.099999999999"},
        {4565.849999999999, "4565.849999999999"},
        {0.3187142857142857, "0.3187142857142857"},
        {94.404401, "94.404401"},
        {0.0012345, "0.0012345"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {1e-7, "1e-07"},
        {1.25e-7, "1.25e-07"},
        {1e14, "100000000000000.0"},
        {123456789012345.6, "123456789012345.6"},
        {1e15, "1e+15"},
        {1e16, "1e+16"},
        {1e21, "1e+21"},
        {-1.5e21, "-1.5e+21"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
    };
    for (const auto& real : reals) {
        SCOPED_TRACE(real.text);
        JsonWriter out;
        out.value(real.value);
        const std::string text = out.take();
        EXPECT_EQ(text, real.text);
        // The text is parsed back and its bytes are compared with the original, since == holds
        // between 0.0 and -0.0 and would not see a lost sign.
        const double back = Json::parse(text).get<double>();
        EXPECT_EQ(std::memcmp(&back, &real.value, sizeof back), 0);  // -0.0 keeps its sign
    }
}

// NaN and infinity have no JSON form; nlohmann writes null for both, and the writer must agree.
TEST(JsonWriterTest, IntegersAndNonFiniteMatchNlohmann) {
    for (const double real :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        JsonWriter out;
        out.value(real);
        EXPECT_EQ(out.take(), nlohmannText(Json(real)));
    }
    const std::int64_t integers[] = {0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max()};
    for (const std::int64_t integer : integers) {
        SCOPED_TRACE(integer);
        JsonWriter out;
        out.value(integer);
        EXPECT_EQ(out.take(), nlohmannText(Json(integer)));
    }
}

TEST(JsonWriterTest, NestedContainersMatchNlohmann) {
    JsonWriter out;
    out.beginArray();
    // Chained calls return the writer. An object with keys, an empty object and an empty array
    // check that commas fall between members and never right after a begin or right before an end.
    out.beginObject().key("a").value(std::int64_t{1}).key("b").value(nullptr).endObject();
    out.beginObject().endObject();
    out.beginArray().endArray();
    // An empty optional writes null and a filled one writes its value; the key containing a quote
    // must be escaped like any string.
    out.beginObject()
        .key("list")
        .beginArray()
        .value(true)
        .value(false)
        .value(std::optional<double>())
        .endArray()
        .key("opt")
        .value(std::optional<std::int64_t>(7))
        .key("k\"ey")
        .beginObject()
        .key("x")
        .value("y")
        .endObject()
        .endObject();
    out.value(1.5);
    out.endArray();
    // ordered_json keeps keys in insertion order, which is the order the writer emitted them; a
    // plain json would sort them.
    const Json expected =
        Json::array({Json{{"a", 1}, {"b", nullptr}}, Json::object(), Json::array(),
                     Json{{"list", Json::array({true, false, nullptr})},
                          {"opt", 7},
                          {"k\"ey", Json{{"x", "y"}}}},
                     1.5});
    EXPECT_EQ(out.take(), nlohmannText(expected));

    // A built document goes through the same writer: its reals come out shortest too.
    JsonWriter document;
    // value() also takes a whole nlohmann document: its reals follow the shortest rule, the uint64
    // maximum keeps all its digits, and the invalid UTF-8 key is escaped as dump would escape it.
    document.value(Json{{"nested", Json::array({expected, 77.404204, -0.0})},
                        {"unsigned", std::uint64_t{18446744073709551615u}},
                        {"bad \xFF", "x"}});
    EXPECT_EQ(document.take(), R"({"nested":[)" + nlohmannText(expected) +
                                   R"(,77.404204,-0.0],"unsigned":18446744073709551615,)" +
                                   nlohmannText(Json("bad \xFF")) + R"(:"x"})");
}

}  // namespace
}  // namespace quillaby::util
