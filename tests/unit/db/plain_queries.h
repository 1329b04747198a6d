#pragma once
// The usage queries written straight over `readings`, without the hourly roll-up: the
// reference that the roll-up answers must equal, in the tests and in the benchmark.
#include <cstdint>
#include <vector>

#include "db/server_database.h"

namespace quillaby::db::testing {

class PlainQueries {
  public:
    explicit PlainQueries(Connection& db) : _db(db) {}

    UsageTotals usageTotals(std::int64_t meterId);
    std::vector<HourlyUsage> hourlyUsage(std::int64_t meterId, std::int64_t hours);
    std::vector<DailyUsage> dailyUsage(std::int64_t meterId, std::int64_t days);
    // Rows in the order SQLite produces them: compare as sets.
    std::vector<HeatmapCell> usageHeatmap(std::int64_t meterId, std::int64_t days);
    // Hours of equal usage come in no defined order.
    std::vector<PeakHour> peakReadings(std::int64_t meterId, std::int64_t hours);
    std::vector<DailyRange> dailyReadings(std::int64_t meterId, std::int64_t days);

  private:
    Connection& _db;
};

}  // namespace quillaby::db::testing
