// The list routes write JSON by hand; their text must be what nlohmann's dump gives for the
// same document, escapes and number forms included.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/json_writer.h"

namespace quillaby::api {
namespace {

using Json = nlohmann::ordered_json;

// Compact dump with ensure_ascii off, so valid UTF-8 stays as raw bytes, and with the replace
// handler, so invalid bytes become U+FFFD instead of throwing; the writer must do the same.
std::string nlohmannText(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(JsonWriterTest, StringsMatchNlohmann) {
    // The NUL is appended as a std::string because inside a literal it would end the text at the
    // conversion. The cases cover control characters, DEL, multibyte and truncated sequences, and
    // an unescaped slash.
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

// 5.0 and -250.0 must keep a decimal part that tells them from integers. 1e15 and 1e16 sit on
// either side of the switch to exponent form. max and denorm_min test the shortest round-trip
// digits at the range's ends.
TEST(JsonWriterTest, NumbersMatchNlohmann) {
    const double reals[] = {5.0,
                            0.0,
                            -0.0,
                            0.1,
                            2.5,
                            1.0 / 3,
                            1e15,
                            1e16,
                            1e-5,
                            123456.789,
                            -250.0,
                            0.001 * 7,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::denorm_min()};
    for (const double real : reals) {
        SCOPED_TRACE(real);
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

// Each call returns the writer, so calls chain, and commas between siblings must come out right
// inside empty and nested containers alike. Empty optionals must print as null.
TEST(JsonWriterTest, NestedContainersMatchNlohmann) {
    JsonWriter out;
    out.beginArray();
    out.beginObject().key("a").value(std::int64_t{1}).key("b").value(nullptr).endObject();
    out.beginObject().endObject();
    out.beginArray().endArray();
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
    // ordered_json keeps keys in insertion order, as the writer emits them; a sorted json would
    // put "k\"ey" before "list" and the texts would differ.
    const Json expected =
        Json::array({Json{{"a", 1}, {"b", nullptr}}, Json::object(), Json::array(),
                     Json{{"list", Json::array({true, false, nullptr})},
                          {"opt", 7},
                          {"k\"ey", Json{{"x", "y"}}}},
                     1.5});
    EXPECT_EQ(out.take(), nlohmannText(expected));
}

}  // namespace
}  // namespace quillaby::api
