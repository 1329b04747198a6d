#include "meter/find.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quillaby::meter {

namespace {

constexpr int kMaxDisplayDigits = 12;

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

double wrapped(double x, double modulus) {
    const double r = std::fmod(x, modulus);
    return r < 0 ? r + modulus : r;
}

}  // namespace

std::optional<DisplayNumber> parseDisplay(std::string_view text) {
    text = trimmed(text);
    const auto point = text.find_first_of(".,");
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    const auto allDigits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.empty() || !allDigits(whole) || !allDigits(fraction) ||
        whole.size() + fraction.size() > static_cast<std::size_t>(kMaxDisplayDigits))
        return std::nullopt;
    // Twelve digits are exact in a double, and so is the value they spell once scaled.
    std::int64_t digits = 0;
    const std::string joined = std::string(whole) + std::string(fraction);
    std::from_chars(joined.data(), joined.data() + joined.size(), digits);
    DisplayNumber display;
    display.decimals = static_cast<int>(fraction.size());
    display.integerDigits = static_cast<int>(whole.size());
    display.value = static_cast<double>(digits) / std::pow(10.0, display.decimals);
    return display;
}

std::vector<MatchResult> rankByDisplay(const DisplayNumber& display,
                                       const std::vector<MatchInput>& meters,
                                       std::string_view waterUnit, std::size_t limit) {
    const double modulus = std::pow(10.0, display.integerDigits);
    // A display shows its last digit rounded down: the count lies in [value, value + step).
    const double step = std::pow(10.0, -display.decimals);
    struct Ranked {
        MatchResult result;
        std::optional<float> signal;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(meters.size());
    for (const MatchInput& m : meters) {
        const double scale = unitsOf(m.kind, waterUnit).scale;
        MatchResult r;
        r.ertId = m.ertId;
        r.reading = static_cast<double>(m.lastConsumption) * scale;
        const double use =
            std::max(m.ratePerHour.value_or(0.0), 0.0) * scale * std::max(m.hoursSinceLast, 0.0);
        r.expected = r.reading + use;
        // On a circle of the display's digits: the span from the reading to the expected value
        // against the display's interval.
        const double start = wrapped(r.reading, modulus);
        const double u = wrapped(display.value - start, modulus);
        if (use >= modulus || u <= use || u + step >= modulus) {
            r.difference = 0;
        } else {
            r.difference = std::min(u - use, modulus - (u + step));
            // What is left of scaling in binary fractions is no difference.
            if (r.difference < step * 1e-6) r.difference = 0;
        }
        ranked.push_back({r, m.signalDb});
    }
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.result.difference != b.result.difference)
            return a.result.difference < b.result.difference;
        const float sa = a.signal.value_or(-1000.0f);
        const float sb = b.signal.value_or(-1000.0f);
        if (sa != sb) return sa > sb;
        return a.result.ertId < b.result.ertId;
    });
    if (ranked.size() > limit) ranked.resize(limit);
    std::vector<MatchResult> results;
    results.reserve(ranked.size());
    for (const Ranked& r : ranked) results.push_back(r.result);
    return results;
}

std::optional<double> sendsPerHour(Protocol protocol) {
    switch (protocol) {
        case Protocol::scm:
            return 3600.0 / 30.0;  // about every 30 s, each time on a channel of its choosing
        case Protocol::r900:
            return 3600.0 / 14.0;  // about every 14 s, over 50 channels
        default:
            return std::nullopt;
    }
}

}  // namespace quillaby::meter
