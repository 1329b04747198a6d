// Opening, schema migration, settings, host identity and closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <set>

#include "db_test_support.h"

namespace quillaby::db {
namespace {

using ::testing::HasSubstr;
using testing::scalarInt;
using testing::scalarText;
using testing::TempDir;

// Lists each sqlite_master entry as one text of type, name and SQL, ordered by type then name, so
// two dumps match only when the same objects exist with the same definitions. IFNULL is needed
// because automatic indexes have a null sql column, and concatenating a null would make the whole
// row null.
std::vector<std::string> schemaDump(Connection& db) {
    std::vector<std::string> rows;
    Statement st(db,
                 "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master "
                 "ORDER BY type, name");
    while (st.step()) rows.push_back(st.column(0).getText());
    return rows;
}

// Leaves out names that match the LIKE pattern 'sqlite_%'. These are the objects SQLite makes
// itself, such as sqlite_sequence for AUTOINCREMENT and sqlite_autoindex_ entries for UNIQUE or
// PRIMARY KEY, so the expected sets name only what the schema creates.
std::set<std::string> namesOf(Connection& db, const std::string& type) {
    std::set<std::string> names;
    Statement st(db, "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'");
    st.bindAll(type);
    while (st.step()) names.insert(st.column("name").getText());
    return names;
}

// Returns column names ordered by cid, which is declaration order, so a comparison checks the
// order as well as the names. A table that does not exist yields an empty list.
std::vector<std::string> columnsOf(Connection& db, const std::string& table) {
    std::vector<std::string> columns;
    Statement st(db, "SELECT name FROM pragma_table_info(?) ORDER BY cid");
    st.bindAll(table);
    while (st.step()) columns.push_back(st.column("name").getText());
    return columns;
}

// Both name sets are compared whole, so an extra table or index fails the test just as a missing
// one does.
TEST(DatabaseSchema, FreshFileHasTablesIndexesColumnsAndPragmas) {
    TempDir dir;
    ServerDatabase db(dir.file("fresh.db"));
    db.open();
    Connection& c = db.connection();

    EXPECT_EQ(
        namesOf(c, "table"),
        (std::set<std::string>{"addresses", "meters", "readings", "settings", "weather",
                               "daily_weather", "usage_hourly", "usage_pending",
                               "reading_generation", "sessions", "alert_episodes", "usage_final",
                               "storage_samples", "receivers", "receiver_meters"}));
    EXPECT_EQ(namesOf(c, "index"),
              (std::set<std::string>{"idx_weather_addr", "idx_daily_weather_addr_day",
                                     "idx_readings_cov"}));
    // Eleven of the fifteen tables get a full ordered column check; the rest, including
    // usage_hourly, usage_pending, usage_final and storage_samples, are checked only by name
    // above.
    const struct {
        const char* table;
        std::vector<std::string> columns;
    } tables[] = {
        {"addresses", {"id", "label", "street", "city", "state", "zip", "lat", "lng", "added_at"}},
        {"meters",
         {"id", "ert_id", "name", "kind", "protocol", "address_id", "added_at", "hidden"}},
        {"sessions", {"token_hash", "created_at", "last_used"}},
        {"readings",
         {"id", "meter_id", "consumption", "timestamp", "protocol", "msg_type", "receiver_id"}},
        {"receivers",
         {"id", "host_id", "name", "first_seen", "last_seen", "readings", "duplicates", "hour",
          "hour_readings", "previous_hour_readings"}},
        {"receiver_meters", {"receiver_id", "meter_id", "readings", "last_seen", "signal_db"}},
        {"settings", {"key", "value"}},
        {"reading_generation", {"reading_id", "generation"}},
        {"alert_episodes", {"id", "meter_id", "kind", "raised", "cleared", "message"}},
        {"weather",
         {"id", "address_id", "temp_f", "condition", "humidity", "wind_mph", "fetched_at"}},
        {"daily_weather",
         {"id", "address_id", "day", "avg_temp_f", "max_temp_f", "min_temp_f", "source",
          "fetched_at"}},
    };
    // The table name goes with any failure, so a mismatch says which table differs.
    for (const auto& t : tables) EXPECT_EQ(columnsOf(c, t.table), t.columns) << t.table;

    EXPECT_EQ(scalarText(c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalarInt(c, "PRAGMA synchronous"), 1);  // NORMAL
    // A negative cache_size is read by SQLite as a size in KiB rather than in pages, so -8000
    // means about 8000 KiB whatever the page size.
    EXPECT_EQ(scalarInt(c, "PRAGMA cache_size"), -8000);
    // Foreign keys are not enforced on this connection, so REFERENCES clauses such as the one on
    // readings.meter_id are not checked.
    EXPECT_EQ(scalarInt(c, "PRAGMA foreign_keys"), 0);
    EXPECT_THAT(scalarText(c, "SELECT sql FROM sqlite_master WHERE name='idx_readings_cov'"),
                HasSubstr("ON readings(meter_id, timestamp, consumption)"));
    EXPECT_THAT(scalarText(c, "SELECT sql FROM sqlite_master WHERE name='daily_weather'"),
                HasSubstr("UNIQUE(address_id, day)"));
}

TEST(DatabaseSchema, ReopeningChangesNeitherSchemaNorData) {
    TempDir dir;
    testing::FixedClock clock(testing::at(2024, 5, 1, 12));
    // The dump is taken after a reading and a setting are written, so a second open must leave a
    // schema that already holds data exactly as it was.
    std::vector<std::string> before;
    {
        ServerDatabase db(dir.file("twice.db"));
        db.open();
        db.insertReading(1234, 7, "SCM", 100);
        db.setSetting("host_id", "abcdefabcdef");
        before = schemaDump(db.connection());
        db.close();
    }
    ServerDatabase db(dir.file("twice.db"));
    db.open();
    EXPECT_EQ(schemaDump(db.connection()), before);
    // Shows that open keeps a host_id already stored and does not generate a new one.
    EXPECT_EQ(db.ensureHostId(), "abcdefabcdef");
    ASSERT_EQ(db.recentReadings(*db.getMeterIdByErtId(1234), 10).size(), 1u);
    EXPECT_EQ(scalarInt(db.connection(), "SELECT COUNT(*) FROM meters"), 1);
}

TEST(DatabaseSchema, OldFileGainsMissingColumnsWithNulls) {
    TempDir dir;
    const std::string path = dir.file("old.db");
    {
        // A bare Connection with the CREATE flag writes tables without going through
        // ServerDatabase, so the file has only the older columns until open() runs.
        Connection old(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        old.exec(
            "CREATE TABLE addresses (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT NOT "
            "NULL, street TEXT NOT NULL DEFAULT '', city TEXT NOT NULL DEFAULT '', state TEXT "
            "NOT NULL DEFAULT '', zip TEXT NOT NULL DEFAULT '', added_at TEXT NOT NULL)");
        old.exec(
            "CREATE TABLE meters (id INTEGER PRIMARY KEY AUTOINCREMENT, ert_id INTEGER NOT "
            "NULL UNIQUE, name TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL DEFAULT "
            "'unknown', protocol TEXT NOT NULL DEFAULT '', added_at TEXT NOT NULL)");
        old.exec(
            "INSERT INTO addresses(label, added_at) VALUES ('home', '2024-01-01T00:00:00.000')");
        old.exec(
            "INSERT INTO meters(ert_id, name, kind, protocol, added_at) VALUES (55, 'Meter "
            "55', 'gas', 'SCM', '2024-01-01T00:00:00.000')");
        old.exec(
            "CREATE TABLE readings (id INTEGER PRIMARY KEY AUTOINCREMENT, meter_id INTEGER NOT "
            "NULL REFERENCES meters(id), consumption INTEGER NOT NULL, timestamp TEXT NOT NULL, "
            "protocol TEXT NOT NULL)");
        old.exec(
            "INSERT INTO readings(meter_id, consumption, timestamp, protocol) VALUES (1, 9, "
            "'2024-01-01T00:00:00.000', 'SCM')");
        old.close();
    }
    ServerDatabase db(path);
    db.open();
    Connection& c = db.connection();
    // The added columns lat and lng read as NULL on the row that existed before them.
    EXPECT_EQ(scalarInt(c, "SELECT COUNT(*) FROM addresses WHERE lat IS NULL AND lng IS NULL"), 1);
    // The reading's type was not kept then, and this server's own dongle heard it.
    EXPECT_EQ(scalarInt(c,
                        "SELECT COUNT(*) FROM readings WHERE msg_type IS NULL AND "
                        "receiver_id IS NULL AND consumption = 9"),
              1);
    const auto meters = db.allMeters();
    ASSERT_EQ(meters.size(), 1u);
    EXPECT_EQ(meters[0].ertId, 55);
    // The missing address_id reads as nullopt both through allMeters and through meterAddressId.
    EXPECT_EQ(meters[0].addressId, std::nullopt);
    EXPECT_EQ(db.meterAddressId(meters[0].id), std::nullopt);
}

// A file of the layout before: 4 KiB pages, a second readings index and an insert trigger
// that wrote its pending mark for every reading. It opens without recomputing its figures,
// loses the index, keeps its pages, and the figures still follow new readings.
TEST(DatabaseSchema, FileOfTheLayoutBeforeIsBroughtUpToDateInPlace) {
    TempDir dir;
    const std::string path = dir.file("before.db");
    testing::FixedClock clock(testing::at(2024, 5, 1, 12));
    {
        // SQLite fixes the page size only when the first page is written. Creating keep_page_size
        // writes the file, so 4096 stays even though ServerDatabase may ask for another size
        // later.
        Connection old(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        old.exec("PRAGMA page_size=4096");
        old.exec("CREATE TABLE keep_page_size (x)");
    }
    std::int64_t meterId = 0;
    {
        ServerDatabase db(path);
        db.open();
        Connection& c = db.connection();
        // Rebuilds the earlier layout: an extra readings index, plus an insert trigger that
        // upserts a pending mark for every reading and keeps the earliest timestamp with min().
        c.exec("CREATE INDEX idx_readings_meter ON readings(meter_id, timestamp DESC)");
        c.exec("DROP TRIGGER usage_pending_insert");
        c.exec(
            "CREATE TRIGGER usage_pending_insert AFTER INSERT ON readings BEGIN INSERT INTO "
            "usage_pending(meter_id, since) VALUES (NEW.meter_id, NEW.timestamp) ON "
            "CONFLICT(meter_id) DO UPDATE SET since = min(since, excluded.since); END");
        testing::insertAt(db, clock, testing::at(2024, 5, 1, 10), 77, 100);
        testing::insertAt(db, clock, testing::at(2024, 5, 1, 11), 77, 110);
        meterId = *db.getMeterIdByErtId(77);
        ASSERT_FALSE(db.hourlyUsage(meterId, 24).empty());
        // A row no recomputation would keep.
        c.exec("INSERT INTO usage_hourly(meter_id, hour, usage, samples) VALUES (999, 1, 5, 1)");
        db.close();
    }
    ServerDatabase db(path);
    db.open();
    Connection& c = db.connection();
    EXPECT_FALSE(namesOf(c, "index").contains("idx_readings_meter"));
    EXPECT_EQ(scalarInt(c, "PRAGMA page_size"), 4096);
    // wal_autocheckpoint counts pages, so the byte bound has to be divided by the page size the
    // file kept.
    EXPECT_EQ(scalarInt(c, "PRAGMA wal_autocheckpoint"), kWalBoundBytes / 4096);
    EXPECT_EQ(scalarInt(c, "SELECT COUNT(*) FROM usage_hourly WHERE meter_id = 999"), 1);
    EXPECT_EQ(scalarText(c, "PRAGMA integrity_check"), "ok");

    // The new trigger: a later reading of a meter already marked leaves the mark alone (one
    // row written: the reading), an earlier one moves it back, and the figures take both in.
    const auto markOf = [&] {
        // The scalar subquery is null when the meter has no pending row, and IFNULL turns that
        // into 'none'.
        return scalarText(c, "SELECT IFNULL((SELECT since FROM usage_pending WHERE meter_id = " +
                                 std::to_string(meterId) + "), 'none')");
    };
    // Taken before the three new readings, so the difference counts only them. The last reading so
    // far is 110 at 11:00; the new ones end at 116, and 116 - 110 gives the 6 checked at the end.
    const double before = db.usageTotals(meterId).current;
    EXPECT_EQ(markOf(), "none");
    testing::insertAt(db, clock, testing::at(2024, 5, 1, 11, 30), 77, 112);
    EXPECT_EQ(markOf(), "2024-05-01T11:30:00.000");
    // total_changes also counts rows that triggers write. Exactly one more change after the 11:50
    // insert means the trigger left the 11:30 mark untouched, because 11:50 is later.
    const auto changes = scalarInt(c, "SELECT total_changes()");
    testing::insertAt(db, clock, testing::at(2024, 5, 1, 11, 50), 77, 116);
    EXPECT_EQ(scalarInt(c, "SELECT total_changes()"), changes + 1);
    EXPECT_EQ(markOf(), "2024-05-01T11:30:00.000");
    // 11:20 comes before the 11:30 mark, so the mark moves back to it.
    testing::insertAt(db, clock, testing::at(2024, 5, 1, 11, 20), 77, 111);
    EXPECT_EQ(markOf(), "2024-05-01T11:20:00.000");
    EXPECT_DOUBLE_EQ(db.usageTotals(meterId).current - before, 6.0);
}

TEST(DatabaseOpen, FailuresThrowWithCodeAndClearMessage) {
    TempDir dir;
    const std::string garbage = dir.file("garbage.db");
    {
        // 4096 'x' bytes are not an SQLite header. Opening this file gets past the open step and
        // fails only when the schema is updated, with NOTADB.
        std::ofstream out(garbage, std::ios::binary);
        out << std::string(4096, 'x');
    }
    const struct {
        std::string path;
        int primaryCode;
        const char* messagePart;
    } cases[] = {
        {garbage, SQLITE_NOTADB, "updating the database schema: file is not a database"},
        {dir.file("no/such/folder/x.db"), SQLITE_CANTOPEN, "opening the database: unable to open"},
        {dir.path().string(), SQLITE_CANTOPEN, "opening the database"},
    };
    for (const auto& tc : cases) {
        ServerDatabase db(tc.path);
        try {
            db.open();
            ADD_FAILURE() << "open() succeeded on " << tc.path;
        } catch (const SqliteError& e) {
            // The comparison is against the primary code, so code() must not carry extended result
            // bits for these cases.
            EXPECT_EQ(e.code(), tc.primaryCode) << e.what();
            EXPECT_THAT(e.what(), HasSubstr(tc.messagePart));
        }
        // A failed open leaves nothing open: operations refuse, close is harmless.
        EXPECT_THROW(db.getSetting("host_id"), SqliteError);
        EXPECT_NO_THROW(db.close());
    }
}

TEST(DatabaseOpen, FileNamePrefixIsNotReadAsUri) {
    TempDir dir;
    const auto cwd = std::filesystem::current_path();
    // The working directory moves into the temporary folder, so the relative name is created
    // there; it is restored at 597.
    std::filesystem::current_path(dir.path());
    {
        // If this name were read as a URI, mode=ro would open the file read-only and setSetting
        // would fail. The test then finds a file with exactly this literal name.
        ServerDatabase db("file:plain.db?mode=ro");
        db.open();
        db.setSetting("k", "v");
        db.close();
    }
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:plain.db?mode=ro"));
}

TEST(DatabaseLifecycle, CloseIsIdempotentAndOperationsNeedAnOpenDatabase) {
    TempDir dir;
    ServerDatabase db(dir.file("life.db"));
    // Calls before open() throw SqliteError, and so does a second open() while already open.
    EXPECT_THROW(db.allMeters(), SqliteError);
    db.open();
    EXPECT_THROW(db.open(), SqliteError);
    db.usageTotals(1);  // leaves a prepared statement behind for close() to finalize
    db.close();
    EXPECT_NO_THROW(db.close());
    try {
        db.insertReading(1, 7, "SCM", 1);
        ADD_FAILURE() << "insertReading after close succeeded";
    } catch (const SqliteError& e) {
        // Use after close reports SQLITE_MISUSE rather than any other code.
        EXPECT_EQ(e.code(), SQLITE_MISUSE);
    }
}

TEST(Settings, MissingReplacedAndNullValues) {
    ServerDatabase db(":memory:");
    db.open();
    EXPECT_EQ(db.getSetting("never_written"), std::nullopt);
    db.setSetting("unit_cost_gas", "1.25");
    EXPECT_EQ(db.getSetting("unit_cost_gas"), "1.25");
    db.setSetting("unit_cost_gas", "2.5");
    EXPECT_EQ(db.getSetting("unit_cost_gas"), "2.5");
    // Writing an existing key replaces its value, so the table still holds only one row.
    EXPECT_EQ(scalarInt(db.connection(), "SELECT COUNT(*) FROM settings"), 1);
    db.connection().exec("INSERT INTO settings(key, value) VALUES ('nothing', NULL)");
    // A stored NULL value reads the same as a key that was never written.
    EXPECT_EQ(db.getSetting("nothing"), std::nullopt);
    // Keys are bound, never spliced into the SQL.
    db.setSetting("x'); DROP TABLE settings; --", "y");
    EXPECT_EQ(db.getSetting("x'); DROP TABLE settings; --"), "y");
}

TEST(HostId, CreatedOnceInTheRightForm) {
    ServerDatabase db(":memory:");
    db.open();
    // Returns twelve lowercase hex digits, stores them under host_id, and gives back the same
    // value on later calls.
    const std::string id = db.ensureHostId();
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{12}"));
    EXPECT_EQ(db.ensureHostId(), id);
    EXPECT_EQ(db.getSetting("host_id"), id);
}

// Only an empty stored value is replaced, and the new id is then stored. Any non-empty value is
// kept as it is, even one that is not hex.
TEST(HostId, StoredValueRules) {
    const struct {
        const char* stored;
        bool kept;
    } cases[] = {
        {"", false},
        {"Not-Hex-At-All!", true},
        {"0123456789ab", true},
    };
    for (const auto& tc : cases) {
        ServerDatabase db(":memory:");
        db.open();
        db.setSetting("host_id", tc.stored);
        const std::string id = db.ensureHostId();
        if (tc.kept) {
            EXPECT_EQ(id, tc.stored);
        } else {
            EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{12}"));
            EXPECT_EQ(db.getSetting("host_id"), id);
        }
    }
}

TEST(HostId, TwoDatabasesGetDifferentIds) {
    // Each ":memory:" database is a separate store, so both get their own host_id.
    ServerDatabase a(":memory:");
    ServerDatabase b(":memory:");
    a.open();
    b.open();
    // 48 random bits: equal ids would mean the generator is not random.
    EXPECT_NE(a.ensureHostId(), b.ensureHostId());
}

}  // namespace
}  // namespace quillaby::db
