/*
 * Turns plain decimal text into a double in two passes. A hand-written grammar check rejects
 * anything outside sign, digits, fraction and exponent, and only then does std::from_chars convert
 * the text, with a finite check on the result.
 */
#include "util/real_text.h"

#include <charconv>
#include <cmath>

namespace quillaby::util {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the run of decimal digits at the start of text.
std::size_t digitRun(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && isDigit(text[n])) ++n;
    return n;
}

// sign? (digits ("." digits?)? | "." digits) ([eE] sign? digits)?
bool isRealNumberText(std::string_view text) {
    // The sign is skipped only in this local view; parsePlainReal strips a plus from its own copy
    // itself.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    std::size_t mantissaDigits = digitRun(text);
    text.remove_prefix(mantissaDigits);
    if (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
        const std::size_t fraction = digitRun(text);
        mantissaDigits += fraction;
        text.remove_prefix(fraction);
    }
    // At least one digit is required on either side of the point: "5", "5." and ".5" pass, while
    // "." and "-e3" do not.
    if (mantissaDigits == 0) return false;
    if (!text.empty() && (text.front() == 'e' || text.front() == 'E')) {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
        const std::size_t exponent = digitRun(text);
        // An 'e' with no digits after it, as in "1e" or "1e+", makes the whole text invalid rather
        // than being left over.
        if (exponent == 0) return false;
        text.remove_prefix(exponent);
    }
    return text.empty();
}

}  // namespace

std::optional<double> parsePlainReal(std::string_view text) {
    if (!isRealNumberText(text)) return std::nullopt;
    // from_chars takes no leading plus.
    if (text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value too large for a double, such as 1e400, comes back from from_chars as an error, and
    // the end and isfinite checks reject whatever else slips through.
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

}  // namespace quillaby::util
