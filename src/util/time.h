#pragma once
// Local wall-clock time as the system stores and prints it, and the one clock every
// subsystem reads, so that tests can pin "now" to a fixed instant.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quillaby::util {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The current time, or the test clock when one is set.
TimePoint now();

// Replaces the clock until reset with an empty function. Not for production code.
void setClockForTesting(std::function<TimePoint()> clock);

// Broken-down local time of an instant, with microseconds.
// Days since 1970-01-01 of a proleptic Gregorian date, and the date of such a day number.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d);
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

struct LocalTime {
    int year, month, day, hour, minute, second, micros;
};
LocalTime toLocal(TimePoint tp);

// 2024-05-01T13:45:07.123456, or 2024-05-01T13:45:07.123 when the microseconds are zero.
std::string localTimeText(TimePoint tp);
std::string localTimeText(const LocalTime& t);
// 2024-05-01 13:45:07.123456: the console form of a reading's time.
std::string consoleTimeText(TimePoint tp);
// 2024-05-01: the local calendar day.
std::string dayText(TimePoint tp);
std::string dayText(const LocalTime& t);

// Lower bounds of the time windows, as local time texts comparable with the stored ones:
// now moved back by `hours` hours, or by `days` calendar days with the time of day unchanged.
// A negative count gives a bound in the future. Counts far beyond the years 0000-9999 are
// clamped to the ends of that range, so the text comparison keeps its meaning.
std::string hoursAgoText(std::int64_t hours);
std::string daysAgoText(std::int64_t days);
// The local date `days` calendar days before today, as a day text.
std::string daysAgoDayText(std::int64_t days);

// Calendar arithmetic for code that means dates, not durations: across a daylight-saving
// change a day is 23 or 25 hours long, so "N days before" is N dates earlier at the same
// clock time, never N times 24 hours.
// Days since 1970-01-01 of the date of `t` (time of day ignored).
std::int64_t dayNumber(const LocalTime& t);
// `t` moved by `days` dates (negative: earlier), the time of day unchanged.
LocalTime addDays(LocalTime t, std::int64_t days);
// The instant of a local date and time; a clock time that a daylight-saving change skips
// or repeats is resolved as mktime resolves it.
TimePoint fromLocal(const LocalTime& t);
// Midnight of the local date of `tp`.
TimePoint localMidnight(TimePoint tp);

// The local time zone's IANA name ("Europe/Berlin"), from TZ or else /etc/localtime's link
// into the zone database (/etc/timezone as a last resort); none when it has no name, such as
// a POSIX rule in TZ.
std::optional<std::string> localZoneName();
// The local time's offset from UTC at an instant, in seconds (east positive).
std::int64_t utcOffsetSeconds(TimePoint tp);

}  // namespace quillaby::util
