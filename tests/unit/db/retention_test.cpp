// Retention on a small database: a table of meters (the household's by each rule, a hidden
// one, neighbours, meters silent for longer than their horizon), readings on both sides of
// the horizons, and every figure a dashboard shows compared before and after the old readings
// go. Then readings put into pruned hours by the sqlite3 shell, which must not bring back a
// computation from readings that are gone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iomanip>
#include <random>
#include <sstream>

#include "db/retention.h"
#include "db/settings.h"
#include "db/storage_figures.h"
#include "db_test_support.h"
#include "meter/usage.h"

namespace quillaby::db {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::FixedClock;
using testing::scalarInt;
using testing::TempDir;

const util::TimePoint kNow = at(2024, 5, 1, 12, 17, 31, 250'000);  // a Wednesday
constexpr std::int64_t kHouseholdDays = 100;

struct MeterCase {
    const char* rule;
    std::int64_t ert;
    bool household;
    std::chrono::hours silentFor{0};  // last heard this long before now
};
const MeterCase kMeters[] = {
    {"linked to an address", 1001, true},
    {"named by the owner", 1002, true},
    {"listed for MQTT", 1003, true},
    {"listed for NetIDM", 1004, true},
    {"named, but hidden", 1005, false},
    {"neighbour", 1006, false},
    {"neighbour silent beyond its horizon", 1007, false, 45 * 24h},
    {"household silent beyond its horizon", 1008, true, 120 * 24h},
};

// Every figure of the dashboards of every period, the heat map, the peaks and the daily
// ranges, at full precision.
std::string dashboards(ServerDatabase& db, std::int64_t meterId) {
    std::ostringstream out;
    out << std::setprecision(17);
    const auto list = [&out](const auto& rows) {
        for (const auto& row : rows) out << row << ' ';
        out << '\n';
    };
    out << db.usageTotals(meterId) << '\n';
    list(db.hourlyUsage(meterId, 168));
    for (const std::int64_t days : {1, 7, 30, 31, 90, 180, 365, 730}) {
        out << days << " days\n";
        list(db.dailyUsage(meterId, days));
        list(db.dailyReadings(meterId, days));
        list(db.usageHeatmap(meterId, days));
        list(db.peakReadings(meterId, days * 24));
    }
    out << db.firstReadingTime(meterId).value_or("none") << '\n';
    return out.str();
}

std::string table(Connection& c, const std::string& sql) {
    Statement st(c, sql);
    std::ostringstream out;
    out << std::setprecision(17);
    while (st.step()) {
        for (int i = 0; i < st.columnCount(); ++i)
            out << (st.column(i).isNull() ? "null" : st.column(i).getText()) << ' ';
        out << '\n';
    }
    return out.str();
}

std::int64_t readingsBefore(Connection& c, std::int64_t meterId, const std::string& text) {
    return scalarInt(c, "SELECT COUNT(*) FROM readings WHERE meter_id = " +
                            std::to_string(meterId) + " AND timestamp < '" + text + "'");
}

// One pass as the server runs it, in batches of `batch`; returns the batches that deleted.
int prune(ServerDatabase& db, std::int64_t batch) {
    std::vector<PrunePlan> plans;
    for (const PruneTarget& target : pruneTargets(db))
        if (auto plan = finalizeHours(db, target)) plans.push_back(*plan);
    PruneSweep sweep = beginSweep(plans);
    int batches = 0;
    while (!sweep.done()) {
        const std::int64_t deleted = pruneBatch(db, sweep, batch);
        EXPECT_LE(deleted, batch);
        if (deleted > 0) ++batches;
    }
    return batches;
}

std::string horizonText(std::int64_t days) {
    return meter::usage::timeText(
        meter::usage::hourStart(*meter::usage::parseTime(util::daysAgoText(days))));
}

void sqliteShell(const std::string& path, const std::string& sql) {
    const std::string command = "sqlite3 '" + path + "' \"" + sql + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class RetentionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.open();
        db.setMeterBound(kDefaultMeterLimit, {1003});
        std::mt19937_64 rng(38);
        std::uniform_int_distribution<int> gapSeconds(900, 2700);
        std::uniform_int_distribution<int> use(0, 30);
        std::uniform_int_distribution<int> oneIn(0, 199);
        db.connection().exec("BEGIN");
        for (const MeterCase& m : kMeters) {
            std::int64_t counter = 10'000 * m.ert;
            for (util::TimePoint t = kNow - 180 * 24h; t < kNow - m.silentFor;
                 t += std::chrono::seconds(gapSeconds(rng))) {
                counter += use(rng);
                // Now and then a glitch (a wrong value between two that agree) and a reset,
                // so that the readings kept for the figures after the horizon matter.
                const int odd = oneIn(rng);
                const std::int64_t value = odd == 0 ? counter + 5000 : counter;
                if (odd == 1) counter = 0;
                testing::insertAt(db, clock, t, m.ert, value);
            }
        }
        Connection& c = db.connection();
        c.exec("INSERT INTO addresses(label, added_at) VALUES ('Home', '2024-01-01T00:00:00.000')");
        c.exec("UPDATE meters SET address_id = 1 WHERE ert_id = 1001");
        c.exec("UPDATE meters SET name = 'Kitchen' WHERE ert_id IN (1002, 1008)");
        c.exec("UPDATE meters SET name = 'Next door', hidden = 1 WHERE ert_id = 1005");
        c.exec("INSERT INTO settings(key, value) VALUES ('netidm_meters', '1004')");
        c.exec("COMMIT");
        Settings(db).setRetention({30, kHouseholdDays});
        clock.set(kNow);
    }

    std::int64_t id(std::int64_t ert) { return *db.getMeterIdByErtId(ert); }

    TempDir dir;
    FixedClock clock{kNow};
    ServerDatabase db{dir.file("retention.db")};
};

TEST_F(RetentionTest, OldReadingsGoAndEveryFigureStaysTheSame) {
    Connection& c = db.connection();
    std::map<std::int64_t, std::string> before;
    std::map<std::int64_t, std::int64_t> recent;
    for (const MeterCase& m : kMeters) {
        before[m.ert] = dashboards(db, id(m.ert));
        recent[m.ert] =
            scalarInt(
                c, "SELECT COUNT(*) FROM readings WHERE meter_id = " + std::to_string(id(m.ert))) -
            readingsBefore(c, id(m.ert), horizonText(m.household ? kHouseholdDays : 30));
    }
    const std::string meters = table(c, "SELECT * FROM meters ORDER BY id");
    const std::string hours = table(c, "SELECT * FROM usage_hourly ORDER BY meter_id, hour");
    const std::int64_t total = scalarInt(c, "SELECT COUNT(*) FROM readings");

    EXPECT_GT(prune(db, 200), 10);  // many small batches, not one big one

    EXPECT_LT(scalarInt(c, "SELECT COUNT(*) FROM readings"), total / 2);
    for (const MeterCase& m : kMeters) {
        SCOPED_TRACE(m.rule);
        const std::int64_t meterId = id(m.ert);
        const std::string horizon = horizonText(m.household ? kHouseholdDays : 30);
        // What the figures after the horizon need stays: the counted reading just before it
        // and the one before that; nothing when the meter was not heard after it.
        const std::int64_t old = readingsBefore(c, meterId, horizon);
        if (m.silentFor > 0h) {
            EXPECT_EQ(old, 0);
        } else {
            EXPECT_GE(old, 1);
            EXPECT_LE(old, 2);
        }
        EXPECT_EQ(scalarInt(c, "SELECT COUNT(*) FROM readings WHERE meter_id = " +
                                   std::to_string(meterId)) -
                      old,
                  recent[m.ert]);
        EXPECT_EQ(dashboards(db, meterId), before[m.ert]);
    }
    EXPECT_EQ(table(c, "SELECT * FROM meters ORDER BY id"), meters);
    EXPECT_EQ(table(c, "SELECT * FROM usage_hourly ORDER BY meter_id, hour"), hours);

    // Readings deleted were heard all the same (the silent alert counts them).
    EXPECT_EQ(timesHeard(db, id(1007), 24), 24);
    // A second pass finds nothing more to do.
    EXPECT_EQ(prune(db, 200), 0);
}

TEST_F(RetentionTest, ReadingsPutIntoPrunedHoursBringNoComputationBack) {
    prune(db, 500);
    std::map<std::int64_t, std::string> pruned;
    for (const std::int64_t ert : {1006, 1007}) pruned[ert] = dashboards(db, id(ert));
    const std::string hours =
        table(db.connection(), "SELECT * FROM usage_hourly ORDER BY meter_id, hour");
    db.close();
    // Into pruned hours of a meter still heard, and of one whose readings are all gone: the
    // figures after the horizon do not depend on them, and final hours are never computed
    // again.
    const auto text = [](std::chrono::hours ago) { return util::localTimeText(kNow - ago); };
    sqliteShell(
        dir.file("retention.db"),
        "INSERT INTO readings(meter_id, consumption, timestamp, protocol) SELECT id, 77777777, '" +
            text(60 * 24h) +
            "', 'SCM' FROM meters WHERE ert_id IN (1006, 1007); INSERT INTO "
            "readings(meter_id, consumption, timestamp, protocol) SELECT id, 99999999, '" +
            text(50 * 24h + 7h) + "', 'SCM' FROM meters WHERE ert_id = 1006;");
    db.open();  // computes what the triggers noted
    Connection& c = db.connection();
    EXPECT_EQ(scalarInt(c, "SELECT COUNT(*) FROM usage_pending"), 0);
    EXPECT_EQ(
        scalarInt(c, "SELECT COUNT(*) FROM readings WHERE consumption IN (77777777, 99999999)"), 3);
    for (const std::int64_t ert : {1006, 1007}) EXPECT_EQ(dashboards(db, id(ert)), pruned[ert]);
    EXPECT_EQ(table(c, "SELECT * FROM usage_hourly ORDER BY meter_id, hour"), hours);
}

// A meter heard again while the pass deletes the readings it had before its silence: its
// figures may already count the step across the silence, so the readings that step needs
// stay.
TEST_F(RetentionTest, AMeterHeardAgainDuringThePassKeepsWhatItsFiguresNeed) {
    const std::int64_t meterId = id(1007);
    const std::int64_t horizon =
        meter::usage::hourStart(*meter::usage::parseTime(util::daysAgoText(30)));
    const auto plan = finalizeHours(db, {meterId, horizon});
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->everything);
    PruneSweep sweep = beginSweep({*plan});
    EXPECT_EQ(pruneBatch(db, sweep, 100), 100);
    testing::insertAt(db, clock, kNow, 1007, 10'070'000 + 100'000);
    clock.set(kNow + 1min);
    const std::string figures = dashboards(db, meterId);
    while (!sweep.done()) pruneBatch(db, sweep, 100);
    EXPECT_EQ(readingsBefore(db.connection(), meterId, horizonText(30)), 2);
    EXPECT_EQ(dashboards(db, meterId), figures);
}

TEST(RetentionSettings, StoredTextsReadAsDaysOrForEver) {
    FixedClock clock(kNow);
    ServerDatabase db(":memory:");
    db.open();
    EXPECT_EQ(Settings(db).retention(), (Retention{30, std::nullopt}));
    Settings(db).setRetention({std::nullopt, 365});
    EXPECT_EQ(Settings(db).retention(), (Retention{std::nullopt, 365}));
    EXPECT_EQ(db.getSetting("retention_neighbours_days"), "forever");
    // Typed by hand: what is not a number of days in range deletes nothing.
    for (const char* text : {"0", "36501", "thirty", "", "-5"}) {
        db.setSetting("retention_household_days", text);
        EXPECT_EQ(Settings(db).retention().householdDays, std::nullopt) << text;
    }
    db.setSetting("retention_household_days", "36500");
    EXPECT_EQ(Settings(db).retention().householdDays, 36500);
}

TEST(StorageGrowth, MeasuredOverTheLastDays) {
    constexpr std::int64_t kDay = 86'400;
    struct Case {
        std::vector<StorageSample> samples;
        std::optional<double> growth;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{{0, 1000}, {kDay - 1, 5000}}, std::nullopt},  // less than a day: unknown
        {{{0, 1000}, {kDay, 5000}}, 4000.0},
        {{{0, 1000}, {kDay / 2, 9000}, {2 * kDay, 3000}}, 1000.0},
        {{{0, 9000}, {3 * kDay, 3000}}, -2000.0},  // shrinking after retention
        // Samples older than the last seven days do not count.
        {{{0, 0}, {kDay, 100'000}, {8 * kDay, 170'000}}, 10'000.0},
    };
    for (const Case& c : cases) {
        const auto growth = growthPerDay(c.samples);
        ASSERT_EQ(growth.has_value(), c.growth.has_value());
        if (growth) {
            EXPECT_DOUBLE_EQ(*growth, *c.growth);
        }
    }
    EXPECT_EQ(daysUntilFull(1000.0, 10'500), 10);
    EXPECT_EQ(daysUntilFull(-5.0, 10'500), std::nullopt);
    EXPECT_EQ(daysUntilFull(0.0, 10'500), std::nullopt);
    EXPECT_EQ(daysUntilFull(std::nullopt, 10'500), std::nullopt);
}

}  // namespace
}  // namespace quillaby::db
