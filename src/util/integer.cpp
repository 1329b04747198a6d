/*
 * Parses a signed 64-bit integer. It trims white space, takes one sign and an optional 0x prefix,
 * then reads the magnitude as unsigned with std::from_chars and checks it against the signed
 * range.
 */
#include "util/integer.h"

#include <charconv>
#include <limits>

namespace quillaby::util {
namespace {
bool isSpace(char c) {
    // Tab, newline, vertical tab, form feed and carriage return are the characters from '\t' to
    // '\r'.
    return c == ' ' || (c >= '\t' && c <= '\r');
}
}  // namespace

std::optional<std::int64_t> parseInteger(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The size must be above 2, so a bare "0x" stays decimal and then fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    // Parse the magnitude unsigned so that -9223372036854775808 is reachable.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // Trailing or inner characters, a second sign ("--5" reaches from_chars as "-5") and
    // magnitudes past 64 bits all fail here.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > kMax + 1) return std::nullopt;
        return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace quillaby::util
