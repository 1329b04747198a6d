#pragma once
// The usage figures computed the plain way: every reading of the meter read, judged and
// spread over time from scratch for each question, without the roll-up. The reference that
// the roll-up answers must equal, in the tests and in the benchmark.
#include <cstdint>
#include <string>
#include <vector>

#include "db/server_database.h"

namespace quillaby::db::testing {

class PlainQueries {
  public:
    explicit PlainQueries(Connection& db) : _db(db) {}

    UsageTotals usageTotals(std::int64_t meterId);
    std::vector<HourlyUsage> hourlyUsage(std::int64_t meterId, std::int64_t hours);
    std::vector<DailyUsage> dailyUsage(std::int64_t meterId, std::int64_t days);
    // Ordered by weekday and hour of day.
    std::vector<HeatmapCell> usageHeatmap(std::int64_t meterId, std::int64_t days);
    // Largest usage first, equal usages by hour.
    std::vector<PeakHour> peakReadings(std::int64_t meterId, std::int64_t hours);
    std::vector<DailyRange> dailyReadings(std::int64_t meterId, std::int64_t days);

  private:
    struct Hour {
        std::int64_t start;
        double usage = 0;
        std::int64_t samples = 0;
        std::int64_t maxConsumption = 0;
        std::int64_t minConsumption = 0;
    };
    struct Figures {
        std::vector<Hour> hours;  // with usage or readings, oldest first
        std::int64_t from = 0;
        std::int64_t firstHour = 0;
        std::int64_t lastHour = -1;
        bool any = false;
    };
    Figures _figures(std::int64_t meterId, const std::string& bound);

    Connection& _db;
};

}  // namespace quillaby::db::testing
