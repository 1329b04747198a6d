/*
 * Keeps per-meter hourly usage figures in usage_hourly, computed from the readings with
 * usage::judge and usage::spread, and turns them into the API's summaries. Triggers on readings
 * record in usage_pending the earliest reading time a change touched for each meter. catchUp
 * recomputes a meter's hours from the first hour such a change can reach, never below the hours
 * usage_final marks final, and then clears the mark. ensureUsageRollup sets up or upgrades the
 * tables and triggers and catches up every marked meter in one immediate transaction; catchUpUsage
 * does the same for one meter. usageWindow joins a partial first hour, computed from readings,
 * with whole hours read through a WholeHours cache, and the functions after it fold that window
 * into totals, days, a heatmap and peaks.
 */
#include "db/rollup.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "meter/meter.h"
#include "meter/usage.h"

namespace quillaby::db {
namespace usage = meter::usage;
namespace {

using usage::kHour;
using usage::Point;

// Also makes loadAround report that history starts or ends without counting rows; figuresOf falls
// back to it when the first pass with kContext is not enough.
constexpr std::int64_t kNoLimit = -1;  // LIMIT -1: every row
// figuresOf tries this many first and rereads without a limit only when usage::spread reports the
// steps incomplete; firstTouchedHour and oldestNeededReading read this many per query.
constexpr std::int64_t kContext = 16;  // readings read on either side of a span first
// Sentinels for an open lower and upper bound: figuresOf turns them into an empty time text
// instead of formatting them.
constexpr std::int64_t kMinTime = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();

// The hour column holds hours since 1970-01-01T00:00 of the local clock.
std::int64_t hourNumber(std::int64_t at) {
    // hourStart rounds down first, so the division is exact, and multiplying the stored number by
    // kHour gives back the hour's start, as readWholeHours and finalHoursOf do.
    return usage::hourStart(at) / kHour;
}

// rollupComplete and upgradeTriggers compare `sql` with the stored text character for character,
// so any change to these strings, even whitespace, counts as a different layout.
struct SchemaObject {
    std::string type;
    std::string name;
    std::string sql;  // exactly as SQLite keeps it in sqlite_master
};

// `row` is "NEW" or "OLD". The upsert only ever lowers `since`: with a mark at time T5, a change
// at T3 moves it to T3, while a change at T7 leaves T5. Times are compared as stored text.
std::string notePending(std::string_view row) {
    return "INSERT INTO usage_pending(meter_id, since) VALUES (" + std::string(row) +
           ".meter_id, " + std::string(row) +
           ".timestamp) ON CONFLICT(meter_id) DO UPDATE SET since = min(since, excluded.since);";
}

// A new reading writes its meter's pending mark only when the mark does not already cover
// it: while nothing reads the figures, readings of a known meter leave the table untouched
// (a page less in the log per group of readings).
std::string notePendingOnInsert() {
    // The ON CONFLICT branch is still needed: a mark can exist with a later `since` than the new
    // reading, and then NOT EXISTS holds and the mark is lowered.
    return "INSERT INTO usage_pending(meter_id, since) SELECT NEW.meter_id, NEW.timestamp "
           "WHERE NOT EXISTS (SELECT 1 FROM usage_pending WHERE meter_id = NEW.meter_id AND "
           "since <= NEW.timestamp) ON CONFLICT(meter_id) DO UPDATE SET since = "
           "min(since, excluded.since);";
}

// The insert trigger of the layout before: replaced as it is, its figures stay valid.
std::string previousInsertTrigger() {
    // Must match, character for character, the text an older database holds, or upgradeTriggers
    // will not recognise the trigger and rollupComplete forces a full rebuild.
    return "CREATE TRIGGER usage_pending_insert AFTER INSERT ON readings BEGIN " +
           notePending("NEW") + " END";
}

// The delete trigger before retention: the same, for every deleted reading.
std::string previousDeleteTrigger() {
    // Same rule as the insert trigger above: only an exact match of this text is upgraded in
    // place.
    return "CREATE TRIGGER usage_pending_delete AFTER DELETE ON readings BEGIN " +
           notePending("OLD") + " END";
}

// The positions are relied on: index 0 is the roll-up table for currentHourlyTable, and 2 and 3
// are the insert and delete triggers that upgradeTriggers replaces.
const std::array<SchemaObject, 5>& rollupObjects() {
    // Built once on first use; every trigger text embeds the upsert from notePending or
    // notePendingOnInsert.
    static const std::array<SchemaObject, 5> objects{{
        {"table", "usage_hourly",
         "CREATE TABLE usage_hourly (meter_id INTEGER NOT NULL, hour INTEGER NOT NULL, "
         "usage REAL NOT NULL, samples INTEGER NOT NULL, max_consumption INTEGER, "
         "min_consumption INTEGER, PRIMARY KEY (meter_id, hour)) WITHOUT ROWID"},
        {"table", "usage_pending",
         "CREATE TABLE usage_pending (meter_id INTEGER PRIMARY KEY, since TEXT NOT NULL)"},
        {"trigger", "usage_pending_insert",
         "CREATE TRIGGER usage_pending_insert AFTER INSERT ON readings BEGIN " +
             notePendingOnInsert() + " END"},
        // A reading older than what retention keeps of its meter changes no figure.
        {"trigger", "usage_pending_delete",
         "CREATE TRIGGER usage_pending_delete AFTER DELETE ON readings WHEN NOT EXISTS (SELECT 1 "
         "FROM usage_final WHERE meter_id = OLD.meter_id AND OLD.timestamp < kept_from) BEGIN " +
             notePending("OLD") + " END"},
        {"trigger", "usage_pending_update",
         "CREATE TRIGGER usage_pending_update AFTER UPDATE OF meter_id, consumption, timestamp "
         "ON readings BEGIN " +
             notePending("OLD") + " " + notePending("NEW") + " END"},
    }};
    return objects;
}

// Brings the triggers of the layouts before up to date without recomputing anything: the
// figures they kept are those the present ones would have.
void upgradeTriggers(Connection& db, std::string_view context) {
    // Each pair is the old trigger text and the object that replaces it; the update trigger has no
    // older form to upgrade.
    const std::array<std::pair<std::string, const SchemaObject*>, 2> upgrades{{
        {previousInsertTrigger(), &rollupObjects()[2]},
        {previousDeleteTrigger(), &rollupObjects()[3]},
    }};
    for (const auto& [previous, current] : upgrades) {
        Statement st(db, "SELECT sql FROM sqlite_master WHERE type='trigger' AND name=?");
        st.bindAll(current->name);
        // A trigger that is absent or in any other form is left alone here; rollupComplete then
        // sees the difference and the caller rebuilds.
        if (!st.step() || st.column(0).getText() != previous) continue;
        // Resets the read of sqlite_master before the schema is changed, so that no statement is
        // left stepping over it.
        st.reset();
        db.exec("DROP TRIGGER " + current->name, context);
        db.exec(current->sql, context);
    }
}

// The roll-up table is there in its present layout: its rows (final ones among them, whose
// readings may be gone) are kept when the rest of the roll-up is made again.
bool currentHourlyTable(Connection& db) {
    Statement st(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='usage_hourly'");
    // Only an exact match of the present table text keeps the table, since final rows in it cannot
    // be computed again.
    return st.step() && st.column(0).getText() == rollupObjects()[0].sql;
}

// True only when all five roll-up objects exist with exactly the text of rollupObjects; one that
// is missing or different means a rebuild.
bool rollupComplete(Connection& db) {
    std::map<std::string, std::string> stored;
    Statement st(db,
                 "SELECT name, sql FROM sqlite_master WHERE name IN ('usage_hourly', "
                 "'usage_pending', 'usage_pending_insert', 'usage_pending_delete', "
                 "'usage_pending_update')");
    while (st.step()) stored[st.column(0).getText()] = st.column(1).getText();
    for (const SchemaObject& object : rollupObjects()) {
        const auto found = stored.find(object.name);
        if (found == stored.end() || found->second != object.sql) return false;
    }
    return true;
}

// The counter width is taken from the meter's protocol name in meters and used by usage::judge and
// spread to tell wraps from other steps.
int counterBitsOf(const StatementFor& statement, std::int64_t meterId) {
    Statement& st = statement("SELECT protocol FROM meters WHERE id=?");
    ResetOnExit guard(st);
    st.bindAll(meterId);
    if (st.step()) {
        if (const auto protocol = meter::protocolFromName(st.column(0).getText()))
            return meter::counterBits(*protocol);
    }
    return 32;  // a meter of no known protocol: the wider counter wraps least often
}

// startsHistory and endsHistory say whether the loaded points reach the meter's first or last
// reading; usage::judge is given both.
struct Loaded {
    std::vector<Point> points;
    bool startsHistory = false;
    bool endsHistory = false;
};

// `at` is the parsed time, and `id` orders readings that share a time.
struct Row {
    std::int64_t at;
    std::int64_t id;
    std::int64_t value;
};

// Steps `st` and appends its rows (id, timestamp, consumption) whose time text is readable.
void appendRows(Statement& st, std::vector<Row>& rows,
                const std::function<void(std::int64_t)>& progress = {}) {
    // Progress is reported in chunks of 65536 rows stepped, unreadable ones included, and the
    // remainder at the end, so the calls add up to the rows read.
    std::int64_t count = 0;
    while (st.step()) {
        const auto at = usage::parseTime(st.column(1).getText());
        if (at) rows.push_back({*at, st.column(0).getInt64(), st.column(2).getInt64()});
        if (progress && ++count % 65536 == 0) progress(65536);
    }
    if (progress) progress(count % 65536);
}

// The meter's readings with `fromText` <= time text < `toText` (no upper end when empty),
// with up to `context` readings on either side (kNoLimit: all), in time order, ties by id.
Loaded loadAround(const StatementFor& statement, std::int64_t meterId, const std::string& fromText,
                  const std::string& toText, std::int64_t context,
                  const std::function<void(std::int64_t)>& progress = {}) {
    std::vector<Row> rows;
    Loaded loaded;
    {
        // Reads up to `context` readings before the span, newest first so that LIMIT keeps the
        // nearest ones; they are reversed into time order below.
        Statement& st = statement(
            "SELECT id, timestamp, consumption FROM readings WHERE meter_id=?1 AND timestamp < ?2 "
            "ORDER BY timestamp DESC LIMIT ?3");
        ResetOnExit guard(st);
        st.bindAll(meterId, fromText, context);
        appendRows(st, rows, progress);
        // Fewer rows than asked means nothing earlier exists: with context 16 and 10 rows
        // returned, the history starts inside what was read.
        loaded.startsHistory =
            context == kNoLimit || static_cast<std::int64_t>(rows.size()) < context;
        std::reverse(rows.begin(), rows.end());
    }
    // Without an upper end every reading from fromText on is read, so the history's end is always
    // included.
    if (toText.empty()) {
        Statement& st = statement(
            "SELECT id, timestamp, consumption FROM readings WHERE meter_id=?1 AND timestamp >= ?2 "
            "ORDER BY timestamp");
        ResetOnExit guard(st);
        st.bindAll(meterId, fromText);
        appendRows(st, rows, progress);
        loaded.endsHistory = true;
    } else {
        Statement& st = statement(
            "SELECT id, timestamp, consumption FROM readings WHERE meter_id=?1 AND timestamp >= ?2 "
            "AND timestamp < ?3 ORDER BY timestamp");
        ResetOnExit guard(st);
        st.bindAll(meterId, fromText, toText);
        // Reads the span, then up to `context` readings after its end, counting only those
        // after-rows to decide whether the history ends.
        appendRows(st, rows);
        const std::size_t before = rows.size();
        Statement& after = statement(
            "SELECT id, timestamp, consumption FROM readings WHERE meter_id=?1 AND timestamp >= ?2 "
            "ORDER BY timestamp LIMIT ?3");
        ResetOnExit afterGuard(after);
        after.bindAll(meterId, toText, context);
        appendRows(after, rows);
        loaded.endsHistory =
            context == kNoLimit || static_cast<std::int64_t>(rows.size() - before) < context;
    }
    const auto earlier = [](const Row& a, const Row& b) {
        return a.at != b.at ? a.at < b.at : a.id < b.id;
    };
    // SQL orders by time text alone, so readings sharing a time text come in no set id order, and
    // text order need not match parsed time; sorting only when needed spares the common case.
    if (!std::is_sorted(rows.begin(), rows.end(), earlier))
        std::sort(rows.begin(), rows.end(), earlier);
    loaded.points.reserve(rows.size());
    for (const Row& r : rows) loaded.points.push_back({r.at, r.value});
    return loaded;
}

// The max and min start at the opposite extremes so the first sample replaces them; an hour with
// usage but no sample keeps them, and rebuildFrom stores NULL for it.
struct HourFigures {
    double usage = 0;
    std::int64_t samples = 0;
    std::int64_t maxConsumption = std::numeric_limits<std::int64_t>::min();
    std::int64_t minConsumption = std::numeric_limits<std::int64_t>::max();
};

// The figures of every hour of [from, to) (to: kMaxTime for no end) that has usage or
// readings, reading more context until the readings show every step that touches it.
std::map<std::int64_t, HourFigures> figuresOf(const StatementFor& statement, std::int64_t meterId,
                                              int bits, std::int64_t from, std::int64_t to,
                                              const std::function<void(std::int64_t)>& progress) {
    const std::string fromText = from == kMinTime ? std::string() : usage::timeText(from);
    const std::string toText = to == kMaxTime ? std::string() : usage::timeText(to);
    std::map<std::int64_t, HourFigures> hours;
    // Two passes: first with kContext readings on each side, then, only if spread reports missing
    // steps, with the whole history.
    for (const std::int64_t context : {kContext, kNoLimit}) {
        const Loaded loaded = loadAround(statement, meterId, fromText, toText, context, progress);
        const auto judgements =
            usage::judge(loaded.points, bits, loaded.startsHistory, loaded.endsHistory);
        // The first pass's partial results are thrown away before each pass fills the map again.
        hours.clear();
        const bool complete =
            usage::spread(loaded.points, judgements, bits, from, to,
                          [&](std::int64_t hour, double part) { hours[hour].usage += part; });
        if (!complete) continue;
        for (const Point& p : loaded.points) {
            // Usage can come from steps whose readings lie outside the span, but samples and the
            // max and min only from readings inside [from, to).
            if (p.at < from || p.at >= to) continue;
            HourFigures& h = hours[usage::hourStart(p.at)];
            h.samples += 1;
            h.maxConsumption = std::max(h.maxConsumption, p.value);
            h.minConsumption = std::min(h.minConsumption, p.value);
        }
        return hours;
    }
    return hours;  // not reached: without a limit the readings are the whole history
}

// Rewrites the roll-up rows of the hours from `from` on.
void rebuildFrom(const StatementFor& statement, std::int64_t meterId, int bits, std::int64_t from,
                 const std::function<void(std::int64_t)>& progress) {
    // Figures are computed before any row is deleted, and the rows of every hour from `from`'s
    // hour on are replaced by them.
    const auto hours = figuresOf(statement, meterId, bits, from, kMaxTime, progress);
    {
        Statement& st = statement("DELETE FROM usage_hourly WHERE meter_id=? AND hour >= ?");
        ResetOnExit guard(st);
        // With kMinTime the bound admits every hour number, so all the meter's rows are deleted.
        st.bindAll(meterId, from == kMinTime ? kMinTime : hourNumber(from));
        st.run();
    }
    Statement& st = statement(
        "INSERT INTO usage_hourly(meter_id, hour, usage, samples, max_consumption, "
        "min_consumption) VALUES (?,?,?,?,?,?)");
    for (const auto& [hour, h] : hours) {
        // Hours with neither usage nor readings get no row, so a missing row reads as zero.
        if (h.samples == 0 && h.usage == 0) continue;
        ResetOnExit guard(st);
        st.bind(1, meterId);
        // Map keys are hour starts; the table holds hour numbers.
        st.bind(2, hour / kHour);
        st.bind(3, h.usage);
        st.bind(4, h.samples);
        if (h.samples > 0) {
            st.bind(5, h.maxConsumption);
            st.bind(6, h.minConsumption);
        } else {
            st.bind(5, nullptr);
            st.bind(6, nullptr);
        }
        st.run();
    }
}

// The first hour whose figures a change of the readings at or after `since` can touch: the
// hour of the last reading before the one just before `since` that is counted. Earlier steps
// end at or before it and involve only readings whose judgement cannot change.
std::int64_t firstTouchedHour(const StatementFor& statement, std::int64_t meterId, int bits,
                              const std::string& since) {
    // An empty mark, which a rebuild writes for every meter, means the whole history is
    // recomputed.
    if (since.empty()) return kMinTime;
    std::vector<Row> rows;
    Statement& st = statement(
        "SELECT id, timestamp, consumption FROM readings WHERE meter_id=?1 AND timestamp < ?2 "
        "ORDER BY timestamp DESC LIMIT ?3");
    ResetOnExit guard(st);
    st.bindAll(meterId, since, kContext);
    appendRows(st, rows);
    // Fewer than kContext readings before `since` means these include the meter's first reading;
    // the end is open because readings at and after `since` exist or may.
    const bool startsHistory = static_cast<std::int64_t>(rows.size()) < kContext;
    std::reverse(rows.begin(), rows.end());
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.at != b.at ? a.at < b.at : a.id < b.id;
    });
    std::vector<Point> points;
    for (const Row& r : rows) points.push_back({r.at, r.value});
    const auto judgements = usage::judge(points, bits, startsHistory, false);
    // Starts one below the last point, skipping the reading just before `since`: with 5 points the
    // indices checked are 3, 2, 1, 0 and the newest counted one wins. Fewer than 2 points check
    // none.
    for (std::size_t i = points.size() >= 2 ? points.size() - 1 : 0; i-- > 0;) {
        if (judgements[i] == usage::Judgement::counted) return usage::hourStart(points[i].at);
    }
    return kMinTime;
}

// Runs inside the caller's transaction, so the rebuild and the removal of the mark commit
// together.
void catchUp(const StatementFor& statement, std::int64_t meterId, const std::string& since,
             const std::function<void(std::int64_t)>& progress) {
    const int bits = counterBitsOf(statement, meterId);
    std::int64_t from = firstTouchedHour(statement, meterId, bits, since);
    // Final hours are never computed again: their readings may be gone.
    if (const auto final = finalHoursOf(statement, meterId))
        from = std::max(from, final->finalBefore);
    rebuildFrom(statement, meterId, bits, from, progress);
    // The mark goes only after the rows are rewritten; a reading stored later sets a new one.
    Statement& st = statement("DELETE FROM usage_pending WHERE meter_id=?");
    ResetOnExit guard(st);
    st.bindAll(meterId);
    st.run();
}

// Collected first because catchUp deletes from usage_pending, which this statement would otherwise
// still be reading.
std::vector<std::pair<std::int64_t, std::string>> pendingMeters(const StatementFor& statement) {
    std::vector<std::pair<std::int64_t, std::string>> pending;
    Statement& st = statement("SELECT meter_id, since FROM usage_pending ORDER BY meter_id");
    ResetOnExit guard(st);
    while (st.step()) pending.emplace_back(st.column(0).getInt64(), st.column(1).getText());
    return pending;
}

// Example: 1234567 has 7 digits; commas go in at positions 4 and then 1, giving 1,234,567.
std::string withThousands(std::int64_t value) {
    std::string digits = std::to_string(value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

}  // namespace

void ensureUsageRollup(Connection& db, const StatementFor& statement, const Say& say) {
    constexpr std::string_view kContextText = "building the hourly usage figures";
    // Immediate takes the write lock at the start, so the checks below and the rebuild see and
    // change the same schema.
    Transaction transaction(db, Transaction::Behavior::immediate);
    // Upgrading first lets a database whose triggers were only in an earlier valid form pass
    // rollupComplete without recomputing anything.
    upgradeTriggers(db, kContextText);
    const bool rebuild = !rollupComplete(db);
    std::int64_t total = 0;
    if (rebuild) {
        // An earlier layout kept the largest and smallest reading per hour; its figures
        // cannot be turned into spread steps, so they are computed again from the readings.
        // A table of the present layout stays: the final hours in it have no readings left
        // to be computed from, and the others are computed again anyway.
        const bool keepHours = currentHourlyTable(db);
        // Removes the objects of every earlier layout as well as the current ones, which are all
        // created again below.
        for (const char* sql :
             {"DROP TRIGGER IF EXISTS readings_hourly_insert",
              "DROP TRIGGER IF EXISTS readings_hourly_delete",
              "DROP TRIGGER IF EXISTS readings_hourly_update",
              "DROP INDEX IF EXISTS idx_readings_other_time",
              "DROP TABLE IF EXISTS readings_hourly", "DROP TRIGGER IF EXISTS usage_pending_insert",
              "DROP TRIGGER IF EXISTS usage_pending_delete",
              "DROP TRIGGER IF EXISTS usage_pending_update",
              "DROP TABLE IF EXISTS usage_pending"}) {
            db.exec(sql, kContextText);
        }
        if (!keepHours) db.exec("DROP TABLE IF EXISTS usage_hourly", kContextText);
        for (const SchemaObject& object : rollupObjects()) {
            // A kept table keeps its rows; catchUp rewrites every hour not final, from kMinTime
            // up.
            if (object.name == "usage_hourly" && keepHours) continue;
            db.exec(object.sql, kContextText);
        }
        // Marks every meter with readings for a full recompute; the loop below clears each mark
        // again.
        db.exec(
            "INSERT INTO usage_pending(meter_id, since) SELECT DISTINCT meter_id, '' FROM "
            "readings",
            kContextText);
        // The count exists only to report progress; it stays 0 when nothing is rebuilt, which
        // keeps the progress messages quiet.
        Statement count(db, "SELECT COUNT(*) FROM readings");
        if (count.step()) total = count.column(0).getInt64();
        if (total > 0) {
            say("Computing hourly usage figures from " + withThousands(total) +
                " stored readings (once, for this database's new layout)...");
        }
    }
    const auto started = std::chrono::steady_clock::now();
    auto lastSaid = started;
    std::int64_t done = 0;
    const auto progress = [&](std::int64_t rows) {
        done += rows;
        const auto now = std::chrono::steady_clock::now();
        // At most one message a second, and only during a rebuild with readings.
        if (total > 0 && now - lastSaid >= std::chrono::seconds(1)) {
            lastSaid = now;
            say("  usage figures: " + withThousands(std::min(done, total)) + " of " +
                withThousands(total) + " readings read");
        }
    };
    for (const auto& [meterId, since] : pendingMeters(statement)) {
        catchUp(statement, meterId, since, progress);
    }
    transaction.commit();
    // The closing line is said only if at least one progress line was, that is when the work took
    // over a second.
    if (total > 0 && lastSaid != started) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        char text[64];
        std::snprintf(text, sizeof text, "  usage figures ready in %.1f s", seconds);
        say(text);
    }
}

// Brings one meter's figures up to date before they are read; without a pending mark there is
// nothing to do.
void catchUpUsage(Connection& db, const StatementFor& statement, std::int64_t meterId) {
    std::optional<std::string> since;
    {
        Statement& st = statement("SELECT since FROM usage_pending WHERE meter_id=?");
        ResetOnExit guard(st);
        st.bindAll(meterId);
        if (st.step()) since = st.column(0).getText();
    }
    if (!since) return;
    std::optional<Transaction> transaction;
    // Joins the caller's transaction when there is one; otherwise opens its own, immediate so the
    // write lock is held before reading.
    if (!db.inTransaction()) transaction.emplace(db, Transaction::Behavior::immediate);
    catchUp(statement, meterId, *since, {});
    if (transaction) transaction->commit();
}

namespace {

std::int64_t dataVersionOf(const StatementFor& statement) {
    Statement& st = statement("PRAGMA data_version");
    ResetOnExit guard(st);
    return st.step() ? st.column(0).getInt64() : -1;
}

void readWholeHours(const StatementFor& statement, std::int64_t meterId, std::int64_t fromHour,
                    WholeHours& cache) {
    cache.hours.clear();
    cache.firstReadingAt.reset();
    cache.lastReadingAt.reset();
    {
        // Only time texts in the stored form count (see usage::parseTime).
        Statement& st = statement(
            "SELECT (SELECT MIN(timestamp) FROM readings WHERE meter_id=?1 AND timestamp >= '0' "
            "AND timestamp < ':' AND timestamp GLOB "
            "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T*'), "
            "(SELECT MAX(timestamp) FROM readings WHERE meter_id=?1 AND timestamp >= '0' AND "
            "timestamp < ':' AND timestamp GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T*')");
        ResetOnExit guard(st);
        st.bindAll(meterId);
        if (st.step()) {
            if (const auto first = st.column(0).optionalText())
                cache.firstReadingAt = usage::parseTime(*first);
            if (const auto last = st.column(1).optionalText())
                cache.lastReadingAt = usage::parseTime(*last);
        }
    }
    // The meter's history reaches back beyond the readings that retention has deleted.
    if (const auto final = finalHoursOf(statement, meterId)) {
        if (final->firstReading) {
            if (const auto first = usage::parseTime(*final->firstReading))
                cache.firstReadingAt = std::min(*first, cache.firstReadingAt.value_or(*first));
        }
        if (final->lastGoneReading) {
            if (const auto last = usage::parseTime(*final->lastGoneReading))
                cache.lastReadingAt = std::max(*last, cache.lastReadingAt.value_or(*last));
        }
    }
    Statement& st = statement(
        "SELECT hour, usage, samples, max_consumption, min_consumption FROM usage_hourly "
        "WHERE meter_id=? AND hour >= ? ORDER BY hour");
    ResetOnExit guard(st);
    st.bindAll(meterId, fromHour == kMinTime ? kMinTime : fromHour / kHour);
    while (st.step()) {
        // NULL max and min, stored for hours with usage but no sample, read as 0.
        cache.hours.push_back({st.column(0).getInt64() * kHour, st.column(1).getDouble(),
                               st.column(2).getInt64(), st.column(3).optionalInt64().value_or(0),
                               st.column(4).optionalInt64().value_or(0)});
    }
}

}  // namespace

// `bound` is a time text lower bound; an unreadable one gives a window over the whole history.
// `finalBefore` is raised to the meter's own final boundary.
UsageWindow usageWindow(Connection& db, const StatementFor& statement, std::int64_t meterId,
                        const std::string& bound, WholeHours& cache, std::int64_t finalBefore) {
    UsageWindow window;
    const auto parsedBound = usage::parseTime(bound);
    window.from = parsedBound.value_or(kMinTime);
    if (const auto final = finalHoursOf(statement, meterId))
        finalBefore = std::max(finalBefore, final->finalBefore);
    // Whole hours from the roll-up; the part of the first hour inside the window from the
    // readings around it.
    std::int64_t firstWholeHour = kMinTime;
    if (parsedBound) {
        const std::int64_t boundHour = usage::hourStart(*parsedBound);
        // Example: a bound at 10:20 gives 10:00 as boundHour and 11:00 as the first whole hour, so
        // [10:20, 11:00) is computed from readings; a bound of exactly 10:00 leaves no partial
        // hour.
        firstWholeHour = boundHour == *parsedBound ? boundHour : boundHour + kHour;
        // A partial hour inside the final hours is left out, because the readings it would need
        // may be gone.
        if (firstWholeHour != boundHour && boundHour >= finalBefore) {
            const auto partial = figuresOf(statement, meterId, counterBitsOf(statement, meterId),
                                           *parsedBound, firstWholeHour, {});
            for (const auto& [hour, h] : partial) {
                if (h.samples == 0 && h.usage == 0) continue;
                window.hours.push_back(
                    {hour, h.usage, h.samples, h.maxConsumption, h.minConsumption});
            }
        }
    }
    // The roll-up may also have been brought up to date by another connection.
    const std::int64_t changes = db.totalChanges();
    const std::int64_t dataVersion = dataVersionOf(statement);
    // The cache is reused only for the same meter and first hour with no write since, by this
    // connection (total changes) or another (data_version).
    if (cache.meterId != meterId || cache.fromHour != firstWholeHour || cache.changes != changes ||
        cache.dataVersion != dataVersion) {
        readWholeHours(statement, meterId, firstWholeHour, cache);
        cache.meterId = meterId;
        cache.fromHour = firstWholeHour;
        cache.changes = changes;
        cache.dataVersion = dataVersion;
    }
    // The partial hour comes first and precedes every whole hour, so the hours stay in time order.
    window.hours.insert(window.hours.end(), cache.hours.begin(), cache.hours.end());
    window.firstReadingAt = cache.firstReadingAt;
    window.lastReadingAt = cache.lastReadingAt;
    return window;
}

// Reads the meter's usage_final row; none means no hour of the meter is final. The hour column is
// an hour number, turned back into a time.
std::optional<FinalHours> finalHoursOf(const StatementFor& statement, std::int64_t meterId) {
    Statement& st = statement(
        "SELECT hour, kept_from, first_reading, last_reading, pruned FROM usage_final WHERE "
        "meter_id=?");
    ResetOnExit guard(st);
    st.bindAll(meterId);
    if (!st.step()) return std::nullopt;
    return FinalHours{st.column(0).getInt64() * kHour, st.column(1).getText(),
                      st.column(2).optionalText(), st.column(3).optionalText(),
                      st.column(4).getInt64()};
}

// Gives the time text of the oldest reading that the figures from `hour` on still need, or none
// when no readable reading is at or after the hour.
std::optional<std::string> oldestNeededReading(const StatementFor& statement, std::int64_t meterId,
                                               std::int64_t hour) {
    const std::string hourText = usage::timeText(hour);
    // The reading just after each one tested decides how it is judged, so the first readable one
    // at or after the hour is found first.
    std::optional<std::int64_t> next;  // the value of the first reading at or after the hour
    {
        Statement& st = statement(
            "SELECT timestamp, consumption FROM readings WHERE meter_id=?1 AND timestamp >= ?2 "
            "ORDER BY timestamp, id");
        ResetOnExit guard(st);
        st.bindAll(meterId, hourText);
        while (!next && st.step()) {
            if (usage::parseTime(st.column(0).getText())) next = st.column(1).getInt64();
        }
    }
    if (!next) return std::nullopt;
    const int bits = counterBitsOf(statement, meterId);
    // The readings before the hour, newest first, read a few at a time until one is counted.
    struct Before {
        std::string text;
        std::int64_t value;
    };
    std::vector<Before> before;
    bool exhausted = false;
    std::string cursorText = hourText;
    std::int64_t cursorId = std::numeric_limits<std::int64_t>::min();
    // Pages backward by (timestamp, id), so readings that share a time are neither skipped nor
    // repeated; unreadable texts advance the cursor but are not kept. A short page ends the
    // history.
    const auto readMore = [&] {
        Statement& st = statement(
            "SELECT id, timestamp, consumption FROM readings WHERE meter_id=?1 AND "
            "(timestamp, id) < (?2, ?3) ORDER BY timestamp DESC, id DESC LIMIT ?4");
        ResetOnExit guard(st);
        st.bindAll(meterId, cursorText, cursorId, kContext);
        std::int64_t rows = 0;
        while (st.step()) {
            ++rows;
            cursorId = st.column(0).getInt64();
            cursorText = st.column(1).getText();
            if (usage::parseTime(cursorText))
                before.push_back({cursorText, st.column(2).getInt64()});
        }
        exhausted = rows < kContext;
    };
    for (std::size_t i = 0;; ++i) {
        while (before.size() < i + 2 && !exhausted) readMore();
        if (i >= before.size()) return hourText;            // no reading before the hour
        if (i + 1 >= before.size()) return before[i].text;  // the meter's first reading
        const std::int64_t n = i == 0 ? *next : before[i - 1].value;
        const auto judged = usage::judge({{0, before[i + 1].value}, {1, before[i].value}, {2, n}},
                                         bits, false, false);
        if (judged[1] == usage::Judgement::counted) return before[i + 1].text;
    }
}

// Whole roll-up hours only, from the hour holding `from` up to, not including, the hour holding
// `to`: 10:20 to 14:00 gives hours 10 to 13. An unreadable bound gives an empty window.
UsageWindow usageHoursBetween(const StatementFor& statement, std::int64_t meterId,
                              const std::string& from, const std::string& to) {
    UsageWindow window;
    const auto first = usage::parseTime(from);
    const auto end = usage::parseTime(to);
    if (!first || !end) return window;
    window.from = usage::hourStart(*first);
    Statement& st = statement(
        "SELECT hour, usage, samples, max_consumption, min_consumption FROM usage_hourly "
        "WHERE meter_id=? AND hour >= ? AND hour < ? ORDER BY hour");
    ResetOnExit guard(st);
    st.bindAll(meterId, hourNumber(*first), hourNumber(*end));
    while (st.step()) {
        window.hours.push_back({st.column(0).getInt64() * kHour, st.column(1).getDouble(),
                                st.column(2).getInt64(), st.column(3).optionalInt64().value_or(0),
                                st.column(4).optionalInt64().value_or(0)});
    }
    return window;
}

double usageSum(double sum) {
    // A part is one step times a fraction, rounded once; the parts of a window number at
    // most a few thousand per step, so their rounding stays far below this bound, while a
    // cut step leaves at least a millionth of a unit in any window worth showing.
    const double whole = std::round(sum);
    // Example: 41.9999999999 is within 4.2e-8 of 42 and becomes 42, while 0.5 stays 0.5.
    return std::abs(sum - whole) <= 1e-9 * std::max(1.0, std::abs(sum)) ? whole : sum;
}

// Sums every hour of the window, the partial first one included, and snaps the total as one value.
UsageTotals totalsOf(const UsageWindow& window) {
    UsageTotals totals{0, 0};
    for (const UsageHour& h : window.hours) {
        totals.current += h.usage;
        totals.currentSamples += h.samples;
    }
    totals.current = usageSum(totals.current);
    return totals;
}

std::vector<HourlyUsage> hourlyOf(const UsageWindow& window) {
    std::vector<HourlyUsage> out;
    out.reserve(window.hours.size());
    for (const UsageHour& h : window.hours)
        out.push_back({usage::hourKey(h.hour), h.usage, h.samples});
    return out;
}

namespace {
// Hours of the same day, in order, handed to `visit` as [first, last).
template <typename Visit>
void forEachDay(const std::vector<UsageHour>& hours, Visit visit) {
    constexpr std::int64_t kDay = 24 * kHour;
    const auto dayOf = [](const UsageHour& h) {
        // Floor division, so hours before 1970 fall on the right day: an hour of -1 gives (-1 -
        // kDay + 1) / kDay = -1.
        return h.hour >= 0 ? h.hour / kDay : (h.hour - kDay + 1) / kDay;
    };
    std::size_t first = 0;
    // Runs one past the end so the last day's group is handed over too; the hours must be in time
    // order.
    for (std::size_t i = 1; i <= hours.size(); ++i) {
        if (i == hours.size() || dayOf(hours[i]) != dayOf(hours[first])) {
            if (first < i) visit(first, i);
            first = i;
        }
    }
}
}  // namespace

std::vector<DailyUsage> dailyOf(const UsageWindow& window) {
    std::vector<DailyUsage> out;
    forEachDay(window.hours, [&](std::size_t first, std::size_t last) {
        DailyUsage day{usage::dayKey(window.hours[first].hour), 0, 0};
        for (std::size_t i = first; i < last; ++i) {
            day.delta += window.hours[i].usage;
            day.samples += window.hours[i].samples;
        }
        // Each day's sum is snapped on its own, so the days need not add up exactly to the snapped
        // total.
        day.delta = usageSum(day.delta);
        out.push_back(std::move(day));
    });
    return out;
}

std::vector<DailyRange> dailyRangesOf(const UsageWindow& window) {
    std::vector<DailyRange> out;
    forEachDay(window.hours, [&](std::size_t first, std::size_t last) {
        std::optional<DailyRange> range;
        for (std::size_t i = first; i < last; ++i) {
            const UsageHour& h = window.hours[i];
            // Hours with usage but no sample carry no real max or min and are skipped; a day made
            // only of such hours gets no range.
            if (h.samples == 0) continue;
            if (!range) {
                range = DailyRange{usage::dayKey(h.hour), h.maxConsumption, h.minConsumption};
            } else {
                range->maxConsumption = std::max(range->maxConsumption, h.maxConsumption);
                range->minConsumption = std::min(range->minConsumption, h.minConsumption);
            }
        }
        if (range) out.push_back(std::move(*range));
    });
    return out;
}

namespace {
// The first whole hour of a window.
std::int64_t firstWholeHour(const UsageWindow& window) {
    if (window.from == kMinTime) return kMinTime;
    const std::int64_t hour = usage::hourStart(window.from);
    return hour == window.from ? hour : hour + kHour;
}
}  // namespace

std::vector<HeatmapCell> heatmapOf(const UsageWindow& window, std::int64_t endHour) {
    struct Cell {
        double sum = 0;
        std::int64_t hours = 0;
        std::int64_t samples = 0;
    };
    // Indexed by usage::weekday and usage::hourOfDay, taken as 0 to 6 and 0 to 23.
    std::array<std::array<Cell, 24>, 7> cells{};
    const auto cellOf = [&](std::int64_t hour) -> Cell& {
        return cells[static_cast<std::size_t>(usage::weekday(hour))]
                    [static_cast<std::size_t>(usage::hourOfDay(hour))];
    };
    // Every hour of the window from the meter's first to its last reading counts, those
    // without usage as 0.
    const std::int64_t wholeFrom = firstWholeHour(window);
    // Cell averages divide by hours in the meter's reading span inside the window and before
    // endHour, so an hour without a row counts as 0; nothing is counted when the last reading is
    // before the window.
    if (window.firstReadingAt && window.lastReadingAt && *window.lastReadingAt >= window.from) {
        const std::int64_t first = usage::hourStart(*window.firstReadingAt);
        const std::int64_t begin = std::max(wholeFrom, first);
        const std::int64_t last = usage::hourStart(*window.lastReadingAt);
        for (std::int64_t h = begin; h <= last && h < endHour; h += kHour) cellOf(h).hours += 1;
    }
    for (const UsageHour& h : window.hours) {
        if (h.hour < wholeFrom || h.hour >= endHour) continue;
        Cell& cell = cellOf(h.hour);
        cell.sum += h.usage;
        cell.samples += h.samples;
    }
    std::vector<HeatmapCell> out;
    for (std::size_t dow = 0; dow < 7; ++dow) {
        for (std::size_t hr = 0; hr < 24; ++hr) {
            const Cell& cell = cells[dow][hr];
            // Cells that no hour of the span reached are left out rather than shown as 0.
            if (cell.hours == 0) continue;
            // Two-digit hour: 7 gives "07".
            std::string hour{static_cast<char>('0' + hr / 10), static_cast<char>('0' + hr % 10)};
            out.push_back({std::to_string(dow), std::move(hour),
                           cell.sum / static_cast<double>(cell.hours), cell.samples});
        }
    }
    return out;
}

// Only whole hours before endHour compete; equal usage goes to the earlier hour, and partial_sort
// orders just the first `count`.
std::vector<PeakHour> peaksOf(const UsageWindow& window, std::size_t limit, std::int64_t endHour) {
    const std::int64_t wholeFrom = firstWholeHour(window);
    std::vector<const UsageHour*> all;
    all.reserve(window.hours.size());
    for (const UsageHour& h : window.hours)
        if (h.hour >= wholeFrom && h.hour < endHour) all.push_back(&h);
    const auto higher = [](const UsageHour* a, const UsageHour* b) {
        return a->usage != b->usage ? a->usage > b->usage : a->hour < b->hour;
    };
    const std::size_t count = std::min(limit, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count), all.end(),
                      higher);
    std::vector<PeakHour> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back({usage::hourKey(all[i]->hour), all[i]->usage});
    return out;
}

}  // namespace quillaby::db
