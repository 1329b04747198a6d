// The hourly roll-up must give exactly the answers of the plain computation over all
// readings: on randomised readings, at window bounds inside and on hour boundaries, for rows
// written by other tools (also in other time forms, changed or deleted, while the server runs
// or while it is stopped), and after being built on open or from an earlier layout.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "db_test_support.h"
#include "plain_queries.h"

namespace quillaby::db {
namespace {

using testing::at;
using testing::FixedClock;
using testing::PlainQueries;
using testing::scalarInt;
using testing::sorted;

const std::int64_t kHourWindows[] = {-1, 0, 1, 2, 3, 24, 25, 168, 720, 100'000'000'000};
const std::int64_t kDayWindows[] = {-1, 0, 1, 2, 7, 30, 365, 1'000'000'000};

// Compares every usage query of one meter at the clock's present instant.
void expectSameAnswers(ServerDatabase& db, std::int64_t meterId, const std::string& where) {
    PlainQueries plain(db.connection());
    SCOPED_TRACE(where + ", meter " + std::to_string(meterId) + ", now " +
                 util::localTimeText(util::now()));
    EXPECT_EQ(db.usageTotals(meterId), plain.usageTotals(meterId));
    for (const std::int64_t hours : kHourWindows) {
        SCOPED_TRACE("hours " + std::to_string(hours));
        const auto hourly = plain.hourlyUsage(meterId, hours);
        EXPECT_EQ(db.hourlyUsage(meterId, hours), hourly);

        // Peaks: equal usages may come in any order, so compare the usages in order and
        // check that each hour named has that usage.
        std::map<std::string, double> deltaOfHour;
        for (const HourlyUsage& h : hourly) deltaOfHour[h.hour] = h.delta;
        const auto peaks = db.peakReadings(meterId, hours);
        const auto plainPeaks = plain.peakReadings(meterId, hours);
        ASSERT_EQ(peaks.size(), plainPeaks.size());
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            EXPECT_NEAR(peaks[i].delta, plainPeaks[i].delta, 1e-9 * std::max(1.0, peaks[i].delta));
            const auto found = deltaOfHour.find(peaks[i].hour);
            ASSERT_NE(found, deltaOfHour.end()) << peaks[i].hour;
            EXPECT_NEAR(found->second, peaks[i].delta, 1e-9 * std::max(1.0, peaks[i].delta))
                << peaks[i].hour;
            if (i > 0) {
                EXPECT_NE(peaks[i].hour, peaks[i - 1].hour);
            }
        }
    }
    for (const std::int64_t days : kDayWindows) {
        SCOPED_TRACE("days " + std::to_string(days));
        EXPECT_EQ(db.dailyUsage(meterId, days), plain.dailyUsage(meterId, days));
        EXPECT_EQ(db.dailyReadings(meterId, days), plain.dailyReadings(meterId, days));
        EXPECT_EQ(db.usageHeatmap(meterId, days), sorted(plain.usageHeatmap(meterId, days)));
    }
}

struct RandomFixture {
    std::uint64_t seed;
    int readings;
    std::int64_t maxGapSeconds;
};

void PrintTo(const RandomFixture& f, std::ostream* out) {
    *out << "seed " << f.seed << ", " << f.readings << " readings, gaps up to " << f.maxGapSeconds
         << " s";
}

class RollupRandomTest : public ::testing::TestWithParam<RandomFixture> {};

TEST_P(RollupRandomTest, AnswersEqualThePlainQueries) {
    const RandomFixture fixture = GetParam();
    std::mt19937_64 rng(fixture.seed);
    const util::TimePoint start = at(2024, 2, 20, 0, 0);
    FixedClock clock(start);
    ServerDatabase db(":memory:");
    db.open();

    // Three meters read at random gaps; the counters mostly grow and sometimes fall back,
    // so neither the first nor the last reading of an hour is always its extreme.
    std::uniform_int_distribution<std::int64_t> gap(1, fixture.maxGapSeconds);
    std::uniform_int_distribution<int> micros(0, 999'999);
    std::uniform_int_distribution<int> coin(0, 9);
    std::uniform_int_distribution<std::int64_t> step(0, 40);
    std::int64_t counters[3] = {1000, 50'000, 7};
    util::TimePoint t = start;
    for (int i = 0; i < fixture.readings; ++i) {
        t += std::chrono::seconds(gap(rng));
        // A third of the times have whole milliseconds, so both text forms occur.
        const int us = coin(rng) < 3 ? micros(rng) / 1000 * 1000 : micros(rng);
        const int meter = coin(rng) % 3;
        counters[meter] += coin(rng) == 0 ? -step(rng) : step(rng);
        testing::insertAt(db, clock, t + std::chrono::microseconds(us), 100 + meter,
                          counters[meter]);
    }
    const util::TimePoint end = t;

    // Present instants: random ones, on an hour boundary, just after one, and after the data.
    std::uniform_int_distribution<std::int64_t> offset(0, (end - start).count());
    std::vector<util::TimePoint> instants{at(2024, 3, 1, 12, 0), at(2024, 3, 1, 12, 0, 0, 1),
                                          end + std::chrono::hours(1)};
    for (int i = 0; i < 3; ++i) instants.push_back(start + util::TimePoint::duration(offset(rng)));

    for (const util::TimePoint now : instants) {
        clock.set(now);
        for (int meter = 0; meter < 3; ++meter) {
            expectSameAnswers(db, *db.getMeterIdByErtId(100 + meter),
                              "seed " + std::to_string(fixture.seed));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RollupRandomTest,
                         ::testing::Values(RandomFixture{1, 3000, 1200},  // several per hour
                                           RandomFixture{2, 1500, 7200},  // sparse hours
                                           RandomFixture{3, 4000, 90}));  // dense, few days

// Local time texts repeat an hour when the clocks go back and skip one when they go forward;
// the windows compare texts, and the roll-up must follow the same texts.
TEST(RollupLocalTime, DaylightSavingChangesStayExact) {
    testing::ScopedTimeZone zone("America/New_York");
    FixedClock clock(at(2024, 3, 9, 0, 0));
    ServerDatabase db(":memory:");
    db.open();
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> gapSeconds(60, 900);
    std::int64_t consumption = 0;
    const util::TimePoint periods[][2] = {
        {at(2024, 3, 9, 12, 0), at(2024, 3, 11, 12, 0)},   // spring forward at 07:00 UTC
        {at(2024, 11, 2, 12, 0), at(2024, 11, 4, 12, 0)},  // fall back at 06:00 UTC
    };
    for (const auto& period : periods) {
        for (util::TimePoint t = period[0]; t < period[1];
             t += std::chrono::seconds(gapSeconds(rng))) {
            testing::insertAt(db, clock, t, 1, consumption += gapSeconds(rng) % 13);
        }
    }
    const std::int64_t meter = *db.getMeterIdByErtId(1);
    // Present instants before, inside and after the repeated hour, and after the skipped one.
    for (const util::TimePoint now :
         {at(2024, 11, 3, 5, 30), at(2024, 11, 3, 6, 0, 0, 1), at(2024, 11, 3, 6, 45),
          at(2024, 11, 3, 7, 30), at(2024, 11, 4, 6, 15), at(2024, 3, 10, 7, 10),
          at(2024, 3, 11, 2, 0)}) {
        clock.set(now);
        expectSameAnswers(db, meter, "New York");
    }
}

// Rows that another tool writes straight into `readings`, in the stored time form and in
// others, then changes and deletes.
TEST(RollupOtherWriters, RowsWrittenChangedAndDeletedBySqlStayExact) {
    FixedClock clock(at(2024, 5, 15, 12, 30));
    ServerDatabase db(":memory:");
    db.open();
    db.insertReading(1, 7, "SCM", 100);
    const std::int64_t meter = *db.getMeterIdByErtId(1);
    Connection& c = db.connection();
    c.exec(
        "INSERT INTO readings(meter_id, consumption, timestamp, protocol) VALUES "
        "(1, 90, '2024-05-15T11:05:00.000', 'SCM'), "
        "(1, 95, '2024-05-15T11:50:00.5', 'SCM'), "
        "(1, 80, '2024-05-15 11:20:00', 'SCM'), "  // space instead of T
        "(1, 70, '2024-05-15T11:30', 'SCM'), "     // no seconds
        "(1, 60, 'not a time', 'SCM'), "           // no hour at all
        "(1, 65, '2024-05-15T12:29:59.999999', 'SCM'), "
        "(1, 55, '2024-05-14T13:00:00.000', 'SCM')");
    expectSameAnswers(db, meter, "inserted");

    c.exec("UPDATE readings SET consumption = 500 WHERE timestamp = '2024-05-15T11:05:00.000'");
    expectSameAnswers(db, meter, "consumption changed");
    c.exec("UPDATE readings SET timestamp = '2024-05-15T09:00:00.000' WHERE consumption = 95");
    expectSameAnswers(db, meter, "moved to another hour");
    c.exec("UPDATE readings SET timestamp = '2024-05-15 11:59' WHERE consumption = 65");
    expectSameAnswers(db, meter, "moved to another time form");
    c.exec("UPDATE readings SET meter_id = 2 WHERE consumption = 500");
    expectSameAnswers(db, meter, "moved to another meter");
    expectSameAnswers(db, 2, "moved to another meter");
    c.exec("DELETE FROM readings WHERE consumption IN (100, 55)");
    expectSameAnswers(db, meter, "deleted");
    c.exec("DELETE FROM readings");
    expectSameAnswers(db, meter, "all deleted");
    EXPECT_EQ(scalarInt(c, "SELECT COUNT(*) FROM usage_hourly WHERE meter_id = 1"), 0);
}

// SQLite reads the text 'now' as the clock, which it refuses inside an index: a row with
// that text, written by hand, must neither be refused nor keep the file from opening.
TEST(RollupOtherWriters, ATimeTextOfNowKeepsTheFileUsable) {
    testing::TempDir dir;
    const std::string path = dir.file("now.db");
    FixedClock clock(at(2024, 5, 15, 12, 30));
    {
        ServerDatabase db(path);
        db.open();
        db.insertReading(1, 7, "SCM", 100);
        EXPECT_NO_THROW(db.connection().exec(
            "INSERT INTO readings(meter_id, consumption, timestamp, protocol) VALUES "
            "(1, 90, 'now', 'SCM'), (1, 91, 'NOW', 'SCM')"));
        db.connection().exec(
            "DROP TRIGGER usage_pending_insert; DROP TRIGGER usage_pending_delete; DROP "
            "TRIGGER usage_pending_update; DROP TABLE usage_hourly; DROP TABLE usage_pending");
        db.close();
    }
    ServerDatabase db(path);
    EXPECT_NO_THROW(db.open());  // rebuilds the roll-up over those rows
    EXPECT_EQ(db.recentReadings(*db.getMeterIdByErtId(1), -1).size(), 3u);
    EXPECT_NO_THROW(db.usageTotals(*db.getMeterIdByErtId(1)));
}

// A file from before the roll-up, or one whose roll-up was dropped or defined differently,
// gets a complete roll-up on open.
TEST(RollupOnOpen, BuiltFromExistingReadings) {
    testing::TempDir dir;
    const std::string path = dir.file("old.db");
    FixedClock clock(at(2024, 5, 15, 12, 30));
    const char* damage[] = {
        "DROP TRIGGER usage_pending_insert; DROP TRIGGER usage_pending_delete; DROP TRIGGER "
        "usage_pending_update; DROP TABLE usage_hourly; DROP TABLE usage_pending",
        "DROP TRIGGER usage_pending_insert",
        "DROP TRIGGER usage_pending_delete; DELETE FROM usage_hourly",
        "DROP TRIGGER usage_pending_update; CREATE TRIGGER usage_pending_update AFTER "
        "UPDATE ON readings BEGIN SELECT 1; END",
    };
    std::int64_t consumption = 0;
    for (const char* sql : damage) {
        SCOPED_TRACE(sql);
        {
            ServerDatabase db(path);
            db.open();
            db.connection().exec(sql);
            // Readings the roll-up does not see while it is damaged.
            for (int minute = 0; minute < 180; minute += 7) {
                testing::insertAt(db, clock, at(2024, 5, 15, 9 + minute / 60, minute % 60), 1,
                                  consumption += minute % 5);
            }
            db.close();
        }
        ServerDatabase db(path);
        db.open();
        EXPECT_GT(scalarInt(db.connection(), "SELECT COUNT(*) FROM usage_hourly"), 0);
        clock.set(at(2024, 5, 15, 12, 30));
        expectSameAnswers(db, *db.getMeterIdByErtId(1), "reopened");
        // And it is kept current again afterwards.
        testing::insertAt(db, clock, at(2024, 5, 15, 12, 40), 1, consumption += 1000);
        expectSameAnswers(db, *db.getMeterIdByErtId(1), "after a new reading");
    }
}

// Readings that the sqlite3 shell adds while the server is stopped are in the figures as soon
// as the server has opened the file again.
TEST(RollupOtherWriters, ReadingsImportedWhileStoppedCountAfterTheNextStart) {
    testing::TempDir dir;
    const std::string path = dir.file("import.db");
    FixedClock clock(at(2024, 5, 15, 12, 30));
    {
        ServerDatabase db(path);
        db.open();
        testing::insertAt(db, clock, at(2024, 5, 15, 10, 0), 1, 100);
        testing::insertAt(db, clock, at(2024, 5, 15, 11, 0), 1, 160);
        EXPECT_EQ(db.usageTotals(1), (UsageTotals{60, 2}));
        db.close();
    }
    {
        Connection shell(path, SQLITE_OPEN_READWRITE);
        shell.exec(
            "INSERT INTO readings(meter_id, consumption, timestamp, protocol) VALUES "
            "(1, 130, '2024-05-15T10:30:00.000', 'SCM'), (1, 190, '2024-05-15T12:00:00.000', "
            "'SCM')");
    }
    ServerDatabase db(path);
    db.open();
    EXPECT_EQ(scalarInt(db.connection(), "SELECT COUNT(*) FROM usage_pending"), 0);
    clock.set(at(2024, 5, 15, 12, 30));
    expectSameAnswers(db, 1, "after the import");
    EXPECT_EQ(db.usageTotals(1), (UsageTotals{90, 4}));
}

// A file written by the server before this layout has the roll-up of largest and smallest
// readings per hour; it is replaced on open, saying so on the console.
TEST(RollupOnOpen, AnEarlierLayoutIsMigratedWithAConsoleLine) {
    testing::TempDir dir;
    const std::string path = dir.file("earlier.db");
    FixedClock clock(at(2024, 5, 15, 12, 30));
    {
        ServerDatabase db(path);
        db.open();
        for (int minute = 0; minute < 300; minute += 5) {
            testing::insertAt(db, clock, at(2024, 5, 15, 7 + minute / 60, minute % 60), 1,
                              1000 + minute * 2);
        }
        db.connection().exec(
            "DROP TRIGGER usage_pending_insert; DROP TRIGGER usage_pending_delete; DROP TRIGGER "
            "usage_pending_update; DROP TABLE usage_hourly; DROP TABLE usage_pending; "
            "CREATE TABLE readings_hourly (meter_id INTEGER NOT NULL, hour TEXT NOT NULL, "
            "max_consumption INTEGER NOT NULL, min_consumption INTEGER NOT NULL, "
            "samples INTEGER NOT NULL, PRIMARY KEY (meter_id, hour)) WITHOUT ROWID; "
            "CREATE TRIGGER readings_hourly_insert AFTER INSERT ON readings BEGIN SELECT 1; END");
        db.close();
    }
    std::ostringstream console;
    std::streambuf* previous = std::cout.rdbuf(console.rdbuf());
    ServerDatabase db(path);
    try {
        db.open();
    } catch (...) {
        std::cout.rdbuf(previous);
        throw;
    }
    std::cout.rdbuf(previous);
    EXPECT_EQ(console.str(),
              "Computing hourly usage figures from 60 stored readings (once, for this "
              "database's new layout)...\n");
    Connection& c = db.connection();
    EXPECT_EQ(scalarInt(c, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'readings_hourly%'"),
              0);
    EXPECT_EQ(scalarInt(c, "SELECT COUNT(*) FROM usage_hourly"), 5);
    expectSameAnswers(db, 1, "migrated");
    // 2 a minute from 07:00 to 11:55.
    EXPECT_EQ(db.dailyUsage(1, 1), (std::vector<DailyUsage>{{"2024-05-15", 590, 60}}));
    // Opening it again says nothing.
    db.close();
    std::cout.rdbuf(console.rdbuf());
    console.str("");
    ServerDatabase again(path);
    again.open();
    std::cout.rdbuf(previous);
    EXPECT_EQ(console.str(), "");
}

}  // namespace
}  // namespace quillaby::db
