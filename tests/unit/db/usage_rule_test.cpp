// The usage rule on small series with exact figures per hour and per day, read through the
// server's queries (so through the roll-up), and its sums over random series.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "db_test_support.h"
#include "meter/usage.h"

namespace quillaby::db {
namespace {

using testing::at;
using testing::FixedClock;

struct Reading {
    int day;  // of May 2024
    int hour;
    int minute;
    std::int64_t value;
};

struct SeriesCase {
    const char* name;
    const char* protocol;
    std::vector<Reading> readings;
    std::vector<HourlyUsage> hourly;  // over the last 48 hours
    std::vector<DailyUsage> daily;    // over the last 2 days
};

// "Now" is Wednesday 2024-05-15 12:30; the series lie on the day before.
const util::TimePoint kNow = at(2024, 5, 15, 12, 30);

std::int64_t storeSeries(ServerDatabase& db, const char* protocol,
                         const std::vector<Reading>& readings, std::int64_t ertId = 1) {
    for (const Reading& r : readings) {
        db.insertReading(ertId, 7, protocol, r.value, std::nullopt,
                         at(2024, 5, static_cast<unsigned>(r.day), r.hour, r.minute));
    }
    return *db.getMeterIdByErtId(ertId);
}

const std::vector<SeriesCase>& seriesCases() {
    static const std::vector<SeriesCase> cases{
        {"dense, on hour boundaries",
         "SCM",
         {{14, 10, 0, 100}, {14, 11, 0, 160}, {14, 12, 0, 190}, {14, 12, 30, 200}},
         {{"2024-05-14T10:00:00", 60, 1},
          {"2024-05-14T11:00:00", 30, 1},
          {"2024-05-14T12:00:00", 10, 2}},
         {{"2024-05-14", 100, 4}}},
        {"24-bit wrap",
         "SCM",
         {{14, 10, 0, 16'777'200}, {14, 10, 30, 10}, {14, 11, 0, 20}},
         {{"2024-05-14T10:00:00", 36, 2}, {"2024-05-14T11:00:00", 0, 1}},
         {{"2024-05-14", 36, 3}}},
        // The same fall on a 32-bit counter is a reset, not a wrap.
        {"24-bit fall on a 32-bit counter",
         "SCM+",
         {{14, 10, 0, 16'777'200}, {14, 10, 30, 10}, {14, 11, 0, 20}},
         {{"2024-05-14T10:00:00", 10, 2}, {"2024-05-14T11:00:00", 0, 1}},
         {{"2024-05-14", 10, 3}}},
        {"32-bit wrap",
         "SCM+",
         {{14, 10, 0, 4'294'967'290}, {14, 11, 0, 4}},
         {{"2024-05-14T10:00:00", 10, 1}, {"2024-05-14T11:00:00", 0, 1}},
         {{"2024-05-14", 10, 2}}},
        {"reset",
         "SCM",
         {{14, 10, 0, 5000}, {14, 10, 30, 5060}, {14, 11, 0, 20}, {14, 11, 30, 50}},
         {{"2024-05-14T10:00:00", 60, 2}, {"2024-05-14T11:00:00", 30, 2}},
         {{"2024-05-14", 90, 4}}},
        {"glitch up",
         "SCM",
         {{14, 10, 0, 100}, {14, 10, 20, 9'000'000}, {14, 10, 40, 120}, {14, 11, 0, 130}},
         {{"2024-05-14T10:00:00", 30, 3}, {"2024-05-14T11:00:00", 0, 1}},
         {{"2024-05-14", 30, 4}}},
        {"glitch down",
         "SCM",
         {{14, 10, 0, 100}, {14, 10, 20, 50}, {14, 10, 40, 120}, {14, 11, 0, 130}},
         {{"2024-05-14T10:00:00", 30, 3}, {"2024-05-14T11:00:00", 0, 1}},
         {{"2024-05-14", 30, 4}}},
        // Two equal wrong values in a row agree with their neighbours: no glitch, and the way
        // back down is a wrap.
        {"two glitches in a row",
         "SCM",
         {{14, 10, 0, 100},
          {14, 10, 20, 9'000'000},
          {14, 10, 40, 9'000'000},
          {14, 11, 0, 130},
          {14, 11, 20, 140}},
         {{"2024-05-14T10:00:00", 8'999'900 + 7'777'346, 3}, {"2024-05-14T11:00:00", 10, 2}},
         {{"2024-05-14", 8'999'900 + 7'777'346 + 10, 5}}},
        // 500 over five hours: 100 an hour, the gap's hours without readings.
        {"five-hour gap",
         "SCM",
         {{14, 10, 0, 100}, {14, 10, 30, 110}, {14, 15, 30, 610}, {14, 16, 0, 620}},
         {{"2024-05-14T10:00:00", 60, 2},
          {"2024-05-14T11:00:00", 100, 0},
          {"2024-05-14T12:00:00", 100, 0},
          {"2024-05-14T13:00:00", 100, 0},
          {"2024-05-14T14:00:00", 100, 0},
          {"2024-05-14T15:00:00", 60, 1},
          {"2024-05-14T16:00:00", 0, 1}},
         {{"2024-05-14", 520, 4}}},
        {"across midnight",
         "SCM",
         {{13, 23, 30, 0}, {14, 0, 30, 60}},
         {{"2024-05-13T23:00:00", 30, 1}, {"2024-05-14T00:00:00", 30, 1}},
         {{"2024-05-13", 30, 1}, {"2024-05-14", 30, 1}}},
        {"single reading",
         "SCM",
         {{14, 10, 0, 100}},
         {{"2024-05-14T10:00:00", 0, 1}},
         {{"2024-05-14", 0, 1}}},
        // The newest reading would be a glitch, but nothing comes after it yet: it counts.
        {"newest not yet judged",
         "SCM",
         {{14, 10, 0, 100}, {14, 10, 30, 110}, {14, 11, 0, 9'000'000}},
         {{"2024-05-14T10:00:00", 8'999'900, 2}, {"2024-05-14T11:00:00", 0, 1}},
         {{"2024-05-14", 8'999'900, 3}}},
    };
    return cases;
}

TEST(UsageRule, SeriesGiveExactHourlyAndDailyFigures) {
    for (const SeriesCase& tc : seriesCases()) {
        SCOPED_TRACE(tc.name);
        FixedClock clock(kNow);
        ServerDatabase db(":memory:");
        db.open();
        const std::int64_t meter = storeSeries(db, tc.protocol, tc.readings);
        EXPECT_EQ(db.hourlyUsage(meter, 48), tc.hourly);
        EXPECT_EQ(db.dailyUsage(meter, 2), tc.daily);
    }
}

// The reading that could not be judged is judged when the next one arrives, and the figures
// already read (and rolled up) are corrected.
TEST(UsageRule, TheNewestReadingIsJudgedWhenTheNextArrives) {
    FixedClock clock(kNow);
    ServerDatabase db(":memory:");
    db.open();
    const std::int64_t meter =
        storeSeries(db, "SCM", {{14, 10, 0, 100}, {14, 10, 30, 110}, {14, 11, 0, 9'000'000}});
    ASSERT_EQ(db.dailyUsage(meter, 2), (std::vector<DailyUsage>{{"2024-05-14", 8'999'900, 3}}));
    storeSeries(db, "SCM", {{14, 11, 30, 130}});
    // 110 to 130 over 10:30 to 11:30: 10 in each hour.
    EXPECT_EQ(
        db.hourlyUsage(meter, 48),
        (std::vector<HourlyUsage>{{"2024-05-14T10:00:00", 20, 2}, {"2024-05-14T11:00:00", 10, 2}}));
    EXPECT_EQ(db.dailyUsage(meter, 2), (std::vector<DailyUsage>{{"2024-05-14", 30, 4}}));
    EXPECT_EQ(db.peakReadings(meter, 48),
              (std::vector<PeakHour>{{"2024-05-14T10:00:00", 20}, {"2024-05-14T11:00:00", 10}}));
    clock.set(at(2024, 5, 15, 10, 0));  // the last 24 hours start with the first reading
    EXPECT_EQ(db.usageTotals(meter), (UsageTotals{30, 4}));
    clock.set(at(2024, 5, 15, 10, 45));  // and now a quarter into the second step
    EXPECT_EQ(db.usageTotals(meter), (UsageTotals{15, 2}));
}

// Hours inside a gap count in the heat map and the peaks; the heat map averages every hour
// between the first and the last reading, also those without usage.
TEST(UsageRule, GapHoursCountInTheHeatMapAndThePeaks) {
    FixedClock clock(kNow);
    ServerDatabase db(":memory:");
    db.open();
    // Tuesday 14th: 600 over 10:00 to 16:00; Wednesday 15th 10:00: one more reading, same value.
    const std::int64_t meter =
        storeSeries(db, "SCM", {{14, 10, 0, 100}, {14, 16, 0, 700}, {15, 10, 0, 700}});
    const auto peaks = db.peakReadings(meter, 48);
    ASSERT_EQ(peaks.size(), 5u);
    for (const PeakHour& p : peaks) EXPECT_EQ(p.delta, 100) << p.hour;
    EXPECT_EQ(peaks.front().hour, "2024-05-14T10:00:00");
    std::map<std::pair<std::string, std::string>, HeatmapCell> cells;
    for (const HeatmapCell& c : db.usageHeatmap(meter, 2)) cells[{c.dow, c.hr}] = c;
    // Tuesday 10:00 to Wednesday 10:00: 25 hours, one cell each.
    EXPECT_EQ(cells.size(), 25u);
    EXPECT_EQ((cells[{"2", "12"}]), (HeatmapCell{"2", "12", 100.0, 0}));
    EXPECT_EQ((cells[{"2", "10"}]), (HeatmapCell{"2", "10", 100.0, 1}));
    EXPECT_EQ((cells[{"2", "16"}]), (HeatmapCell{"2", "16", 0.0, 1}));
    EXPECT_EQ((cells[{"3", "10"}]), (HeatmapCell{"3", "10", 0.0, 1}));
    EXPECT_EQ((cells[{"3", "03"}]), (HeatmapCell{"3", "03", 0.0, 0}));
    EXPECT_EQ(cells.count({"3", "11"}), 0u);  // after the last reading
}

// Random series, some with wraps, resets and wild values: every whole day is the sum of its
// hours; without them, the usage of a window holding all readings is the counter's increase.
TEST(UsageRule, HoursAddUpToDaysAndDaysToTheIncrease) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const bool clean = seed % 2 == 0;
        std::mt19937_64 rng(seed);
        std::uniform_int_distribution<int> gapSeconds(20, seed % 3 == 0 ? 6 * 3600 : 900);
        std::uniform_int_distribution<std::int64_t> use(0, 50);
        std::uniform_int_distribution<int> rare(0, 199);
        const util::TimePoint start = at(2024, 5, 1, 0, 7);
        FixedClock clock(start);
        ServerDatabase db(":memory:");
        db.open();
        std::int64_t counter = 16'777'216 - 20'000 + static_cast<std::int64_t>(seed) * 1000;
        std::optional<std::int64_t> firstStored;
        util::TimePoint t = start;
        while (t < at(2024, 5, 14, 0, 0)) {
            counter += use(rng);
            if (!firstStored) firstStored = counter;
            std::int64_t stored = counter;
            if (!clean) {
                stored %= 16'777'216;  // the 24-bit counter wraps
                if (rare(rng) == 0) stored = (stored * 7919) % 16'777'216;  // a wild value
                if (rare(rng) == 1) counter = stored = 5;                   // a reset
            }
            db.insertReading(1, 7, clean ? "SCM+" : "SCM", stored, std::nullopt, t);
            t += std::chrono::seconds(gapSeconds(rng));
        }
        const std::int64_t increase = counter - *firstStored;
        clock.set(at(2024, 5, 15, 0, 0));
        const std::int64_t meter = *db.getMeterIdByErtId(1);
        std::map<std::string, double> dayFromHours;
        std::int64_t hourSamples = 0;
        for (const HourlyUsage& h : db.hourlyUsage(meter, 24 * 20)) {
            dayFromHours[h.hour.substr(0, 10)] += h.delta;
            hourSamples += h.samples;
        }
        double total = 0;
        std::int64_t daySamples = 0;
        const auto daily = db.dailyUsage(meter, 20);
        ASSERT_FALSE(daily.empty());
        for (const DailyUsage& d : daily) {
            EXPECT_NEAR(d.delta, dayFromHours[d.day], 1e-6 * std::max(1.0, d.delta)) << d.day;
            total += d.delta;
            daySamples += d.samples;
        }
        EXPECT_EQ(daySamples, hourSamples);
        if (clean) {
            EXPECT_NEAR(total, static_cast<double>(increase), 1e-6 * static_cast<double>(increase));
        }
    }
}

}  // namespace
}  // namespace quillaby::db
