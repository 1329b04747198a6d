/*
 * Checks parseInteger against a table: surrounding whitespace, one sign and a 0x or 0X prefix are
 * accepted, while values outside int64, leftover characters, a bare prefix, a doubled sign or a
 * space after the sign give nullopt.
 */
#include "util/integer.h"

#include <gtest/gtest.h>

namespace quillaby::util {
namespace {

TEST(ParseInteger, FollowsTheApiRule) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // The hex limit is the signed one too: 0x7FFFFFFFFFFFFFFF is INT64_MAX, but 0x8000000000000000
    // fits in 64 bits and is still refused.
    const Case cases[] = {
        {"42", 42},
        {"  42\t", 42},
        {"+7", 7},
        {"-7", -7},
        {"0x1F", 31},
        {"0X1f", 31},
        {"-0x10", -16},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"0x7FFFFFFFFFFFFFFF", INT64_MAX},
        {"0x8000000000000000", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"12abc", std::nullopt},
        {"1 2", std::nullopt},
        {"0x", std::nullopt},
        {"0xG", std::nullopt},
        {"+-1", std::nullopt},
        {"1.5", std::nullopt},
        {"- 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseInteger(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace quillaby::util
