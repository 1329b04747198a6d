/*
 * Converts between instants and local calendar time and formats them as fixed-width text. toLocal
 * and fromLocal go through localtime_r and mktime. Date arithmetic stays in plain day numbers, so
 * daylight-saving changes never move the clock time. The window helpers clamp to the years 0000 to
 * 9999 so their texts compare with stored ones, and now reads a test clock under a mutex when one
 * is set.
 */
#include "util/time.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

namespace quillaby::util {

// H. Hinnant's algorithms.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counting years from March makes February the last month, so its leap day never shifts the
    // other months; January and February count toward the previous year.
    y -= m <= 2;
    // This is floor division into 400-year eras of 146097 days each: for y = -1 the era is
    // (-1-399)/400 = -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of year counted from March 1: for m = 3, d = 1 the term is (0+2)/5 = 0, so doy is 0; for
    // m = 1 it is (1530+2)/5 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Traced for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 +
    // 135080 - 719468 gives 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February move back into the calendar year after the March-based one.
    y += m <= 2;
}

namespace {

std::mutex& clockMutex() {
    static std::mutex m;
    return m;
}
std::function<TimePoint()>& testClock() {
    static std::function<TimePoint()> clock;
    return clock;
}

const std::int64_t kMinDay = daysFromCivil(0, 1, 1);
const std::int64_t kMaxDay = daysFromCivil(9999, 12, 31);

LocalTime earliest() {
    return {0, 1, 1, 0, 0, 0, 0};
}
LocalTime latest() {
    return {9999, 12, 31, 23, 59, 59, 999999};
}

void put(std::string& out, long value, int width) {
    char buf[24];
    int n = 0;
    // width counts digits only, so put(s, 7, 2) appends "07" and put(s, -5, 4) appends "-0005".
    unsigned long v = static_cast<unsigned long>(value < 0 ? -value : value);
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 || n < width);
    if (value < 0) out.push_back('-');
    while (n > 0) out.push_back(buf[--n]);
}

std::string dateTimeText(const LocalTime& t, char separator) {
    std::string s;
    s.reserve(26);
    put(s, t.year, 4);
    s.push_back('-');
    put(s, t.month, 2);
    s.push_back('-');
    put(s, t.day, 2);
    s.push_back(separator);
    put(s, t.hour, 2);
    s.push_back(':');
    put(s, t.minute, 2);
    s.push_back(':');
    put(s, t.second, 2);
    s.push_back('.');
    // Milliseconds always get three digits. A micros value of 123456 gives ".123" and then "456",
    // while 123000 gives only ".123".
    put(s, t.micros / 1000, 3);
    if (t.micros % 1000 != 0) put(s, t.micros % 1000, 3);
    return s;
}

LocalTime moveBackDays(LocalTime t, std::int64_t days) {
    const std::int64_t today =
        daysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
    // The range is clamped before civilFromDays, so a count reaching past 0000-01-01 or 9999-12-31
    // yields the end of that range instead of a year with a sign or five digits.
    if (days > today - kMinDay) return earliest();
    if (days < today - kMaxDay) return latest();
    std::int64_t y;
    unsigned m, d;
    civilFromDays(today - days, y, m, d);
    t.year = static_cast<int>(y);
    t.month = static_cast<int>(m);
    t.day = static_cast<int>(d);
    return t;
}

}  // namespace

TimePoint now() {
    {
        std::lock_guard lock(clockMutex());
        if (testClock()) return testClock()();
    }
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

void setClockForTesting(std::function<TimePoint()> clock) {
    std::lock_guard lock(clockMutex());
    testClock() = std::move(clock);
}

LocalTime toLocal(TimePoint tp) {
    using namespace std::chrono;
    const auto us = tp.time_since_epoch().count();
    // Division truncates toward zero, so a negative remainder borrows one second: -1 microsecond
    // becomes second -1 with 999999 microseconds.
    std::int64_t secs = us / 1'000'000;
    std::int64_t micros = us % 1'000'000;
    if (micros < 0) {
        micros += 1'000'000;
        secs -= 1;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1,           tm.tm_mday, tm.tm_hour, tm.tm_min,
            tm.tm_sec,         static_cast<int>(micros)};
}

std::string localTimeText(const LocalTime& t) {
    return dateTimeText(t, 'T');
}
std::string localTimeText(TimePoint tp) {
    return localTimeText(toLocal(tp));
}
std::string consoleTimeText(TimePoint tp) {
    return dateTimeText(toLocal(tp), ' ');
}

std::string dayText(const LocalTime& t) {
    std::string s;
    s.reserve(10);
    put(s, t.year, 4);
    s.push_back('-');
    put(s, t.month, 2);
    s.push_back('-');
    put(s, t.day, 2);
    return s;
}
std::string dayText(TimePoint tp) {
    return dayText(toLocal(tp));
}

std::string hoursAgoText(std::int64_t hours) {
    // 10^8 hours is about 11,000 years: anything beyond lies outside 0000-9999 either way.
    constexpr std::int64_t kLimit = 100'000'000;
    if (hours > kLimit) return localTimeText(earliest());
    if (hours < -kLimit) return localTimeText(latest());
    const TimePoint bound = now() - std::chrono::hours(hours);
    const LocalTime t = toLocal(bound);
    // A count within the limit can still convert to a year outside 0000 to 9999, so the year is
    // checked again here.
    if (t.year < 0) return localTimeText(earliest());
    if (t.year > 9999) return localTimeText(latest());
    return localTimeText(t);
}

std::string daysAgoText(std::int64_t days) {
    return localTimeText(moveBackDays(toLocal(now()), days));
}

std::string daysAgoDayText(std::int64_t days) {
    return dayText(moveBackDays(toLocal(now()), days));
}

std::int64_t dayNumber(const LocalTime& t) {
    return daysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
}

LocalTime addDays(LocalTime t, std::int64_t days) {
    std::int64_t y;
    unsigned m, d;
    civilFromDays(dayNumber(t) + days, y, m, d);
    t.year = static_cast<int>(y);
    t.month = static_cast<int>(m);
    t.day = static_cast<int>(d);
    return t;
}

TimePoint fromLocal(const LocalTime& t) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // A value of -1 leaves it to mktime to decide whether daylight saving applies at that date.
    tm.tm_isdst = -1;
    const std::time_t secs = std::mktime(&tm);
    return TimePoint(std::chrono::seconds(secs)) + std::chrono::microseconds(t.micros);
}

TimePoint localMidnight(TimePoint tp) {
    LocalTime t = toLocal(tp);
    t.hour = t.minute = t.second = t.micros = 0;
    return fromLocal(t);
}

namespace {

// "Area/Location" (or "UTC"): letters, digits and the zone database's few signs, never a
// POSIX rule such as "CET-1CEST,M3.5.0".
bool looksLikeZoneName(const std::string& name) {
    // Empty names, names over 64 characters, absolute paths and any ".." are rejected before the
    // characters are checked.
    if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != name.npos)
        return false;
    for (char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '_' || c == '-' || c == '+';
        if (!plain) return false;
    }
    // A rule names an offset after letters ("EST5EDT"); a zone name has none, save the
    // Etc/GMT+N family and names with a slash.
    const bool digits = name.find_first_of("0123456789") != name.npos;
    // For example, "EST5EDT" has digits and no slash, so it is refused, while "Etc/GMT+5" passes
    // because it has a slash.
    return !digits || name.find('/') != name.npos;
}

std::optional<std::string> zoneOfPath(const std::string& path) {
    constexpr std::string_view marker = "zoneinfo/";
    const auto at = path.find(marker);
    if (at == std::string::npos) return std::nullopt;
    // Everything after the first "zoneinfo/" is the candidate: "/usr/share/zoneinfo/Europe/Berlin"
    // gives "Europe/Berlin".
    std::string name = path.substr(at + marker.size());
    // Debian's posix/ and right/ trees hold the same zones under a prefix.
    for (std::string_view prefix : {"posix/", "right/"}) {
        if (name.starts_with(prefix)) name = name.substr(prefix.size());
    }
    if (!looksLikeZoneName(name)) return std::nullopt;
    return name;
}

}  // namespace

std::optional<std::string> localZoneName() {
    // When TZ is set it decides alone: a path is judged by its zoneinfo part, a name by its form,
    // and anything else gives none without looking at /etc.
    if (const char* tz = std::getenv("TZ")) {
        std::string name = tz;
        if (name.starts_with(':')) name.erase(0, 1);
        if (name.empty()) return "UTC";  // an empty TZ is UTC to the C library
        if (name.starts_with('/')) return zoneOfPath(name);
        if (looksLikeZoneName(name)) return name;
        return std::nullopt;
    }
    std::error_code error;
    // When /etc/localtime is a symbolic link, its target names the zone; otherwise read_symlink
    // fails and /etc/timezone is tried.
    const auto target = std::filesystem::read_symlink("/etc/localtime", error);
    if (!error) {
        if (auto name = zoneOfPath(target.string())) return name;
    }
    std::ifstream file("/etc/timezone");
    std::string name;
    if (file && std::getline(file, name) && looksLikeZoneName(name)) return name;
    if (!std::filesystem::exists("/etc/localtime", error)) return "UTC";  // the C library's default
    return std::nullopt;
}

std::int64_t utcOffsetSeconds(TimePoint tp) {
    const std::time_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
    std::tm local{};
    // A failed conversion reports an offset of 0; otherwise tm_gmtoff gives seconds east of UTC,
    // such as 3600 for UTC+1.
    if (!::localtime_r(&seconds, &local)) return 0;
    return local.tm_gmtoff;
}

}  // namespace quillaby::util
