#pragma once
// The alert rules as pure functions over a meter's hourly usage and its reading times, so
// that each can be checked against a table of series; and which meters are the household's.
//
// Times are microseconds of the local clock, as the usage rule counts them (meter/usage.h).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/kinds.h"
#include "db/household.h"
#include "db/server_database.h"

namespace quillaby::alerts {

// The household's meters are the ones the owner has claimed (db/household.h); the neighbours'
// meters that come and go raise no alerts.
using db::isHouseholdMeter;

// One hour of usage: `hour` is its start; hours without usage and without readings may be
// absent from a series.
struct HourFigure {
    std::int64_t hour;
    double usage;
    std::int64_t samples;  // readings stored in the hour
};

inline constexpr int kLeakHours = 24;
inline constexpr int kHistoryDays = 28;
inline constexpr int kMinHistoryDays = 14;
inline constexpr double kHighUsageFactor = 3.0;
inline constexpr std::int64_t kMinTimesHeard = 24;

// Usage above zero in each of the 24 whole hours before `end` (an hour start).
bool leakHolds(const std::vector<HourFigure>& hours, std::int64_t end);

struct HighUsage {
    double lastDay = 0;        // usage of the 24 hours before `end`
    double median = 0;         // of the daily usage of the days with readings before them
    int daysWithReadings = 0;  // of the 28 days of 24 hours before them
    bool holds = false;
};
// The last 24 hours before `end` against the 28 days of 24 hours before them.
HighUsage highUsage(const std::vector<HourFigure>& hours, std::int64_t end);

// Heard at least 24 times and not for `silentFor` (microseconds) while the radio was listening
// (from `listeningSince`): a meter is not silent for the hours the server was not running.
bool silentHolds(std::int64_t timesHeard, std::optional<std::int64_t> lastHeard,
                 std::int64_t listeningSince, std::int64_t now, std::int64_t silentFor);

// The whole hours the usage rules look at end at the hour of the meter's last reading, or at
// the current hour when that is earlier: an hour after the last reading is unknown, not zero.
std::int64_t rulesEnd(std::optional<std::int64_t> lastHeard, std::int64_t now);

}  // namespace quillaby::alerts
