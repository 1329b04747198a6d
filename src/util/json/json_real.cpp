#include "util/json/json_real.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace quillaby {
namespace {

// Where the layout switches to an exponent: the decimal point may stand up to this many
// digits after the first digit, or up to three zeros before it.
constexpr int kMinPoint = -4;
constexpr int kMaxPoint = 15;

void appendExponent(std::string& out, int exponent) {
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    exponent = std::abs(exponent);
    if (exponent < 10) out.push_back('0');
    char text[8];
    const auto written = std::to_chars(text, text + sizeof text, exponent);
    out.append(text, written.ptr);
}

}  // namespace

void appendJsonReal(std::string& out, double value) {
    assert(std::isfinite(value));
    // The scientific form of the shortest round trip gives the significant digits and the
    // exponent; the layout below only moves the decimal point.
    char text[32];
    const auto written =
        std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    assert(written.ec == std::errc());
    std::string_view scientific(text, static_cast<std::size_t>(written.ptr - text));

    if (scientific.front() == '-') {
        out.push_back('-');
        scientific.remove_prefix(1);
    }
    const std::size_t e = scientific.find('e');
    const std::string_view mantissa = scientific.substr(0, e);
    int exponent = 0;
    std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+'),
                    scientific.data() + scientific.size(), exponent);

    std::string digits;  // the significant digits, without the point
    digits.reserve(mantissa.size());
    for (const char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    const int count = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point

    if (count <= point && point <= kMaxPoint) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    } else if (0 < point && point <= kMaxPoint) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    } else if (kMinPoint < point && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out.push_back(digits.front());
        if (count > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        appendExponent(out, exponent);
    }
}

}  // namespace quillaby
