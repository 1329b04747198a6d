#pragma once
// The hourly roll-up of readings: one row per meter and hour key with the largest and
// smallest consumption and the number of readings of that hour. The usage queries read whole
// hours from it and only the one partial hour at the start of a window from `readings`, so a
// year of readings costs thousands of rows instead of a million.
//
// Triggers on `readings` keep it current in the same statement as every insert, update or
// delete, whoever runs it, so rows written by other tools are counted as well. A reading
// whose time text is not in the stored form (its hour key differs from its first 13
// characters, or it has none) stays out of the roll-up; the queries read such rows from
// `readings` through a small partial index, which is empty when only this system writes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/server_database.h"
#include "db/sqlite.h"

namespace quillaby::db {

// Creates the roll-up with its triggers and index and fills it from the stored readings when
// any part of it is missing or differs from the current definition. Cheap when all is there.
void ensureHourlyRollup(Connection& db);

// One hour of a meter's readings inside a window: the hour key (none for a time text without
// one), the largest and smallest consumption and the number of readings.
struct HourRow {
    std::optional<std::string> hour;
    std::int64_t maxConsumption;
    std::int64_t minConsumption;
    std::int64_t samples;
};

// The per-hour rows of a meter's readings at or after `bound`: the partial first hour and
// readings in other time forms from `readings`, whole hours from the roll-up. Sorted by hour
// (no hour first), one row per hour. `statement` must be prepared from hourRowsSql().
const std::string& hourRowsSql();
std::vector<HourRow> hourRows(Statement& statement, std::int64_t meterId, const std::string& bound);

// The usage figures from the per-hour rows, as the grouped queries over `readings` give them.
UsageTotals totalsOf(const std::vector<HourRow>& rows);
std::vector<HourlyUsage> hourlyOf(const std::vector<HourRow>& rows);
std::vector<DailyUsage> dailyOf(const std::vector<HourRow>& rows);
std::vector<DailyRange> dailyRangesOf(const std::vector<HourRow>& rows);
// Ordered by weekday and hour of day.
std::vector<HeatmapCell> heatmapOf(const std::vector<HourRow>& rows);
// Largest usage first; equal usages by hour.
std::vector<PeakHour> peaksOf(const std::vector<HourRow>& rows, std::size_t limit);

}  // namespace quillaby::db
