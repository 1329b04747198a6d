#include "api/real_number.h"

#include <charconv>
#include <cmath>
#include <iostream>
#include <mutex>
#include <set>
#include <utility>

#include "api/answer.h"

namespace quillaby::api {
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
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    std::size_t mantissaDigits = digitRun(text);
    text.remove_prefix(mantissaDigits);
    if (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
        const std::size_t fraction = digitRun(text);
        mantissaDigits += fraction;
        text.remove_prefix(fraction);
    }
    if (mantissaDigits == 0) return false;
    if (!text.empty() && (text.front() == 'e' || text.front() == 'E')) {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
        const std::size_t exponent = digitRun(text);
        if (exponent == 0) return false;
        text.remove_prefix(exponent);
    }
    return text.empty();
}

}  // namespace

std::optional<double> parseReal(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    if (!isRealNumberText(digits)) throw ApiError("invalid number");
    // from_chars takes no leading plus.
    if (digits.front() == '+') digits.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || !std::isfinite(value))
        throw ApiError("invalid number");
    return value;
}

std::optional<double> storedUnitCost(std::string_view key, const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        return parseReal(*text);
    } catch (const ApiError&) {
        // Read connections answer side by side; the warning is still given once.
        static std::mutex warnedMutex;
        static std::set<std::pair<std::string, std::string>> warned;
        std::lock_guard lock(warnedMutex);
        if (warned.emplace(std::string(key), *text).second) {
            std::cerr << "Warning: setting '" + std::string(key) +
                             "' is not a finite number; it is treated as no price\n"
                      << std::flush;
        }
        return std::nullopt;
    }
}

}  // namespace quillaby::api
