#pragma once
// The hourly usage roll-up: per meter and hour, the usage that the usage rule (meter/usage.h)
// gives that hour, the number of readings stored in it and their largest and smallest
// consumption. The dashboard reads a year from it as 8,760 rows instead of a million readings.
//
// Whoever writes `readings` (this server, or the sqlite3 shell while it is stopped), triggers
// note per meter the earliest time text that changed in `usage_pending`. The roll-up of that
// meter is rebuilt from just before that point before its figures are next read, and for all
// meters when the database opens. The server's own inserts therefore cost one small upsert;
// the work of spreading steps is done when someone looks.
//
// Retention (db/retention.h) makes a meter's hours before a point final (`usage_final`): their
// figures are never computed again, and the readings they came from may be gone. Deleting a
// reading older than the meter's `kept_from` notes nothing, because the figures from the
// final point on do not depend on it.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/server_database.h"
#include "db/sqlite.h"

namespace quillaby::db {

// Writes one console line.
using Say = std::function<void(const std::string&)>;

// Creates the roll-up (replacing one of an earlier layout, and saying so on `say`) and brings
// every meter's figures up to date.
void ensureUsageRollup(Connection& db, const StatementFor& statement, const Say& say);

// Brings the meter's figures up to date with the readings written since they were last.
void catchUpUsage(Connection& db, const StatementFor& statement, std::int64_t meterId);

// One hour of a window: `hour` is the hour's start (microseconds of the local clock).
struct UsageHour {
    std::int64_t hour;
    double usage;
    std::int64_t samples;
    std::int64_t maxConsumption;  // of the readings stored in the hour, when samples > 0
    std::int64_t minConsumption;
};

// The hours of a meter's window that hold usage or readings, oldest first, the first hour
// cut at the window's start; and the times of the meter's first and last readings.
struct UsageWindow {
    std::vector<UsageHour> hours;
    std::int64_t from = 0;
    std::optional<std::int64_t> firstReadingAt;
    std::optional<std::int64_t> lastReadingAt;
};
// The roll-up rows of the whole hours from an hour on, kept between the calls of one
// dashboard (which asks for the same year three times). Valid while the connection has
// changed nothing: every change of readings, whoever makes it, reaches the roll-up through
// this connection (catchUpUsage) before figures are read.
struct WholeHours {
    std::int64_t meterId = -1;
    std::int64_t fromHour = 0;
    std::int64_t changes = -1;
    std::int64_t dataVersion = -1;  // other connections' commits (PRAGMA data_version)
    std::vector<UsageHour> hours;
    std::optional<std::int64_t> firstReadingAt;
    std::optional<std::int64_t> lastReadingAt;
};
// `finalBefore` (an hour start; kNoFinalHours for none): the hours before it count as final
// now, whether or not retention has got to them yet, so that a window's figures are the same
// before and after their readings go. A window that starts inside a final hour has nothing of
// that hour but its place in the heat map: the part of a final hour cannot be told without its
// readings.
inline constexpr std::int64_t kNoFinalHours = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kMaxHour = std::numeric_limits<std::int64_t>::max();
UsageWindow usageWindow(Connection& db, const StatementFor& statement, std::int64_t meterId,
                        const std::string& bound, WholeHours& cache,
                        std::int64_t finalBefore = kNoFinalHours);

// What retention has recorded of a meter: the hours before `finalBefore` are final, readings
// older than `keptFrom` (a time text) are gone or do not count, and the times of the meter's
// first reading and of its last one that is gone.
struct FinalHours {
    std::int64_t finalBefore = kNoFinalHours;
    std::string keptFrom;
    std::optional<std::string> firstReading;
    std::optional<std::string> lastGoneReading;
    std::int64_t pruned = 0;  // readings deleted
};
std::optional<FinalHours> finalHoursOf(const StatementFor& statement, std::int64_t meterId);

// The oldest reading that the figures of the hours from `hour` (an hour start) on need: the
// one before the last counted reading at or before `hour` (that reading's judgement depends
// on it), or that reading itself when it is the meter's first. None when the meter has no
// reading at or after `hour`: then no earlier reading touches those hours.
std::optional<std::string> oldestNeededReading(const StatementFor& statement, std::int64_t meterId,
                                               std::int64_t hour);

// The roll-up rows of the whole hours from the hour of `from` up to the hour of `to` (local
// time texts), without reading the readings: for spans that start and end on hours.
UsageWindow usageHoursBetween(const StatementFor& statement, std::int64_t meterId,
                              const std::string& from, const std::string& to);

// A sum of hours' usages. Each hour holds parts of the counter's integer steps; when the
// parts add up to whole steps, the sum is that whole count, not the count less the rounding of
// its parts (250, not 249.99999999999997). A sum that differs from a whole count by more than
// rounding is left as it is: the window cuts a step.
double usageSum(double sum);

UsageTotals totalsOf(const UsageWindow& window);
std::vector<HourlyUsage> hourlyOf(const UsageWindow& window);
std::vector<DailyUsage> dailyOf(const UsageWindow& window);
std::vector<DailyRange> dailyRangesOf(const UsageWindow& window);
// The heat map and the peaks compare hours with hours: they take only the window's whole
// hours, leaving out the part of the hour that the window starts in and the hours from
// `endHour` (the hour under way) on.
// Ordered by weekday and hour of day.
std::vector<HeatmapCell> heatmapOf(const UsageWindow& window, std::int64_t endHour = kMaxHour);
// Largest usage first; equal usages by hour.
std::vector<PeakHour> peaksOf(const UsageWindow& window, std::size_t limit,
                              std::int64_t endHour = kMaxHour);

}  // namespace quillaby::db
