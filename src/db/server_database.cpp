#include "db/server_database.h"

#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <set>
#include <stdexcept>
#include <utility>

#include "db/retention.h"
#include "db/rollup.h"
#include "db/settings.h"
#include "meter/meter.h"
#include "meter/usage.h"
#include "util/hex.h"
#include "util/time.h"

namespace quillaby::db {
namespace {

constexpr std::string_view kSchemaContext = "updating the database schema";

// The schema steps, in the order a file of any earlier layout is brought up to date. The
// ALTERs add columns that older files lack; on a current file they fail and the
// failure means nothing.
struct MigrationStep {
    std::string_view sql;
    bool tolerated;
};
constexpr std::array<MigrationStep, 26> kMigration{{
    {"CREATE TABLE IF NOT EXISTS addresses (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "label TEXT NOT NULL, street TEXT NOT NULL DEFAULT '', city TEXT NOT NULL DEFAULT '', "
     "state TEXT NOT NULL DEFAULT '', zip TEXT NOT NULL DEFAULT '', lat REAL, lng REAL, "
     "added_at TEXT NOT NULL)",
     false},
    {"ALTER TABLE addresses ADD COLUMN lat REAL", true},
    {"ALTER TABLE addresses ADD COLUMN lng REAL", true},
    {"CREATE TABLE IF NOT EXISTS meters (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "ert_id INTEGER NOT NULL UNIQUE, name TEXT NOT NULL DEFAULT '', "
     "kind TEXT NOT NULL DEFAULT 'unknown', protocol TEXT NOT NULL DEFAULT '', "
     "address_id INTEGER REFERENCES addresses(id), added_at TEXT NOT NULL)",
     false},
    {"ALTER TABLE meters ADD COLUMN address_id INTEGER REFERENCES addresses(id)", true},
    {"CREATE TABLE IF NOT EXISTS readings (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "meter_id INTEGER NOT NULL REFERENCES meters(id), consumption INTEGER NOT NULL, "
     "timestamp TEXT NOT NULL, protocol TEXT NOT NULL)",
     false},
    {"CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT)", false},
    // Net meters' exported-energy register, beside their reading rather than in a column
    // that every other reading would carry empty.
    {"CREATE TABLE IF NOT EXISTS reading_generation (reading_id INTEGER PRIMARY KEY "
     "REFERENCES readings(id), generation INTEGER NOT NULL)",
     false},
    {"CREATE TABLE IF NOT EXISTS weather (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "address_id INTEGER NOT NULL REFERENCES addresses(id), temp_f REAL NOT NULL, "
     "condition TEXT NOT NULL, humidity INTEGER NOT NULL DEFAULT 0, "
     "wind_mph REAL NOT NULL DEFAULT 0, fetched_at TEXT NOT NULL)",
     false},
    {"CREATE INDEX IF NOT EXISTS idx_weather_addr ON weather(address_id, fetched_at DESC)", false},
    {"CREATE TABLE IF NOT EXISTS daily_weather (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "address_id INTEGER NOT NULL REFERENCES addresses(id), day TEXT NOT NULL, "
     "avg_temp_f REAL, max_temp_f REAL, min_temp_f REAL, source TEXT NOT NULL, "
     "fetched_at TEXT NOT NULL, UNIQUE(address_id, day))",
     false},
    {"CREATE INDEX IF NOT EXISTS idx_daily_weather_addr_day ON daily_weather(address_id, day)",
     false},
    {"CREATE INDEX IF NOT EXISTS idx_readings_cov ON readings(meter_id, timestamp, consumption)",
     false},
    {"PRAGMA journal_mode=WAL", false},
    {"PRAGMA synchronous=NORMAL", false},
    {"PRAGMA cache_size=-8000", false},
    // idx_readings_cov serves every query by meter and time (read backwards for newest
    // first); a second index on the same columns only doubled the pages each reading dirties.
    {"DROP INDEX IF EXISTS idx_readings_meter", false},
    // The owner hides the neighbours' meters; their readings are still stored.
    {"ALTER TABLE meters ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0", true},
    // Signed-in browsers; only a hash of each token is kept, so the file signs nobody in.
    // Times are Unix seconds: they are only compared, never shown.
    {"CREATE TABLE IF NOT EXISTS sessions (token_hash TEXT PRIMARY KEY, "
     "created_at INTEGER NOT NULL, last_used INTEGER NOT NULL)",
     false},
    // Alert episodes: one row from raised to cleared (still null while it stands); the
    // radio's have no meter.
    {"CREATE TABLE IF NOT EXISTS alert_episodes (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "meter_id INTEGER REFERENCES meters(id), kind TEXT NOT NULL, raised TEXT NOT NULL, "
     "cleared TEXT, message TEXT NOT NULL DEFAULT '')",
     false},
    // Retention, step 1 of 2: per meter whose old readings have gone, the hour (hours since
    // 1970-01-01T00:00 of the local clock) before which its figures are final, the time text
    // of the oldest reading kept, the first reading's time, the last gone reading's time and
    // how many went.
    {"CREATE TABLE IF NOT EXISTS usage_final (meter_id INTEGER PRIMARY KEY, hour INTEGER NOT "
     "NULL, kept_from TEXT NOT NULL, first_reading TEXT, last_reading TEXT, pruned INTEGER NOT "
     "NULL DEFAULT 0)",
     false},
    // Retention, step 2 of 2: the bytes the data took (Unix seconds, bytes), once an hour over
    // the last days, for the rate at which the database grows.
    {"CREATE TABLE IF NOT EXISTS storage_samples (at INTEGER PRIMARY KEY, used_bytes INTEGER "
     "NOT NULL)",
     false},
    // Several receivers, step 1 of 4: the receivers whose readings reach this server through
    // the MQTT broker (and this server's own dongle while it collects), with their tallies.
    {"CREATE TABLE IF NOT EXISTS receivers (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "host_id TEXT NOT NULL UNIQUE, name TEXT NOT NULL DEFAULT '', first_seen TEXT NOT NULL, "
     "last_seen TEXT NOT NULL, readings INTEGER NOT NULL DEFAULT 0, "
     "duplicates INTEGER NOT NULL DEFAULT 0, hour TEXT NOT NULL DEFAULT '', "
     "hour_readings INTEGER NOT NULL DEFAULT 0, "
     "previous_hour_readings INTEGER NOT NULL DEFAULT 0)",
     false},
    // Step 2 of 4: what each receiver hears of each meter; small (receivers × meters),
    // updated in place.
    {"CREATE TABLE IF NOT EXISTS receiver_meters (receiver_id INTEGER NOT NULL REFERENCES "
     "receivers(id), meter_id INTEGER NOT NULL REFERENCES meters(id), "
     "readings INTEGER NOT NULL DEFAULT 0, last_seen TEXT NOT NULL, signal_db REAL, "
     "PRIMARY KEY (receiver_id, meter_id)) WITHOUT ROWID",
     false},
    // Steps 3 and 4: which receiver heard a reading, and its message type, are columns of
    // readings rather than a side table. A collector stores mostly other receivers' readings;
    // a side table would add a row and a B-tree to write for each, where a column costs a byte
    // of the row already written (NULL, this server's own dongle, costs nothing). The message
    // type is kept so that a reading passed on later says what it said.
    {"ALTER TABLE readings ADD COLUMN msg_type INTEGER", true},
    {"ALTER TABLE readings ADD COLUMN receiver_id INTEGER REFERENCES receivers(id)", true},
}};

}  // namespace

ServerDatabase::ServerDatabase(std::string path) : _path(std::move(path)) {}

ServerDatabase::~ServerDatabase() {
    try {
        close();
    } catch (...) {
        // A destructor must not throw; close() is the place to see a failing close.
    }
}

namespace {
// Every row of a readings query that selects consumption, timestamp, protocol and id.
std::vector<ReadingRow> readingRowsOf(Statement& st) {
    std::vector<ReadingRow> rows;
    while (st.step()) {
        ReadingRow row{{st.column("consumption").getInt64(), st.column("timestamp").getText(),
                        st.column("protocol").getText()},
                       {}};
        row.key = {row.reading.timestamp, row.reading.consumption, st.column("id").getInt64()};
        rows.push_back(std::move(row));
    }
    return rows;
}
}  // namespace

MeterRecord meterRecordOf(Statement& row) {
    return {row.column("id").getInt64(),      row.column("ert_id").getInt64(),
            row.column("name").getText(),     row.column("kind").getText(),
            row.column("protocol").getText(), row.column("address_id").optionalInt64(),
            row.column("added_at").getText(), row.column("hidden").getInt64() != 0};
}

namespace {
constexpr int kBusyTimeoutMs = 2000;
}  // namespace

void ServerDatabase::open() {
    _openWith(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

void ServerDatabase::openExisting() {
    _openWith(SQLITE_OPEN_READWRITE);
}

void ServerDatabase::_openWith(int flags) {
    if (_db)
        throw SqliteError(SQLITE_MISUSE, "opening the database", "the database is already open");
    _db = std::make_unique<Connection>(plainFileName(_path), flags);
    // Users set unit costs and addresses with the sqlite3 shell while the server runs; wait
    // briefly for its write lock instead of failing (and losing) the reading being stored.
    _db->setBusyTimeout(kBusyTimeoutMs);
    try {
        _migrate();
        _boundLog();
        // Debian builds SQLite to overwrite everything deleted with zeros, free pages
        // included: every page a retention pass frees would be written twice more (log and
        // file) only to be blanked. Deleted rows are still zeroed on the pages that are
        // written anyway.
        _db->exec("PRAGMA secure_delete=FAST", kSchemaContext);
    } catch (...) {
        // A file we cannot bring up to date is not kept open half-migrated.
        _statements.clear();
        _db.reset();
        throw;
    }
}

void ServerDatabase::_migrate() {
    // Only a new, empty file takes it (an existing file keeps its page size). A reading dirties
    // a few pages, each written whole to the log and again at the checkpoint: small pages
    // write far fewer bytes per reading, which is what wears an SD card.
    _db->exec("PRAGMA page_size=" + std::to_string(kNewFilePageSize), kSchemaContext);
    for (const MigrationStep& step : kMigration) {
        if (step.tolerated) {
            try {
                _db->exec(step.sql, kSchemaContext);
            } catch (const SqliteError&) {
                // Expected on every file that already has the column.
            }
        } else {
            _db->exec(step.sql, kSchemaContext);
        }
    }
    ensureUsageRollup(
        *_db, [this](std::string_view sql) -> Statement& { return _statement(sql); },
        [](const std::string& line) { std::cout << line << std::endl; });
}

void ServerDatabase::_boundLog() {
    // A small disk must not fill with the log: SQLite checkpoints after a commit once the log
    // holds the bound's worth of pages, and cuts the file back to the bound when it restarts.
    // Every connection that writes (the readers write the roll-up) checkpoints by its own.
    Statement pageSize(*_db, "PRAGMA page_size");
    const std::int64_t bytes = pageSize.step() ? pageSize.column(0).getInt64() : 4096;
    // With the large bound the server checkpoints from a read connection when the log holds
    // the bound (server/storage_watch), so that no write waits for the pages going to the
    // file; SQLite's own checkpoint, in the commit that crosses it, comes only at twice that.
    const std::int64_t checkpointAt = _logBound >= kLargeWalBoundBytes ? 2 * _logBound : _logBound;
    _db->exec("PRAGMA journal_size_limit=" + std::to_string(_logBound), kSchemaContext);
    _db->exec("PRAGMA wal_autocheckpoint=" +
                  std::to_string(std::max<std::int64_t>(16, checkpointAt / bytes)),
              kSchemaContext);
}

void ServerDatabase::truncateLog() {
    Connection& c = connection();
    c.setBusyTimeout(0);
    try {
        c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (...) {
        c.setBusyTimeout(kBusyTimeoutMs);
        throw;
    }
    c.setBusyTimeout(kBusyTimeoutMs);
}

void ServerDatabase::setLogBound(std::int64_t bytes) {
    _logBound = bytes;
    if (_db) _boundLog();
}

void ServerDatabase::close() {
    if (!_db) return;
    // Statements first, so the connection closes for real rather than as a zombie. The
    // figures kept between calls belong to this connection's count of changes.
    _statements.clear();
    _wholeHours.reset();
    _meterCount.reset();
    std::unique_ptr<Connection> db = std::move(_db);
    db->close();
}

Connection& ServerDatabase::connection() {
    return _open();
}

Connection& ServerDatabase::_open() {
    if (!_db) throw SqliteError(SQLITE_MISUSE, "using the database", "the database is not open");
    return *_db;
}

Statement& ServerDatabase::_statement(std::string_view sql) {
    Connection& db = _open();
    auto found = _statements.find(sql);
    if (found == _statements.end()) {
        found = _statements.emplace(std::string(sql), Statement(db, sql)).first;
    }
    Statement& statement = found->second;
    statement.reset();
    return statement;
}

std::optional<std::string> ServerDatabase::getSetting(std::string_view key) {
    Statement& st = _statement("SELECT value FROM settings WHERE key=?");
    ResetOnExit guard(st);
    st.bindAll(key);
    return firstRow(st, [](Statement& row) { return row.column("value").optionalText(); })
        .value_or(std::nullopt);
}

void ServerDatabase::setSetting(std::string_view key, std::string_view value) {
    Statement& st = _statement("INSERT OR REPLACE INTO settings(key, value) VALUES (?, ?)");
    ResetOnExit guard(st);
    st.bindAll(key, value);
    st.run();
}

std::string ServerDatabase::ensureHostId() {
    Settings settings(*this);
    if (auto stored = settings.hostId()) return *stored;
    std::array<unsigned char, 6> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("creating the host id: the random generator failed");
    }
    std::string id = util::hex(bytes);
    settings.setHostId(id);
    return id;
}

std::int64_t ServerDatabase::_ensureMeterId(std::int64_t ertId, std::int64_t ertType,
                                            std::string_view protocol) {
    if (auto id = getMeterIdByErtId(ertId)) return *id;
    Statement& st =
        _statement("INSERT INTO meters(ert_id, name, kind, protocol, added_at) VALUES (?,?,?,?,?)");
    ResetOnExit guard(st);
    st.bindAll(ertId, meter::defaultName(ertId),
               meter::kindName(meter::kindFromType(protocol, ertType)), protocol,
               util::localTimeText(util::now()));
    st.run();
    const std::int64_t id = _db->lastInsertRowId();
    if (_meterCount) ++*_meterCount;
    if (meterCount() > _meterLimit) _pruneMeters(id);
    return id;
}

void ServerDatabase::setMeterBound(std::int64_t limit, std::set<std::int64_t> keptErtIds) {
    _meterLimit = limit;
    _listed->set(std::move(keptErtIds));
}

std::set<std::int64_t> ServerDatabase::householdList() {
    std::set<std::int64_t> listed = _listed->get();
    listed.merge(Settings(*this).netIdmMeters());
    return listed;
}

std::int64_t ServerDatabase::meterCount() {
    if (!_meterCount) {
        Statement& st = _statement("SELECT COUNT(*) FROM meters");
        ResetOnExit guard(st);
        _meterCount = st.step() ? st.column(0).getInt64() : 0;
    }
    return *_meterCount;
}

void ServerDatabase::_pruneMeters(std::int64_t newMeterId) {
    // Down to 1 % below the limit, so that a stream of new ids prunes in batches.
    const std::int64_t target = _meterLimit - _meterLimit / 100;
    std::int64_t excess = meterCount() - target;
    const std::set<std::int64_t> kept = householdList();
    std::vector<std::int64_t> victims;
    {
        Statement& st = _statement(
            "SELECT id, ert_id FROM meters WHERE id != ? AND address_id IS NULL AND "
            "(name = '' OR name = 'Meter ' || ert_id) ORDER BY (SELECT MAX(timestamp) FROM "
            "readings WHERE meter_id = meters.id) IS NOT NULL, (SELECT MAX(timestamp) FROM "
            "readings WHERE meter_id = meters.id), id");
        ResetOnExit guard(st);
        st.bindAll(newMeterId);
        while (excess > 0 && st.step()) {
            if (kept.contains(st.column(1).getInt64())) continue;
            victims.push_back(st.column(0).getInt64());
            --excess;
        }
    }
    // All of a meter or nothing: in the caller's transaction, else in one of their own.
    std::optional<Transaction> transaction;
    if (!_open().inTransaction()) transaction.emplace(_open(), Transaction::Behavior::immediate);
    for (const std::int64_t id : victims) {
        for (const char* sql :
             {"DELETE FROM reading_generation WHERE reading_id IN (SELECT id FROM readings WHERE "
              "meter_id = ?)",
              "DELETE FROM readings WHERE meter_id = ?",
              "DELETE FROM usage_hourly WHERE meter_id = ?",
              "DELETE FROM usage_pending WHERE meter_id = ?",
              "DELETE FROM receiver_meters WHERE meter_id = ?",
              "DELETE FROM usage_final WHERE meter_id = ?", "DELETE FROM meters WHERE id = ?"}) {
            Statement& st = _statement(sql);
            ResetOnExit guard(st);
            st.bindAll(id);
            st.run();
        }
    }
    if (transaction) transaction->commit();
    _meterCount = std::nullopt;
    _prunedMeters += victims.size();
}

std::int64_t ServerDatabase::insertReading(std::int64_t ertId, std::int64_t ertType,
                                           std::string_view protocol, std::int64_t consumption,
                                           std::optional<std::int64_t> generation,
                                           std::optional<util::TimePoint> decodedAt) {
    return _insertReading(ertId, ertType, protocol, consumption, generation,
                          decodedAt.value_or(util::now()), std::nullopt);
}

std::int64_t ServerDatabase::_insertReading(std::int64_t ertId, std::optional<std::int64_t> msgType,
                                            std::string_view protocol, std::int64_t consumption,
                                            std::optional<std::int64_t> generation,
                                            util::TimePoint at,
                                            std::optional<std::int64_t> receiverId) {
    // A reading and its generation register are stored together or not at all: in the
    // caller's transaction (readings are stored in groups), else in one of their own.
    std::optional<Transaction> transaction;
    if (generation && !_open().inTransaction())
        transaction.emplace(_open(), Transaction::Behavior::immediate);
    // A type nobody knows gives the kind "unknown": no type maps to a kind from -1.
    const std::int64_t meterId = _ensureMeterId(ertId, msgType.value_or(-1), protocol);
    std::int64_t readingId = 0;
    {
        Statement& st = _statement(
            "INSERT INTO readings(meter_id, consumption, timestamp, protocol, msg_type, "
            "receiver_id) VALUES (?,?,?,?,?,?)");
        ResetOnExit guard(st);
        // A trigger notes the meter's new reading; its usage figures follow when next read.
        st.bindAll(meterId, consumption, util::localTimeText(at), protocol);
        if (msgType) {
            st.bind(5, *msgType);
        } else {
            st.bind(5, nullptr);
        }
        if (receiverId) {
            st.bind(6, *receiverId);
        } else {
            st.bind(6, nullptr);
        }
        st.run();
        readingId = _db->lastInsertRowId();
    }
    if (!generation) return readingId;
    Statement& st =
        _statement("INSERT INTO reading_generation(reading_id, generation) VALUES (?,?)");
    ResetOnExit guard(st);
    st.bindAll(readingId, *generation);
    st.run();
    if (transaction) transaction->commit();
    return readingId;
}

std::optional<std::int64_t> ServerDatabase::readingGeneration(std::int64_t readingId) {
    Statement& st = _statement("SELECT generation FROM reading_generation WHERE reading_id=?");
    ResetOnExit guard(st);
    st.bindAll(readingId);
    return firstRow(st, [](Statement& row) { return row.column("generation").getInt64(); });
}

std::optional<std::string> ServerDatabase::meterKind(std::int64_t meterId) {
    Statement& st = _statement("SELECT kind FROM meters WHERE id=?");
    ResetOnExit guard(st);
    st.bindAll(meterId);
    return firstRow(st, [](Statement& row) { return row.column("kind").getText(); });
}

std::vector<MeterRecord> ServerDatabase::allMeters() {
    Statement& st = _statement(
        "SELECT id, ert_id, name, kind, protocol, address_id, added_at, hidden FROM meters "
        "ORDER BY added_at, id");
    ResetOnExit guard(st);
    std::vector<MeterRecord> meters;
    while (st.step()) {
        meters.push_back(meterRecordOf(st));
    }
    return meters;
}

std::optional<std::int64_t> ServerDatabase::getMeterIdByErtId(std::int64_t ertId) {
    Statement& st = _statement("SELECT id FROM meters WHERE ert_id=?");
    ResetOnExit guard(st);
    st.bindAll(ertId);
    return firstRow(st, [](Statement& row) { return row.column("id").getInt64(); });
}

std::optional<std::int64_t> ServerDatabase::meterAddressId(std::int64_t meterId) {
    Statement& st = _statement("SELECT address_id FROM meters WHERE id=?");
    ResetOnExit guard(st);
    st.bindAll(meterId);
    return firstRow(st, [](Statement& row) { return row.column("address_id").optionalInt64(); })
        .value_or(std::nullopt);
}

std::vector<ReadingRecord> ServerDatabase::recentReadings(std::int64_t meterId,
                                                          std::int64_t limit) {
    Statement& st = _statement(
        "SELECT consumption, timestamp, protocol FROM readings WHERE meter_id=? ORDER BY "
        "timestamp DESC LIMIT ?");
    ResetOnExit guard(st);
    st.bindAll(meterId, limit);
    std::vector<ReadingRecord> readings;
    while (st.step()) {
        readings.push_back({st.column("consumption").getInt64(), st.column("timestamp").getText(),
                            st.column("protocol").getText()});
    }
    return readings;
}

std::vector<ReadingRow> ServerDatabase::readingsAfter(std::int64_t meterId,
                                                      const std::optional<ReadingKey>& after,
                                                      std::int64_t limit) {
    // Ties in time keep the order in which recentReadings returns them: both read
    // idx_readings_cov backwards, which lists equal times by consumption, then row id.
    Statement& st = _statement(
        after ? "SELECT id, consumption, timestamp, protocol FROM readings WHERE meter_id=? AND "
                "(timestamp, consumption, id) < (?,?,?) "
                "ORDER BY timestamp DESC, consumption DESC, id DESC LIMIT ?"
              : "SELECT id, consumption, timestamp, protocol FROM readings WHERE meter_id=? "
                "ORDER BY timestamp DESC, consumption DESC, id DESC LIMIT ?");
    ResetOnExit guard(st);
    if (after)
        st.bindAll(meterId, after->timestamp, after->consumption, after->id, limit);
    else
        st.bindAll(meterId, limit);
    return readingRowsOf(st);
}

std::vector<MeterRecord> ServerDatabase::visibleMetersAfter(const std::optional<MeterKey>& after,
                                                            std::int64_t limit) {
    // The order of allMeters, so that the pieces join into the list it gives.
    Statement& st = _statement(
        after ? "SELECT id, ert_id, name, kind, protocol, address_id, added_at, hidden FROM meters "
                "WHERE hidden=0 AND (added_at, id) > (?,?) ORDER BY added_at, id LIMIT ?"
              : "SELECT id, ert_id, name, kind, protocol, address_id, added_at, hidden FROM meters "
                "WHERE hidden=0 ORDER BY added_at, id LIMIT ?");
    ResetOnExit guard(st);
    if (after)
        st.bindAll(after->addedAt, after->id, limit);
    else
        st.bindAll(limit);
    std::vector<MeterRecord> meters;
    while (st.step()) {
        meters.push_back(meterRecordOf(st));
    }
    return meters;
}

UsageWindow ServerDatabase::_usageWindow(std::int64_t meterId, const std::string& bound) {
    const StatementFor statement = statements();
    try {
        catchUpUsage(_open(), statement, meterId);
    } catch (const SqliteError& e) {
        // A full disk or a read-only file takes no write: the figures as last computed still
        // answer (without the newest readings) rather than none at all.
        const int code = e.code();
        if (code != SQLITE_FULL && code != SQLITE_READONLY && code != SQLITE_IOERR &&
            code != SQLITE_BUSY)
            throw;
    }
    if (!_wholeHours) _wholeHours = std::make_unique<WholeHours>();
    return usageWindow(*_db, statement, meterId, bound, *_wholeHours, _finalHoursBefore(meterId));
}

std::int64_t ServerDatabase::_hourUnderWay() {
    return meter::usage::hourStart(
        meter::usage::parseTime(util::localTimeText(util::now())).value_or(kMaxHour));
}

std::int64_t ServerDatabase::_finalHoursBefore(std::int64_t meterId) {
    Statement& st = _statement(
        "SELECT id, ert_id, name, kind, protocol, address_id, added_at, hidden FROM meters "
        "WHERE id=?");
    ResetOnExit guard(st);
    st.bindAll(meterId);
    const auto meter = firstRow(st, [](Statement& row) { return meterRecordOf(row); });
    if (!meter) return kNoFinalHours;
    return retentionHorizon(*meter, Settings(*this).retention(), householdList())
        .value_or(kNoFinalHours);
}

std::optional<std::string> ServerDatabase::firstReadingTime(std::int64_t meterId) {
    Statement& st = _statement(
        "SELECT MIN(t) FROM (SELECT MIN(timestamp) AS t FROM readings WHERE meter_id=?1 UNION "
        "ALL SELECT first_reading FROM usage_final WHERE meter_id=?1)");
    ResetOnExit guard(st);
    st.bindAll(meterId);
    return firstRow(st, [](Statement& row) { return row.column(0).optionalText(); })
        .value_or(std::nullopt);
}

std::vector<ReadingRow> ServerDatabase::readingsBetween(std::int64_t meterId,
                                                        const std::string& from,
                                                        const std::string& to,
                                                        const std::optional<ReadingKey>& after,
                                                        std::int64_t limit) {
    // The order of the covering index read forwards, so that a piece is one range of it.
    Statement& st = _statement(
        after ? "SELECT id, consumption, timestamp, protocol FROM readings WHERE meter_id=? AND "
                "timestamp < ? AND (timestamp, consumption, id) > (?,?,?) "
                "ORDER BY timestamp, consumption, id LIMIT ?"
              : "SELECT id, consumption, timestamp, protocol FROM readings WHERE meter_id=? AND "
                "timestamp >= ? AND timestamp < ? ORDER BY timestamp, consumption, id LIMIT ?");
    ResetOnExit guard(st);
    if (after)
        st.bindAll(meterId, to, after->timestamp, after->consumption, after->id, limit);
    else
        st.bindAll(meterId, from, to, limit);
    return readingRowsOf(st);
}

UsageWindow ServerDatabase::usageWindowBetween(std::int64_t meterId, const std::string& from,
                                               const std::string& to) {
    const StatementFor statement = statements();
    catchUpUsage(_open(), statement, meterId);
    return usageHoursBetween(statement, meterId, from, to);
}

UsageWindow ServerDatabase::usageSince(std::int64_t meterId, const std::string& bound) {
    return _usageWindow(meterId, bound);
}

std::vector<DailyRange> ServerDatabase::dailyReadings(std::int64_t meterId, std::int64_t days) {
    return dailyRangesOf(_usageWindow(meterId, util::daysAgoText(days)));
}

UsageTotals ServerDatabase::usageTotals(std::int64_t meterId) {
    return totalsOf(_usageWindow(meterId, util::hoursAgoText(24)));
}

std::vector<HourlyUsage> ServerDatabase::hourlyUsage(std::int64_t meterId, std::int64_t hours) {
    return hourlyOf(_usageWindow(meterId, util::hoursAgoText(hours)));
}

std::vector<DailyUsage> ServerDatabase::dailyUsage(std::int64_t meterId, std::int64_t days) {
    return dailyOf(_usageWindow(meterId, util::daysAgoText(days)));
}

std::vector<HeatmapCell> ServerDatabase::usageHeatmap(std::int64_t meterId, std::int64_t days) {
    return heatmapOf(_usageWindow(meterId, util::daysAgoText(days)), _hourUnderWay());
}

std::vector<PeakHour> ServerDatabase::peakReadings(std::int64_t meterId, std::int64_t hours) {
    constexpr std::size_t kPeaks = 5;
    return peaksOf(_usageWindow(meterId, util::hoursAgoText(hours)), kPeaks, _hourUnderWay());
}

std::optional<WeatherSnapshot> ServerDatabase::latestWeather(std::int64_t addressId) {
    Statement& st = _statement(
        "SELECT temp_f, condition, humidity, wind_mph, fetched_at FROM weather WHERE "
        "address_id=? ORDER BY fetched_at DESC LIMIT 1");
    ResetOnExit guard(st);
    st.bindAll(addressId);
    return firstRow(st, [](Statement& row) {
        return WeatherSnapshot{row.column("temp_f").getDouble(), row.column("condition").getText(),
                               row.column("humidity").getInt64(),
                               row.column("wind_mph").getDouble(),
                               row.column("fetched_at").getText()};
    });
}

DailyTemps ServerDatabase::dailyWeatherRange(std::int64_t addressId, std::int64_t days) {
    Statement& st = _statement(
        "SELECT day, avg_temp_f, max_temp_f, min_temp_f FROM daily_weather WHERE address_id=? "
        "AND day >= ? ORDER BY day ASC");
    ResetOnExit guard(st);
    st.bindAll(addressId, util::daysAgoDayText(days));
    DailyTemps temps;
    while (st.step()) {
        temps[st.column("day").getText()] = DayTemps{st.column("avg_temp_f").optionalDouble(),
                                                     st.column("max_temp_f").optionalDouble(),
                                                     st.column("min_temp_f").optionalDouble()};
    }
    return temps;
}

std::int64_t ServerDatabase::insertAddress(std::string_view label, std::string_view street,
                                           std::string_view city, std::string_view state,
                                           std::string_view zip, double lat, double lng) {
    Statement& st = _statement(
        "INSERT INTO addresses(label, street, city, state, zip, lat, lng, added_at) VALUES "
        "(?,?,?,?,?,?,?,?)");
    ResetOnExit guard(st);
    st.bindAll(label, street, city, state, zip, lat, lng, util::localTimeText(util::now()));
    st.run();
    return _db->lastInsertRowId();
}

std::vector<AddressEntry> ServerDatabase::addressesWithCoords() {
    Statement& st = _statement(
        "SELECT id, label, lat, lng FROM addresses WHERE lat IS NOT NULL AND lng IS NOT NULL "
        "ORDER BY added_at");
    ResetOnExit guard(st);
    std::vector<AddressEntry> entries;
    while (st.step()) {
        entries.push_back({st.column("id").getInt64(), st.column("label").getText(),
                           st.column("lat").getDouble(), st.column("lng").getDouble()});
    }
    return entries;
}

void ServerDatabase::insertWeather(std::int64_t addressId, double tempF, std::string_view condition,
                                   std::int64_t humidity, double windMph) {
    Statement& st = _statement(
        "INSERT INTO weather(address_id, temp_f, condition, humidity, wind_mph, fetched_at) "
        "VALUES (?,?,?,?,?,?)");
    ResetOnExit guard(st);
    st.bindAll(addressId, tempF, condition, humidity, windMph, util::localTimeText(util::now()));
    st.run();
}

std::vector<std::string> ServerDatabase::missingDailyWeatherDays(std::int64_t addressId,
                                                                 util::TimePoint start,
                                                                 util::TimePoint end) {
    // Candidates step by date, not by 24 hours: after a change back from summer time a
    // 24-hour step from midnight lands at 23:00 of the same date, and the last date of the
    // range would drop out.
    const util::LocalTime first = util::toLocal(start);
    const util::LocalTime last = util::toLocal(end);
    const auto clockOf = [](const util::LocalTime& t) {
        return std::array<int, 4>{t.hour, t.minute, t.second, t.micros};
    };
    std::int64_t lastDate = util::dayNumber(last);
    if (clockOf(first) > clockOf(last)) --lastDate;
    const std::int64_t firstDate = util::dayNumber(first);
    if (start > end || firstDate > lastDate) return {};

    std::vector<std::string> candidates;
    candidates.reserve(static_cast<std::size_t>(lastDate - firstDate + 1));
    for (std::int64_t d = 0; firstDate + d <= lastDate; ++d) {
        candidates.push_back(util::dayText(util::addDays(first, d)));
    }

    Statement& st =
        _statement("SELECT day FROM daily_weather WHERE address_id=? AND day>=? AND day<=?");
    ResetOnExit guard(st);
    st.bindAll(addressId, candidates.front(), candidates.back());
    std::set<std::string, std::less<>> stored;
    while (st.step()) stored.insert(st.column("day").getText());

    std::vector<std::string> missing;
    for (std::string& day : candidates) {
        if (!stored.contains(day)) missing.push_back(std::move(day));
    }
    return missing;
}

void ServerDatabase::upsertDailyWeather(std::int64_t addressId, std::string_view day,
                                        std::optional<double> avgTempF,
                                        std::optional<double> maxTempF,
                                        std::optional<double> minTempF, std::string_view source) {
    Statement& st = _statement(
        "INSERT INTO daily_weather(address_id, day, avg_temp_f, max_temp_f, min_temp_f, source, "
        "fetched_at) VALUES (?,?,?,?,?,?,?) ON CONFLICT(address_id, day) DO UPDATE SET "
        "avg_temp_f = COALESCE(excluded.avg_temp_f, avg_temp_f), "
        "max_temp_f = COALESCE(excluded.max_temp_f, max_temp_f), "
        "min_temp_f = COALESCE(excluded.min_temp_f, min_temp_f), "
        "source     = excluded.source, "
        "fetched_at = excluded.fetched_at");
    ResetOnExit guard(st);
    const auto bindTemp = [&st](int index, std::optional<double> value) {
        if (value) {
            st.bind(index, *value);
        } else {
            st.bind(index, nullptr);
        }
    };
    st.bind(1, addressId);
    st.bind(2, day);
    bindTemp(3, avgTempF);
    bindTemp(4, maxTempF);
    bindTemp(5, minTempF);
    st.bind(6, source);
    st.bind(7, std::string_view(util::localTimeText(util::now())));
    st.run();
}

}  // namespace quillaby::db
