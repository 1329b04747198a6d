#include "plain_queries.h"

#include "util/time.h"

namespace quillaby::db::testing {

UsageTotals PlainQueries::usageTotals(std::int64_t meterId) {
    Statement st(_db,
                 "SELECT MAX(consumption) - MIN(consumption) AS delta, COUNT(*) AS samples FROM "
                 "readings WHERE meter_id=? AND timestamp >= ?");
    st.bindAll(meterId, util::hoursAgoText(24));
    UsageTotals totals{0, 0};
    if (st.step()) {
        totals.current = st.column("delta").optionalInt64().value_or(0);
        totals.currentSamples = st.column("samples").getInt64();
    }
    return totals;
}

std::vector<HourlyUsage> PlainQueries::hourlyUsage(std::int64_t meterId, std::int64_t hours) {
    Statement st(_db,
                 "SELECT strftime('%Y-%m-%dT%H:00:00', timestamp) AS hour, MAX(consumption) - "
                 "MIN(consumption) AS delta, COUNT(*) AS samples FROM readings WHERE meter_id=? "
                 "AND timestamp >= ? GROUP BY hour ORDER BY hour");
    st.bindAll(meterId, util::hoursAgoText(hours));
    std::vector<HourlyUsage> rows;
    while (st.step()) {
        rows.push_back({st.column("hour").getText(), st.column("delta").getInt64(),
                        st.column("samples").getInt64()});
    }
    return rows;
}

std::vector<DailyUsage> PlainQueries::dailyUsage(std::int64_t meterId, std::int64_t days) {
    Statement st(_db,
                 "SELECT date(timestamp) AS day, MAX(consumption) - MIN(consumption) AS delta, "
                 "COUNT(*) AS samples FROM readings WHERE meter_id=? AND timestamp >= ? GROUP BY "
                 "day ORDER BY day");
    st.bindAll(meterId, util::daysAgoText(days));
    std::vector<DailyUsage> rows;
    while (st.step()) {
        rows.push_back({st.column("day").getText(), st.column("delta").getInt64(),
                        st.column("samples").getInt64()});
    }
    return rows;
}

std::vector<HeatmapCell> PlainQueries::usageHeatmap(std::int64_t meterId, std::int64_t days) {
    Statement st(_db,
                 "SELECT dow, hr, AVG(delta) AS avg_delta, SUM(samples) AS samples FROM ("
                 "SELECT strftime('%w', timestamp) AS dow, strftime('%H', timestamp) AS hr, "
                 "date(timestamp) AS day, MAX(consumption) - MIN(consumption) AS delta, "
                 "COUNT(*) AS samples FROM readings WHERE meter_id=? AND timestamp >= ? "
                 "GROUP BY day, hr) GROUP BY dow, hr");
    st.bindAll(meterId, util::daysAgoText(days));
    std::vector<HeatmapCell> rows;
    while (st.step()) {
        rows.push_back({st.column("dow").getText(), st.column("hr").getText(),
                        st.column("avg_delta").getDouble(), st.column("samples").getInt64()});
    }
    return rows;
}

std::vector<PeakHour> PlainQueries::peakReadings(std::int64_t meterId, std::int64_t hours) {
    Statement st(_db,
                 "SELECT strftime('%Y-%m-%dT%H:00:00', timestamp) AS hour, MAX(consumption) - "
                 "MIN(consumption) AS delta FROM readings WHERE meter_id=? AND timestamp >= ? "
                 "GROUP BY hour ORDER BY delta DESC LIMIT ?");
    st.bindAll(meterId, util::hoursAgoText(hours), std::int64_t{5});
    std::vector<PeakHour> rows;
    while (st.step()) {
        rows.push_back({st.column("hour").getText(), st.column("delta").getInt64()});
    }
    return rows;
}

std::vector<DailyRange> PlainQueries::dailyReadings(std::int64_t meterId, std::int64_t days) {
    Statement st(_db,
                 "SELECT date(timestamp) AS day, MAX(consumption) AS max_consumption, "
                 "MIN(consumption) AS min_consumption FROM readings WHERE meter_id=? AND "
                 "timestamp >= ? GROUP BY day ORDER BY day");
    st.bindAll(meterId, util::daysAgoText(days));
    std::vector<DailyRange> rows;
    while (st.step()) {
        rows.push_back({st.column("day").getText(), st.column("max_consumption").getInt64(),
                        st.column("min_consumption").getInt64()});
    }
    return rows;
}

}  // namespace quillaby::db::testing
