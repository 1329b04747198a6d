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
#include <string>

#include "db/sqlite.h"

namespace quillaby::db {

// Creates the roll-up with its triggers and index and fills it from the stored readings when
// any part of it is missing or differs from the current definition. Cheap when all is there.
void ensureHourlyRollup(Connection& db);

// The usage queries over the roll-up. Parameters: ?1 meter id, ?2 the window bound as local
// time text; kPeakReadings also ?3, the number of rows.
namespace rollupSql {
extern const std::string kUsageTotals;     // delta (null without readings), samples
extern const std::string kHourlyUsage;     // hour, delta, samples; by hour
extern const std::string kDailyUsage;      // day, delta, samples; by day
extern const std::string kUsageHeatmap;    // dow, hr, avg_delta, samples; by dow, hr
extern const std::string kPeakReadings;    // hour, delta; by delta descending, then hour
extern const std::string kDailyReadings;   // day, max_consumption, min_consumption; by day
}  // namespace rollupSql

}  // namespace quillaby::db
