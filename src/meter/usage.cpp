/*
 * Converts between local-clock microseconds and date-time text, and turns a meter's counter
 * readings into usage per clock hour. step reads the rise between two counter values and allows
 * for one wrap of a counter with the given number of bits. judge uses step to mark readings that
 * disagree with both neighbours, and spread then divides each step between consecutive counted
 * readings over the hours it spans, in proportion to time, reading the judgements that judge made
 * for the same points.
 */
#include "meter/usage.h"

#include <algorithm>
#include <cctype>

#include "util/time.h"

namespace quillaby::meter::usage {
namespace {

constexpr std::int64_t kDay = 24 * kHour;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

bool readDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

void put(std::string& out, std::int64_t value, int width) {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width)
        out.append(static_cast<std::size_t>(width) - digits.size(), '0');
    out += digits;
}

std::string dateText(std::int64_t at) {
    std::int64_t y;
    unsigned m, d;
    util::civilFromDays(floorDiv(at, kDay), y, m, d);
    std::string s;
    // 19 bytes fit YYYY-MM-DDTHH:MM:SS, the text that timeText builds on this date.
    s.reserve(19);
    put(s, y, 4);
    s.push_back('-');
    put(s, m, 2);
    s.push_back('-');
    put(s, d, 2);
    return s;
}

}  // namespace

// Takes YYYY-MM-DDTHH:MM, then an optional :SS and an optional fraction of at least one digit, and
// nothing after. Fraction digits are worth 100000 µs, then a tenth of that each, so .25 gives
// 250000 and any digit past the sixth adds 0.
std::optional<std::int64_t> parseTime(std::string_view text) {
    int year, month, day, hour, minute, second = 0;
    if (text.size() < 16) return std::nullopt;
    if (!readDigits(text, 0, 4, year) || text[4] != '-' || !readDigits(text, 5, 2, month) ||
        text[7] != '-' || !readDigits(text, 8, 2, day) || text[10] != 'T' ||
        !readDigits(text, 11, 2, hour) || text[13] != ':' || !readDigits(text, 14, 2, minute)) {
        return std::nullopt;
    }
    std::int64_t micros = 0;
    std::size_t at = 16;
    if (at < text.size()) {
        if (text[at] != ':' || !readDigits(text, at + 1, 2, second)) return std::nullopt;
        at += 3;
        if (at < text.size()) {
            if (text[at] != '.' || at + 1 == text.size()) return std::nullopt;
            std::int64_t scale = 100'000;
            for (++at; at < text.size(); ++at) {
                if (!std::isdigit(static_cast<unsigned char>(text[at]))) return std::nullopt;
                micros += (text[at] - '0') * scale;
                scale /= 10;
            }
        }
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    const std::int64_t days =
        util::daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return ((days * 24 + hour) * 60 + minute) * 60'000'000 + second * std::int64_t{1'000'000} +
           micros;
}

std::int64_t hourStart(std::int64_t at) {
    return floorDiv(at, kHour) * kHour;
}

std::string dayKey(std::int64_t at) {
    return dateText(at);
}

std::string timeText(std::int64_t at) {
    std::string s = dateText(at);
    // Floor division keeps the time of day non-negative for times before 1970.
    const std::int64_t inDay = at - floorDiv(at, kDay) * kDay;
    const std::int64_t seconds = inDay / 1'000'000;
    s.push_back('T');
    put(s, seconds / 3600, 2);
    s.push_back(':');
    put(s, seconds / 60 % 60, 2);
    s.push_back(':');
    put(s, seconds % 60, 2);
    return s;
}

std::string hourKey(std::int64_t at) {
    return timeText(hourStart(at));
}

int weekday(std::int64_t at) {
    // The double modulo keeps negative day numbers within 0 to 6, where 0 is Sunday.
    return static_cast<int>(((floorDiv(at, kDay) + 4) % 7 + 7) % 7);  // 1970-01-01: Thursday
}

int hourOfDay(std::int64_t at) {
    return static_cast<int>((at - floorDiv(at, kDay) * kDay) / kHour);
}

// A fall of more than half the counter's range counts as one wrap: with 8 bits, 250 to 3 gives
// -247 + 256 = 9. A smaller fall, such as 100 to 90, is not a step and gives none.
std::optional<std::int64_t> step(std::int64_t from, std::int64_t to, int bits) {
    const std::int64_t difference = to - from;
    if (difference >= 0) return difference;
    const std::int64_t range = std::int64_t{1} << bits;
    if (-difference > range / 2) return difference + range;
    return std::nullopt;
}

// Only inner readings are judged; the ends stay unknown unless they begin or end the meter's
// history. A reading is ignored when its steps from and to its neighbours do not add up to the
// neighbours' own step, with a backward step counted as 0. With 8 bits, 100, 5, 102 gives 0 + 97
// against 2, so 5 is ignored.
std::vector<Judgement> judge(const std::vector<Point>& points, int bits, bool startsHistory,
                             bool endsHistory) {
    std::vector<Judgement> out(points.size(), Judgement::counted);
    if (points.empty()) return out;
    if (!startsHistory) out.front() = Judgement::unknown;
    if (!endsHistory) out.back() = Judgement::unknown;
    for (std::size_t i = 1; i + 1 < points.size(); ++i) {
        const std::int64_t p = points[i - 1].value;
        const std::int64_t x = points[i].value;
        const std::int64_t n = points[i + 1].value;
        const auto whole = step(p, n, bits);
        if (!whole) continue;  // the neighbours do not agree: nothing to judge by
        if (step(p, x, bits).value_or(0) + step(x, n, bits).value_or(0) != *whole)
            out[i] = Judgement::ignored;
    }
    return out;
}

bool spread(const std::vector<Point>& points, const std::vector<Judgement>& judgements, int bits,
            std::int64_t from, std::int64_t to,
            const std::function<void(std::int64_t, double)>& add) {
    if (from >= to) return true;
    std::vector<std::size_t> counted;
    counted.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (judgements[i] == Judgement::counted) counted.push_back(i);
    }
    // An unknown first or last judgement means the points do not begin or end the history; then
    // the counted readings must reach the window's edges, or spread returns false before adding
    // anything.
    const bool startsHistory = points.empty() || judgements.front() != Judgement::unknown;
    const bool endsHistory = points.empty() || judgements.back() != Judgement::unknown;
    if (!startsHistory && (counted.empty() || points[counted.front()].at > from)) return false;
    if (!endsHistory && (counted.empty() || points[counted.back()].at < to)) return false;
    for (std::size_t k = 1; k < counted.size(); ++k) {
        const Point& a = points[counted[k - 1]];
        const Point& b = points[counted[k]];
        // Pairs wholly outside the window are skipped. A pair that straddles an edge keeps only
        // the part inside the window, and the rest is dropped rather than moved.
        if (b.at < from || a.at >= to) continue;
        const auto amount = step(a.value, b.value, bits);
        if (!amount || *amount == 0) continue;
        const std::int64_t duration = b.at - a.at;
        if (duration <= 0) {
            // Two readings of the same instant: the step belongs to that instant's hour.
            if (a.at >= from) add(hourStart(a.at), static_cast<double>(*amount));
            continue;
        }
        const std::int64_t begin = std::max(a.at, from);
        const std::int64_t end = std::min(b.at, to);
        // Each hour gets the share of the step that matches its overlap with the pair's duration:
        // 6 units from 10:30 to 12:00 give 2 to the 10:00 hour and 4 to the 11:00 hour.
        for (std::int64_t h = hourStart(begin); h < end; h += kHour) {
            const std::int64_t overlap = std::min(h + kHour, end) - std::max(h, begin);
            if (overlap <= 0) continue;
            add(h, static_cast<double>(*amount) * static_cast<double>(overlap) /
                       static_cast<double>(duration));
        }
    }
    return true;
}

}  // namespace quillaby::meter::usage
