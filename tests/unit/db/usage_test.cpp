// Usage statistics and weather reads on small fixtures with known answers. Each answer is
// checked on the server's queries and on the plain reference computation, so the reference
// used by the randomised comparisons is itself pinned down. Steps are spread over the time
// between their readings, so a window takes the part of a step that falls inside it.
#include <gtest/gtest.h>

#include <map>

#include "db_test_support.h"
#include "plain_queries.h"

namespace quillaby::db {
namespace {

using testing::at;
using testing::FixedClock;
using testing::PlainQueries;
using testing::sorted;

// "Now" is Wednesday 2024-05-15 12:30 local time in every test here.
class UsageTest : public ::testing::Test {
  protected:
    void SetUp() override { db.open(); }

    struct Reading {
        util::TimePoint t;
        std::int64_t consumption;
    };
    // Stores the readings of one meter and returns its meter id; the clock ends at "now".
    std::int64_t store(std::int64_t ertId, std::initializer_list<Reading> readings) {
        for (const Reading& r : readings) testing::insertAt(db, clock, r.t, ertId, r.consumption);
        clock.set(kNow);
        return *db.getMeterIdByErtId(ertId);
    }

    const util::TimePoint kNow = at(2024, 5, 15, 12, 30);
    FixedClock clock{kNow};
    ServerDatabase db{":memory:"};
    PlainQueries plain() { return PlainQueries(db.connection()); }
};

TEST_F(UsageTest, TotalsOverTheLast24Hours) {
    using std::chrono::hours;
    const std::int64_t busy = store(
        1, {{kNow - hours(25), 50}, {kNow - hours(23), 100}, {kNow - hours(1), 130}, {kNow, 160}});
    const std::int64_t single = store(2, {{kNow - hours(2), 7}});
    const std::int64_t stale = store(3, {{kNow - hours(30), 7}, {kNow - hours(26), 9}});
    const struct {
        std::int64_t meterId;
        UsageTotals expected;
    } cases[] = {
        {busy, {85, 3}},   // half of the 25 h to 23 h step, then 30 and 30
        {single, {0, 1}},  // one reading: no usage
        {stale, {0, 0}},
        {999, {0, 0}},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(db.usageTotals(tc.meterId), tc.expected) << "meter " << tc.meterId;
        EXPECT_EQ(plain().usageTotals(tc.meterId), tc.expected) << "meter " << tc.meterId;
    }
}

TEST_F(UsageTest, HourlyUsageIncludingThePartialFirstHour) {
    const std::int64_t meter = store(1, {{at(2024, 5, 15, 10, 0), 100},
                                         {at(2024, 5, 15, 10, 30), 104},
                                         {at(2024, 5, 15, 11, 30), 110},
                                         {at(2024, 5, 15, 12, 0), 111},
                                         {at(2024, 5, 15, 12, 10), 115},
                                         {at(2024, 5, 15, 12, 20), 120}});
    const struct {
        std::int64_t hours;
        std::vector<HourlyUsage> expected;
    } cases[] = {
        // 10:30 to 11:30 gives 3 to each hour.
        {3,
         {{"2024-05-15T10:00:00", 7, 2},
          {"2024-05-15T11:00:00", 4, 1},
          {"2024-05-15T12:00:00", 9, 3}}},
        // The window starts at 10:30, inside the first hour: only its second half counts.
        {2,
         {{"2024-05-15T10:00:00", 3, 1},
          {"2024-05-15T11:00:00", 4, 1},
          {"2024-05-15T12:00:00", 9, 3}}},
        {1, {{"2024-05-15T11:00:00", 1, 1}, {"2024-05-15T12:00:00", 9, 3}}},
        {0, {}},
        {-5, {}},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(db.hourlyUsage(meter, tc.hours), tc.expected) << "hours " << tc.hours;
        EXPECT_EQ(plain().hourlyUsage(meter, tc.hours), tc.expected) << "hours " << tc.hours;
    }
}

TEST_F(UsageTest, DailyUsageTouchesOneOrTwoCalendarDays) {
    const std::int64_t meter = store(1, {{at(2024, 5, 14, 12, 0), 150},
                                         {at(2024, 5, 14, 13, 0), 200},
                                         {at(2024, 5, 14, 20, 0), 230},
                                         {at(2024, 5, 15, 1, 0), 240},
                                         {at(2024, 5, 15, 12, 0), 260}});
    const struct {
        std::int64_t days;
        std::vector<DailyUsage> expected;
    } cases[] = {
        // From 14th 12:30: half of 50, 30, and 8 of the 10 spread over 20:00 to 01:00.
        {1, {{"2024-05-14", 63, 2}, {"2024-05-15", 22, 2}}},
        {2, {{"2024-05-14", 88, 3}, {"2024-05-15", 22, 2}}},
        {0, {}},
        {-1, {}},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(db.dailyUsage(meter, tc.days), tc.expected) << "days " << tc.days;
        EXPECT_EQ(plain().dailyUsage(meter, tc.days), tc.expected) << "days " << tc.days;
    }
    // A window from 23:00 holds the last hour of the day before: a part of a step, no reading.
    clock.set(at(2024, 5, 15, 23, 0));
    EXPECT_EQ(db.dailyUsage(meter, 1),
              (std::vector<DailyUsage>{{"2024-05-14", 2, 0}, {"2024-05-15", 22, 2}}));
}

TEST_F(UsageTest, HeatmapAveragesEqualWeekdaysAndHours) {
    // Two Wednesdays with use from 09:00 to 09:30, the days between without use.
    const std::int64_t meter = store(1, {
                                            {at(2024, 5, 8, 9, 0), 1000},
                                            {at(2024, 5, 8, 9, 30), 1010},
                                            {at(2024, 5, 8, 10, 0), 1010},
                                            {at(2024, 5, 15, 9, 0), 1010},
                                            {at(2024, 5, 15, 9, 30), 1050},
                                            {at(2024, 5, 15, 10, 0), 1050},
                                        });
    const auto cells = db.usageHeatmap(meter, 8);
    EXPECT_EQ(cells, sorted(plain().usageHeatmap(meter, 8)));
    // 8th 09:00 to 15th 10:00 covers every weekday and hour.
    ASSERT_EQ(cells.size(), 7u * 24u);
    std::map<std::pair<std::string, std::string>, HeatmapCell> byKey;
    for (const HeatmapCell& c : cells) byKey[{c.dow, c.hr}] = c;
    EXPECT_EQ((byKey[{"3", "09"}]), (HeatmapCell{"3", "09", 25.0, 4}));
    EXPECT_EQ((byKey[{"3", "10"}]), (HeatmapCell{"3", "10", 0.0, 2}));
    EXPECT_EQ((byKey[{"4", "03"}]), (HeatmapCell{"4", "03", 0.0, 0}));
    EXPECT_TRUE(db.usageHeatmap(meter, 0).empty());
    EXPECT_TRUE(db.usageHeatmap(meter, -3).empty());
}

TEST_F(UsageTest, PeaksAreTheFiveLargestOfSevenHours) {
    const std::int64_t deltas[] = {5, 1, 7, 3, 9, 2, 6};
    std::int64_t consumption = 0;
    for (int i = 0; i < 7; ++i) {
        const auto start = at(2024, 5, 14, 8 + i, 0);
        testing::insertAt(db, clock, start, 1, consumption);
        testing::insertAt(db, clock, start + std::chrono::minutes(30), 1, consumption + deltas[i]);
        consumption += deltas[i];
    }
    // A bigger hour just before the window does not count (and the way back to 0 is a reset).
    testing::insertAt(db, clock, at(2024, 5, 8, 12, 0), 1, 0);
    testing::insertAt(db, clock, at(2024, 5, 8, 12, 10), 1, 10000);
    clock.set(kNow);
    const std::int64_t meter = *db.getMeterIdByErtId(1);
    const std::vector<PeakHour> expected{{"2024-05-14T12:00:00", 9},
                                         {"2024-05-14T10:00:00", 7},
                                         {"2024-05-14T14:00:00", 6},
                                         {"2024-05-14T08:00:00", 5},
                                         {"2024-05-14T11:00:00", 3}};
    EXPECT_EQ(db.peakReadings(meter, 168), expected);
    EXPECT_EQ(plain().peakReadings(meter, 168), expected);
    EXPECT_TRUE(db.peakReadings(meter, 0).empty());
    EXPECT_TRUE(db.peakReadings(meter, -1).empty());
}

// The heat map and the peaks compare whole hours: the part of the hour that the window
// starts inside (the 8th 12:30 to 13:00) and the hour under way (12:00 to "now", 12:30) are
// left out, however much they hold.
TEST_F(UsageTest, HeatmapAndPeaksTakeWholeHoursOnly) {
    const std::int64_t meter = store(1, {
                                            {at(2024, 5, 8, 12, 0), 0},
                                            {at(2024, 5, 8, 13, 0), 600},
                                            {at(2024, 5, 14, 10, 0), 600},
                                            {at(2024, 5, 14, 11, 0), 700},
                                            {at(2024, 5, 15, 12, 0), 700},
                                            {at(2024, 5, 15, 12, 30), 1700},
                                        });
    const std::vector<PeakHour> peaks{
        {"2024-05-14T10:00:00", 100}, {"2024-05-08T13:00:00", 0}, {"2024-05-14T11:00:00", 0}};
    EXPECT_EQ(db.peakReadings(meter, 168), peaks);
    EXPECT_EQ(plain().peakReadings(meter, 168), peaks);

    const auto cells = db.usageHeatmap(meter, 7);
    EXPECT_EQ(cells, sorted(plain().usageHeatmap(meter, 7)));
    // The 8th 13:00 to the 15th 11:00: every weekday and hour but Wednesday 12:00.
    EXPECT_EQ(cells.size(), 7u * 24u - 1u);
    std::map<std::pair<std::string, std::string>, HeatmapCell> byKey;
    for (const HeatmapCell& c : cells) byKey[{c.dow, c.hr}] = c;
    EXPECT_FALSE(byKey.contains({"3", "12"}));
    EXPECT_EQ((byKey[{"2", "10"}]), (HeatmapCell{"2", "10", 100.0, 1}));
    EXPECT_EQ((byKey[{"3", "13"}]), (HeatmapCell{"3", "13", 0.0, 1}));
}

// A step spread over 3 h 50 min falls into four hours whose parts do not add up to exactly
// the step (250.00000000000003); a window that holds the whole step holds the count exactly.
TEST_F(UsageTest, TotalsOfWholeStepsAreExact) {
    const std::int64_t meter =
        store(1, {{at(2024, 5, 15, 8, 0), 1000}, {at(2024, 5, 15, 11, 50), 1250}});
    EXPECT_EQ(db.usageTotals(meter).current, 250.0);
    const auto days = db.dailyUsage(meter, 1);
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].delta, 250.0);
    // A window that cuts the step keeps its part as it is.
    clock.set(at(2024, 5, 16, 9, 0));
    EXPECT_EQ(db.usageTotals(meter), (UsageTotals{250.0 * 170 / 230, 1}));
}

TEST_F(UsageTest, EmptyMeterGivesEmptyLists) {
    store(1, {{at(2024, 5, 1, 0, 0), 5}});
    const std::int64_t meter = *db.getMeterIdByErtId(1);
    EXPECT_TRUE(db.hourlyUsage(meter, 168).empty());
    EXPECT_TRUE(db.dailyUsage(meter, 7).empty());
    EXPECT_TRUE(db.usageHeatmap(meter, 7).empty());
    EXPECT_TRUE(db.peakReadings(meter, 168).empty());
    EXPECT_TRUE(db.dailyReadings(meter, 7).empty());
    EXPECT_EQ(db.usageTotals(meter), (UsageTotals{0, 0}));
}

TEST_F(UsageTest, LatestWeatherOfAnAddress) {
    Connection& c = db.connection();
    c.exec(
        "INSERT INTO weather(address_id, temp_f, condition, humidity, wind_mph, fetched_at) "
        "VALUES (1, 60.5, 'Cloudy', 70, 3.5, '2024-05-15T10:00:00.000'), "
        "(1, 61.0, 'Sunny', 65, 4.0, '2024-05-15T12:00:00.000'), "
        "(2, 99.0, 'Hot', 10, 0, '2024-05-15T12:10:00.000')");
    const auto latest = db.latestWeather(1);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->tempF, 61.0);
    EXPECT_EQ(latest->condition, "Sunny");
    EXPECT_EQ(latest->humidity, 65);
    EXPECT_EQ(latest->windMph, 4.0);
    EXPECT_EQ(latest->fetchedAt, "2024-05-15T12:00:00.000");
    EXPECT_FALSE(db.latestWeather(3));
}

TEST_F(UsageTest, DailyWeatherRangeByDate) {
    db.connection().exec(
        "INSERT INTO daily_weather(address_id, day, avg_temp_f, max_temp_f, min_temp_f, source, "
        "fetched_at) VALUES "
        "(1, '2024-05-07', 50, 60, 40, 's', 'x'), (1, '2024-05-08', 51, 61, 41, 's', 'x'), "
        "(1, '2024-05-15', NULL, 70, NULL, 's', 'x'), (2, '2024-05-15', 1, 2, 3, 's', 'x')");
    const DailyTemps temps = db.dailyWeatherRange(1, 7);
    ASSERT_EQ(temps.size(), 2u);  // 2024-05-08 and later
    const DayTemps& first = temps.at("2024-05-08");
    EXPECT_EQ(first.avgTempF, 51.0);
    EXPECT_EQ(first.maxTempF, 61.0);
    EXPECT_EQ(first.minTempF, 41.0);
    const DayTemps& today = temps.at("2024-05-15");
    EXPECT_EQ(today.avgTempF, std::nullopt);
    EXPECT_EQ(today.maxTempF, 70.0);
    EXPECT_EQ(today.minTempF, std::nullopt);
    EXPECT_TRUE(db.dailyWeatherRange(3, 7).empty());
    EXPECT_EQ(db.dailyWeatherRange(1, 0).size(), 1u);
    EXPECT_TRUE(db.dailyWeatherRange(1, -1).empty());
}

}  // namespace
}  // namespace quillaby::db
