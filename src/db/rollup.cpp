#include "db/rollup.h"

#include <array>
#include <map>
#include <string_view>

namespace quillaby::db {
namespace {

// Hour key of a time text, as the usage queries group by it.
std::string hourKey(std::string_view expr) {
    return "strftime('%Y-%m-%dT%H:00:00', " + std::string(expr) + ")";
}

// True when the text is in the stored form as far as the hour goes: its first 13 characters
// are the hour. Such texts sort by time and never leave their hour's text range.
std::string storedForm(std::string_view expr) {
    return hourKey(expr) + " IS substr(" + std::string(expr) + ", 1, 13) || ':00:00'";
}
std::string otherForm(std::string_view expr) {
    return hourKey(expr) + " IS NOT substr(" + std::string(expr) + ", 1, 13) || ':00:00'";
}

// Rebuilds the roll-up row of the hour of `row`'s time (OLD or NEW inside a trigger) from the
// readings of that hour, found through the text range of the hour.
std::string recomputeHour(std::string_view row) {
    const std::string meter = std::string(row) + ".meter_id";
    const std::string time = std::string(row) + ".timestamp";
    return "DELETE FROM readings_hourly WHERE meter_id = " + meter + " AND hour = " +
           hourKey(time) + " AND " + storedForm(time) +
           "; INSERT INTO readings_hourly(meter_id, hour, max_consumption, min_consumption, "
           "samples) SELECT meter_id, " +
           hourKey("timestamp") +
           ", MAX(consumption), MIN(consumption), COUNT(*) FROM readings WHERE meter_id = " +
           meter + " AND timestamp >= substr(" + time + ", 1, 13) AND timestamp < substr(" + time +
           ", 1, 13) || ';' AND " + storedForm("timestamp") + " AND " + storedForm(time) +
           " GROUP BY meter_id, " + hourKey("timestamp") + ";";
}

struct SchemaObject {
    std::string type;
    std::string name;
    std::string sql;  // exactly as SQLite keeps it in sqlite_master
};

const std::array<SchemaObject, 5>& rollupObjects() {
    static const std::array<SchemaObject, 5> objects{{
        {"table", "readings_hourly",
         "CREATE TABLE readings_hourly (meter_id INTEGER NOT NULL, hour TEXT NOT NULL, "
         "max_consumption INTEGER NOT NULL, min_consumption INTEGER NOT NULL, "
         "samples INTEGER NOT NULL, PRIMARY KEY (meter_id, hour)) WITHOUT ROWID"},
        {"index", "idx_readings_other_time",
         "CREATE INDEX idx_readings_other_time ON readings(meter_id, timestamp, consumption) "
         "WHERE " +
             otherForm("timestamp")},
        {"trigger", "readings_hourly_insert",
         "CREATE TRIGGER readings_hourly_insert AFTER INSERT ON readings WHEN " +
             storedForm("NEW.timestamp") +
             " BEGIN INSERT INTO readings_hourly(meter_id, hour, max_consumption, "
             "min_consumption, samples) VALUES (NEW.meter_id, " +
             hourKey("NEW.timestamp") +
             ", NEW.consumption, NEW.consumption, 1) ON CONFLICT(meter_id, hour) DO UPDATE SET "
             "max_consumption = max(max_consumption, excluded.max_consumption), "
             "min_consumption = min(min_consumption, excluded.min_consumption), "
             "samples = samples + 1; END"},
        {"trigger", "readings_hourly_delete",
         "CREATE TRIGGER readings_hourly_delete AFTER DELETE ON readings BEGIN " +
             recomputeHour("OLD") + " END"},
        {"trigger", "readings_hourly_update",
         "CREATE TRIGGER readings_hourly_update AFTER UPDATE OF meter_id, consumption, "
         "timestamp ON readings BEGIN " +
             recomputeHour("OLD") + " " + recomputeHour("NEW") + " END"},
    }};
    return objects;
}

bool rollupComplete(Connection& db) {
    std::map<std::string, std::string> stored;
    Statement st(db,
                 "SELECT name, sql FROM sqlite_master WHERE name IN ('readings_hourly', "
                 "'idx_readings_other_time', 'readings_hourly_insert', 'readings_hourly_delete', "
                 "'readings_hourly_update')");
    while (st.step()) stored[st.column("name").getText()] = st.column("sql").getText();
    for (const SchemaObject& object : rollupObjects()) {
        const auto found = stored.find(object.name);
        if (found == stored.end() || found->second != object.sql) return false;
    }
    return true;
}

// Every usage query starts from the same per-hour rows of the window [?2, ...): the partial
// first hour and any readings in another time form from `readings`, whole hours from the
// roll-up. The last step merges an hour that comes from more than one source.
const std::string kHoursCte =
    "WITH part(hour, mx, mn, n) AS ("
    "SELECT " + hourKey("timestamp") + ", MAX(consumption), MIN(consumption), COUNT(*) "
    "FROM readings INDEXED BY idx_readings_cov "
    "WHERE meter_id = ?1 AND timestamp >= ?2 AND timestamp < substr(?2, 1, 13) || ';' AND " +
    hourKey("timestamp") + " = " + hourKey("?2") + " GROUP BY 1 "
    "UNION ALL "
    "SELECT hour, max_consumption, min_consumption, samples FROM readings_hourly "
    "WHERE meter_id = ?1 AND hour > " + hourKey("?2") + " "
    "UNION ALL "
    "SELECT " + hourKey("timestamp") + ", MAX(consumption), MIN(consumption), COUNT(*) "
    "FROM readings INDEXED BY idx_readings_other_time "
    "WHERE meter_id = ?1 AND timestamp >= ?2 AND " + otherForm("timestamp") + " GROUP BY 1), "
    "hours(hour, mx, mn, n) AS (SELECT hour, MAX(mx), MIN(mn), SUM(n) FROM part GROUP BY hour) ";

}  // namespace

void ensureHourlyRollup(Connection& db) {
    constexpr std::string_view kContext = "building the hourly roll-up";
    if (rollupComplete(db)) return;
    Transaction transaction(db, Transaction::Behavior::immediate);
    db.exec("DROP TRIGGER IF EXISTS readings_hourly_insert", kContext);
    db.exec("DROP TRIGGER IF EXISTS readings_hourly_delete", kContext);
    db.exec("DROP TRIGGER IF EXISTS readings_hourly_update", kContext);
    db.exec("DROP INDEX IF EXISTS idx_readings_other_time", kContext);
    db.exec("DROP TABLE IF EXISTS readings_hourly", kContext);
    for (const SchemaObject& object : rollupObjects()) db.exec(object.sql, kContext);
    db.exec("INSERT INTO readings_hourly(meter_id, hour, max_consumption, min_consumption, "
            "samples) SELECT meter_id, " +
                hourKey("timestamp") +
                ", MAX(consumption), MIN(consumption), COUNT(*) FROM readings WHERE " +
                storedForm("timestamp") + " GROUP BY meter_id, " + hourKey("timestamp"),
            kContext);
    transaction.commit();
}

namespace rollupSql {
const std::string kUsageTotals =
    kHoursCte + "SELECT MAX(mx) - MIN(mn) AS delta, IFNULL(SUM(n), 0) AS samples FROM hours";
const std::string kHourlyUsage =
    kHoursCte + "SELECT hour, mx - mn AS delta, n AS samples FROM hours ORDER BY hour";
const std::string kDailyUsage = kHoursCte +
                                "SELECT substr(hour, 1, 10) AS day, MAX(mx) - MIN(mn) AS delta, "
                                "SUM(n) AS samples FROM hours GROUP BY day ORDER BY day";
const std::string kUsageHeatmap =
    kHoursCte +
    "SELECT strftime('%w', hour) AS dow, substr(hour, 12, 2) AS hr, AVG(mx - mn) AS avg_delta, "
    "SUM(n) AS samples FROM hours GROUP BY dow, hr ORDER BY dow, hr";
const std::string kPeakReadings =
    kHoursCte + "SELECT hour, mx - mn AS delta FROM hours ORDER BY delta DESC, hour LIMIT ?3";
const std::string kDailyReadings =
    kHoursCte +
    "SELECT substr(hour, 1, 10) AS day, MAX(mx) AS max_consumption, MIN(mn) AS min_consumption "
    "FROM hours GROUP BY day ORDER BY day";
}  // namespace rollupSql

}  // namespace quillaby::db
