// Storing readings, registering meters and the per-meter reads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "db_test_support.h"

namespace quillaby::db {
namespace {

using testing::at;
using testing::FixedClock;
using testing::insertAt;
using testing::scalarInt;

// clock is declared before db, so the pinned clock is installed before the database is built and
// removed only after it is destroyed; every test starts with an empty in-memory database.
class MetersTest : public ::testing::Test {
  protected:
    void SetUp() override { db.open(); }
    FixedClock clock{at(2024, 5, 1, 13, 45, 7, 123456)};
    ServerDatabase db{":memory:"};
};

TEST_F(MetersTest, KindFollowsTheMessageType) {
    const struct {
        std::int64_t ertType;
        const char* kind;
    } cases[] = {{4, "electric"}, {5, "electric"}, {7, "electric"}, {8, "electric"},
                 {2, "gas"},      {0, "unknown"},  {3, "unknown"},  {12, "unknown"},
                 {-1, "unknown"}, {6, "unknown"},  {9, "unknown"}};
    // Pre-incrementing gives each case a new meter (1001, 1002, …), so every kind is decided by
    // that meter's first reading alone.
    std::int64_t ertId = 1000;
    for (const auto& tc : cases) {
        db.insertReading(++ertId, tc.ertType, "R900", 1);
        const auto meterId = db.getMeterIdByErtId(ertId);
        ASSERT_TRUE(meterId);
        EXPECT_EQ(db.meterKind(*meterId), tc.kind) << "type " << tc.ertType;
    }
}

// The byte-oriented messages carry a whole type byte; its low nibble is the commodity.
TEST_F(MetersTest, KindOfByteMessagesFollowsTheLowNibble) {
    const struct {
        const char* protocol;
        std::int64_t ertType;
        const char* kind;
    } cases[] = {
        {"SCM+", 0x07, "electric"},   {"SCM+", 0xA2, "gas"},
        {"IDM", 0x18, "electric"},    {"IDM", 0x1B, "unknown"},
        {"NetIDM", 0x08, "electric"}, {"R900", 0x12, "unknown"}};  // R900 keeps its whole type
    // Ids start above the signed 32-bit maximum, so ERT ids must be stored at full 64-bit width.
    std::int64_t ertId = 4'000'000'000;
    for (const auto& tc : cases) {
        db.insertReading(++ertId, tc.ertType, tc.protocol, 1);
        const auto meterId = db.getMeterIdByErtId(ertId);
        ASSERT_TRUE(meterId);
        EXPECT_EQ(db.meterKind(*meterId), tc.kind) << tc.protocol << " type " << tc.ertType;
    }
}

TEST_F(MetersTest, GenerationIsStoredBesideItsReadingOnly) {
    // The ERT id is the largest unsigned 32-bit value and 16'777'215 is 2^24 - 1; in a fresh
    // database these three readings get ids 1, 2 and 3.
    db.insertReading(4'294'967'295, 8, "NetIDM", 3'000'000'000, 16'777'215);
    db.insertReading(4'294'967'295, 8, "IDM", 3'000'000'001);
    db.insertReading(4'294'967'295, 8, "NetIDM", 3'000'000'002, 0);
    EXPECT_EQ(db.readingGeneration(1), 16'777'215);
    EXPECT_EQ(db.readingGeneration(2), std::nullopt);
    // A generation of 0 is stored and read back as 0, kept apart from the IDM reading that has no
    // generation and gives nullopt.
    EXPECT_EQ(db.readingGeneration(3), 0);
    const auto readings = db.recentReadings(*db.getMeterIdByErtId(4'294'967'295), 10);
    ASSERT_EQ(readings.size(), 3u);
    EXPECT_EQ(readings[0].consumption, 3'000'000'002);
    // Only three reading rows exist, so the generation rows took no ids from the readings table.
    EXPECT_EQ(scalarInt(db.connection(), "SELECT MAX(id) FROM readings"), 3);
}

TEST_F(MetersTest, ANetReadingIsStoredWholeOrNotAtAll) {
    // Making the generation insert abort fails the second half of a NetIDM write; the reading
    // count of zero shows the reading row was undone along with it.
    db.connection().exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON reading_generation BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_THROW(db.insertReading(77, 8, "NetIDM", 5, 6), SqliteError);
    EXPECT_EQ(scalarInt(db.connection(), "SELECT COUNT(*) FROM readings"), 0);
    db.connection().exec("DROP TRIGGER refuse");
    // The same insert works once the trigger is gone, so the failed write left no transaction
    // open.
    db.insertReading(77, 8, "NetIDM", 5, 6);
    EXPECT_EQ(db.readingGeneration(scalarInt(db.connection(), "SELECT MAX(id) FROM readings")), 6);
}

TEST_F(MetersTest, FirstReadingRegistersTheMeterLaterOnesKeepIt) {
    db.insertReading(12345678, 7, "SCM", 500);
    clock.set(at(2024, 5, 1, 14, 0, 0, 0));
    // A later reading with a gas type and another protocol must not change the kind or protocol
    // recorded at registration.
    db.insertReading(12345678, 2, "R900", 510);

    const auto meters = db.allMeters();
    ASSERT_EQ(meters.size(), 1u);
    EXPECT_EQ(meters[0].ertId, 12345678);
    EXPECT_EQ(meters[0].name, "Meter 12345678");
    EXPECT_EQ(meters[0].kind, "electric");
    EXPECT_EQ(meters[0].protocol, "SCM");
    EXPECT_EQ(meters[0].addressId, std::nullopt);
    // addedAt carries the fixture clock's microseconds, since the first reading came at
    // 13:45:07.123456.
    EXPECT_EQ(meters[0].addedAt, "2024-05-01T13:45:07.123456");

    const auto readings = db.recentReadings(meters[0].id, 10);
    ASSERT_EQ(readings.size(), 2u);
    // Newest first; the time text drops zero microseconds.
    EXPECT_EQ(readings[0].consumption, 510);
    EXPECT_EQ(readings[0].timestamp, "2024-05-01T14:00:00.000");
    EXPECT_EQ(readings[0].protocol, "R900");
    EXPECT_EQ(readings[1].consumption, 500);
    EXPECT_EQ(readings[1].timestamp, "2024-05-01T13:45:07.123456");
    EXPECT_EQ(readings[1].protocol, "SCM");
}

// Beyond the bound the meters heard longest ago go, with their readings and figures; the
// household's meters stay however long ago they were heard.
TEST_F(MetersTest, RegisteringBeyondTheBoundRemovesTheMetersHeardLongestAgo) {
    // The household meters are marked four different ways: 9001 passed to setMeterBound, 9002
    // listed in the netidm_meters setting, 9003 given an address and 9004 renamed.
    db.setMeterBound(100, {9001});
    db.setSetting("netidm_meters", "9002");
    // Heard long ago, one of each kind of household meter, and a stranger before them all.
    const std::int64_t household[] = {9001, 9002, 9003, 9004};
    insertAt(db, clock, at(2024, 1, 1), 8000, 1);
    for (const std::int64_t ert : household) insertAt(db, clock, at(2024, 1, 2), ert, 1);
    db.connection().exec("INSERT INTO addresses(label, added_at) VALUES ('home', '')");
    db.connection().exec("UPDATE meters SET address_id = 1 WHERE ert_id = 9003");
    db.connection().exec("UPDATE meters SET name = 'Kitchen' WHERE ert_id = 9004");
    db.usageTotals(*db.getMeterIdByErtId(8000));  // the stranger has figures too
    // Then strangers heard later and later, up to the bound.
    for (int i = 0; i < 95; ++i) insertAt(db, clock, at(2024, 2, 1, 0, i), 10'000 + i, 1);
    ASSERT_EQ(db.meterCount(), 100);
    EXPECT_EQ(db.prunedMeters(), 0u);
    // A stranger heard again recently is no longer among the oldest.
    insertAt(db, clock, at(2024, 3, 1), 10'000, 2);

    // Meter number 101 arrives: the two oldest strangers go, 101 - 2 = 99, and the four household
    // meters stay even though they are older than 10'001.
    insertAt(db, clock, at(2024, 3, 2), 20'000, 1);  // one more: down to 99
    EXPECT_EQ(db.meterCount(), 99);
    EXPECT_EQ(db.prunedMeters(), 2u);
    for (const std::int64_t ert : household) EXPECT_TRUE(db.getMeterIdByErtId(ert)) << ert;
    for (const std::int64_t ert : {8000, 10'001}) EXPECT_FALSE(db.getMeterIdByErtId(ert)) << ert;
    for (const std::int64_t ert : {10'000, 10'002, 20'000})
        EXPECT_TRUE(db.getMeterIdByErtId(ert)) << ert;
    Connection& c = db.connection();
    EXPECT_EQ(scalarInt(c, "SELECT COUNT(*) FROM meters"), 99);
    // None of readings, usage_hourly or usage_pending may keep rows for a removed meter; the
    // usageTotals call above put figures in place for 8000.
    EXPECT_EQ(scalarInt(c,
                        "SELECT COUNT(*) FROM readings WHERE meter_id NOT IN (SELECT id FROM "
                        "meters)"),
              0);
    EXPECT_EQ(scalarInt(c,
                        "SELECT COUNT(*) FROM usage_hourly WHERE meter_id NOT IN (SELECT id "
                        "FROM meters)"),
              0);
    EXPECT_EQ(scalarInt(c,
                        "SELECT COUNT(*) FROM usage_pending WHERE meter_id NOT IN (SELECT id "
                        "FROM meters)"),
              0);
    // The newcomer's reading is stored.
    EXPECT_EQ(db.recentReadings(*db.getMeterIdByErtId(20'000), 10).size(), 1u);
}

TEST_F(MetersTest, RepeatedValuesAreSeparateRows) {
    // Identical consumption values are not merged, and a limit of -1 returns every row.
    for (int i = 0; i < 3; ++i) db.insertReading(9, 7, "SCM", 42);
    EXPECT_EQ(db.recentReadings(*db.getMeterIdByErtId(9), -1).size(), 3u);
}

TEST_F(MetersTest, UnknownIdsGiveNull) {
    db.insertReading(5, 7, "SCM", 1);
    EXPECT_EQ(db.getMeterIdByErtId(6), std::nullopt);
    EXPECT_EQ(db.meterKind(999), std::nullopt);
    EXPECT_EQ(db.meterAddressId(999), std::nullopt);
}

TEST_F(MetersTest, AllMetersInRegistrationOrderWithAddress) {
    EXPECT_TRUE(db.allMeters().empty());
    insertAt(db, clock, at(2024, 5, 1, 10), 300, 1);
    // The clock moves back here, so the order below follows added_at and not insertion order.
    insertAt(db, clock, at(2024, 5, 1, 9), 100, 1);  // an earlier clock: added_at sorts first
    insertAt(db, clock, at(2024, 5, 1, 11), 200, 1);
    db.connection().exec("UPDATE meters SET address_id = 7 WHERE ert_id = 200");
    const auto meters = db.allMeters();
    ASSERT_EQ(meters.size(), 3u);
    EXPECT_EQ(meters[0].ertId, 100);
    EXPECT_EQ(meters[1].ertId, 300);
    EXPECT_EQ(meters[2].ertId, 200);
    EXPECT_EQ(meters[2].addressId, 7);
    EXPECT_EQ(db.meterAddressId(meters[2].id), 7);
}

TEST_F(MetersTest, RecentReadingsLimits) {
    // Five readings from 10:00 to 10:04 with values 100 to 104, so the newest is always 104.
    for (int i = 0; i < 5; ++i) insertAt(db, clock, at(2024, 5, 1, 10, i), 77, 100 + i);
    const auto meterId = *db.getMeterIdByErtId(77);
    const struct {
        std::int64_t limit;
        std::size_t count;
    } cases[] = {{0, 0}, {2, 2}, {5, 5}, {50, 5}, {-1, 5}};
    for (const auto& tc : cases) {
        const auto rows = db.recentReadings(meterId, tc.limit);
        ASSERT_EQ(rows.size(), tc.count) << "limit " << tc.limit;
        // Skipped for limit 0, which returns no front row.
        if (!rows.empty()) {
            EXPECT_EQ(rows.front().consumption, 104);
        }
    }
}

TEST_F(MetersTest, DailyReadingsWindow) {
    // Readings on three local days; "now" is 2024-05-03 08:00, so 05-01 08:00 is on the
    // bound of a 2-day window.
    const struct {
        util::TimePoint t;
        std::int64_t consumption;
    } readings[] = {
        {at(2024, 5, 1, 8, 0), 10}, {at(2024, 5, 2, 6, 0), 20},
        {at(2024, 5, 2, 9, 0), 25}, {at(2024, 5, 2, 23, 59, 59, 999999), 30},
        {at(2024, 5, 3, 7, 0), 40},
    };
    for (const auto& r : readings) insertAt(db, clock, r.t, 1, r.consumption);
    // Meter 2's 9999 at noon on the 2nd would become a maximum if readings from other meters were
    // counted.
    insertAt(db, clock, at(2024, 5, 2, 12), 2, 9999);  // another meter never shows up
    // Windows count back from 2024-05-03 08:00: one day starts at 05-02 08:00 and drops the 06:00
    // value of 20, leaving 25..30 on the 2nd; two days start at 05-01 08:00, which still includes
    // the value of 10 sitting on that bound.
    clock.set(at(2024, 5, 3, 8, 0));
    const auto meterId = *db.getMeterIdByErtId(1);

    const struct {
        std::int64_t days;
        std::vector<DailyRange> expected;
    } cases[] = {
        {-1, {}},
        {0, {}},
        // The last 24 hours touch two calendar days and leave out 06:00 on the 2nd.
        {1, {{"2024-05-02", 30, 25}, {"2024-05-03", 40, 40}}},
        {2, {{"2024-05-01", 10, 10}, {"2024-05-02", 30, 20}, {"2024-05-03", 40, 40}}},
    };
    // Day counts of -1 and 0 give empty results rather than an error.
    for (const auto& tc : cases) {
        const auto rows = db.dailyReadings(meterId, tc.days);
        ASSERT_EQ(rows.size(), tc.expected.size()) << "days " << tc.days;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].day, tc.expected[i].day);
            EXPECT_EQ(rows[i].maxConsumption, tc.expected[i].maxConsumption);
            EXPECT_EQ(rows[i].minConsumption, tc.expected[i].minConsumption);
        }
    }
}

TEST_F(MetersTest, FailedReadingInsertKeepsTheNewMeter) {
    // RAISE(ABORT) in a trigger is reported by SQLite as SQLITE_CONSTRAINT, which is the code
    // checked below.
    db.connection().exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON readings BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END");
    try {
        db.insertReading(31, 2, "SCM", 1);
        ADD_FAILURE() << "insertReading succeeded";
    } catch (const SqliteError& e) {
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    }
    // The meter registered before the failed reading stays, unlike the NetIDM case where the
    // reading and its generation are undone together.
    EXPECT_TRUE(db.getMeterIdByErtId(31));
    EXPECT_EQ(scalarInt(db.connection(), "SELECT COUNT(*) FROM readings"), 0);
    // The cached statements still work after the failure.
    db.connection().exec("DROP TRIGGER refuse");
    db.insertReading(31, 2, "SCM", 2);
    EXPECT_EQ(db.recentReadings(*db.getMeterIdByErtId(31), 5).size(), 1u);
}

// A second raw connection holds the write lock through BEGIN IMMEDIATE, and the insert begins
// while that lock is held.
TEST(MetersConcurrency, AReadingWaitsForAnotherWritersLock) {
    testing::TempDir dir;
    ServerDatabase db(dir.file("shared.db"));
    db.open();
    sqlite3* shell = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("shared.db").c_str(), &shell), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(shell, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([shell] {
        // The lock is released after 300 ms, so insertReading can only succeed by waiting past
        // that point rather than failing at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(shell, "COMMIT", nullptr, nullptr, nullptr);
    });
    EXPECT_NO_THROW(db.insertReading(31, 2, "SCM", 1));
    release.join();
    // The handle is closed only after join, once the thread has stopped using it.
    sqlite3_close(shell);
    EXPECT_EQ(db.recentReadings(*db.getMeterIdByErtId(31), 5).size(), 1u);
}

}  // namespace
}  // namespace quillaby::db
