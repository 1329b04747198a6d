#include "db/rollup.h"

#include <algorithm>
#include <array>
#include <limits>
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
// Also the predicate of a partial index, where SQLite refuses strftime() of the text 'now'
// (it reads the clock); such a text is not in the stored form, so it is matched first.
std::string otherForm(std::string_view expr) {
    return "(" + std::string(expr) + " LIKE 'now' OR " + hourKey(expr) + " IS NOT substr(" +
           std::string(expr) + ", 1, 13) || ':00:00')";
}

// Rebuilds the roll-up row of the hour of `row`'s time (OLD or NEW inside a trigger) from the
// readings of that hour, found through the text range of the hour.
std::string recomputeHour(std::string_view row) {
    const std::string meter = std::string(row) + ".meter_id";
    const std::string time = std::string(row) + ".timestamp";
    return "DELETE FROM readings_hourly WHERE meter_id = " + meter +
           " AND hour = " + hourKey(time) + " AND " + storedForm(time) +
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

// Usage of a set of readings, MAX - MIN. SQLite turns a difference that overflows 64 bits
// into a real, and reading that real as an integer saturates; both forms are kept, the real
// one for averages.
struct Usage {
    std::int64_t asInteger;
    double asReal;
};
Usage usageOf(std::int64_t maxConsumption, std::int64_t minConsumption) {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(maxConsumption, minConsumption, &difference)) {
        return {difference, static_cast<double>(difference)};
    }
    const double real = static_cast<double>(maxConsumption) - static_cast<double>(minConsumption);
    return {real > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min(),
            real};
}

// Weekday of a proleptic Gregorian date, 0 for Sunday (H. Hinnant's days-from-civil).
int weekday(int y, int m, int d) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = std::int64_t{era} * 146097 + doe - 719468;
    return static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
}

int digits(const std::string& text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

// The hour rows in order, with rows of the same hour (another time form of an hour the
// roll-up also has) merged.
void normalise(std::vector<HourRow>& rows) {
    const auto before = [](const HourRow& a, const HourRow& b) { return a.hour < b.hour; };
    if (!std::is_sorted(rows.begin(), rows.end(), before)) {
        std::stable_sort(rows.begin(), rows.end(), before);
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (out > 0 && rows[out - 1].hour == rows[i].hour) {
            HourRow& merged = rows[out - 1];
            merged.maxConsumption = std::max(merged.maxConsumption, rows[i].maxConsumption);
            merged.minConsumption = std::min(merged.minConsumption, rows[i].minConsumption);
            merged.samples += rows[i].samples;
        } else {
            if (out != i) rows[out] = std::move(rows[i]);
            ++out;
        }
    }
    rows.resize(out);
}

// Rows of consecutive hours sharing a day, in order, handed to `visit` as [first, last).
template <typename Visit>
void forEachDay(const std::vector<HourRow>& rows, Visit visit) {
    const auto dayOf = [](const HourRow& r) -> std::optional<std::string_view> {
        if (!r.hour) return std::nullopt;
        return std::string_view(*r.hour).substr(0, 10);
    };
    std::size_t first = 0;
    for (std::size_t i = 1; i <= rows.size(); ++i) {
        if (i == rows.size() || dayOf(rows[i]) != dayOf(rows[first])) {
            if (first < i) visit(dayOf(rows[first]), first, i);
            first = i;
        }
    }
}

}  // namespace

// The partial first hour (its rows at or after the bound, in the stored form), the whole
// hours after it from the roll-up, and every reading in another time form from the partial
// index. The first two never share an hour; the third may, and normalise() merges it.
const std::string& hourRowsSql() {
    static const std::string sql =
        "SELECT " + hourKey("timestamp") +
        " AS hour, MAX(consumption) AS max_consumption, "
        "MIN(consumption) AS min_consumption, COUNT(*) AS samples "
        "FROM readings INDEXED BY idx_readings_cov "
        "WHERE meter_id = ?1 AND timestamp >= ?2 AND timestamp < substr(?2, 1, 13) || ';' AND " +
        hourKey("timestamp") + " = " + hourKey("?2") +
        " GROUP BY 1 "
        "UNION ALL "
        "SELECT hour, max_consumption, min_consumption, samples FROM readings_hourly "
        "WHERE meter_id = ?1 AND hour > " +
        hourKey("?2") +
        " "
        "UNION ALL "
        "SELECT " +
        hourKey("timestamp") +
        ", MAX(consumption), MIN(consumption), COUNT(*) "
        "FROM readings INDEXED BY idx_readings_other_time "
        "WHERE meter_id = ?1 AND timestamp >= ?2 AND " +
        otherForm("timestamp") + " GROUP BY 1";
    return sql;
}

std::vector<HourRow> hourRows(Statement& statement, std::int64_t meterId,
                              const std::string& bound) {
    ResetOnExit guard(statement);
    statement.bindAll(meterId, bound);
    std::vector<HourRow> rows;
    const int hour = statement.columnIndex("hour");
    const int maxConsumption = statement.columnIndex("max_consumption");
    const int minConsumption = statement.columnIndex("min_consumption");
    const int samples = statement.columnIndex("samples");
    while (statement.step()) {
        rows.push_back(
            {statement.column(hour).optionalText(), statement.column(maxConsumption).getInt64(),
             statement.column(minConsumption).getInt64(), statement.column(samples).getInt64()});
    }
    normalise(rows);
    return rows;
}

UsageTotals totalsOf(const std::vector<HourRow>& rows) {
    if (rows.empty()) return {0, 0};
    std::int64_t high = rows.front().maxConsumption;
    std::int64_t low = rows.front().minConsumption;
    std::int64_t samples = 0;
    for (const HourRow& r : rows) {
        high = std::max(high, r.maxConsumption);
        low = std::min(low, r.minConsumption);
        samples += r.samples;
    }
    return {usageOf(high, low).asInteger, samples};
}

std::vector<HourlyUsage> hourlyOf(const std::vector<HourRow>& rows) {
    std::vector<HourlyUsage> out;
    out.reserve(rows.size());
    for (const HourRow& r : rows) {
        out.push_back({r.hour.value_or(""), usageOf(r.maxConsumption, r.minConsumption).asInteger,
                       r.samples});
    }
    return out;
}

std::vector<DailyRange> dailyRangesOf(const std::vector<HourRow>& rows) {
    std::vector<DailyRange> out;
    forEachDay(rows, [&](std::optional<std::string_view> day, std::size_t first, std::size_t last) {
        DailyRange range{std::string(day.value_or("")), rows[first].maxConsumption,
                         rows[first].minConsumption};
        for (std::size_t i = first + 1; i < last; ++i) {
            range.maxConsumption = std::max(range.maxConsumption, rows[i].maxConsumption);
            range.minConsumption = std::min(range.minConsumption, rows[i].minConsumption);
        }
        out.push_back(std::move(range));
    });
    return out;
}

std::vector<DailyUsage> dailyOf(const std::vector<HourRow>& rows) {
    std::vector<DailyUsage> out;
    forEachDay(rows, [&](std::optional<std::string_view> day, std::size_t first, std::size_t last) {
        std::int64_t high = rows[first].maxConsumption;
        std::int64_t low = rows[first].minConsumption;
        std::int64_t samples = 0;
        for (std::size_t i = first; i < last; ++i) {
            high = std::max(high, rows[i].maxConsumption);
            low = std::min(low, rows[i].minConsumption);
            samples += rows[i].samples;
        }
        out.push_back({std::string(day.value_or("")), usageOf(high, low).asInteger, samples});
    });
    return out;
}

std::vector<HeatmapCell> heatmapOf(const std::vector<HourRow>& rows) {
    // Sums in day order, then one division, as SQLite's AVG over the days does.
    struct Cell {
        double sum = 0;
        std::int64_t days = 0;
        std::int64_t samples = 0;
    };
    std::array<std::array<Cell, 24>, 7> cells{};
    Cell untimed;  // readings whose time text has no hour
    for (const HourRow& r : rows) {
        Cell* cell = &untimed;
        if (r.hour) {
            const std::string& h = *r.hour;  // YYYY-MM-DDTHH:00:00
            const int dow = weekday(digits(h, 0, 4), digits(h, 5, 2), digits(h, 8, 2));
            cell =
                &cells[static_cast<std::size_t>(dow)][static_cast<std::size_t>(digits(h, 11, 2))];
        }
        cell->sum += usageOf(r.maxConsumption, r.minConsumption).asReal;
        cell->days += 1;
        cell->samples += r.samples;
    }
    std::vector<HeatmapCell> out;
    if (untimed.days > 0) {
        out.push_back({"", "", untimed.sum / static_cast<double>(untimed.days), untimed.samples});
    }
    for (std::size_t dow = 0; dow < 7; ++dow) {
        for (std::size_t hr = 0; hr < 24; ++hr) {
            const Cell& cell = cells[dow][hr];
            if (cell.days == 0) continue;
            std::string hour{static_cast<char>('0' + hr / 10), static_cast<char>('0' + hr % 10)};
            out.push_back({std::to_string(dow), std::move(hour),
                           cell.sum / static_cast<double>(cell.days), cell.samples});
        }
    }
    return out;
}

std::vector<PeakHour> peaksOf(const std::vector<HourRow>& rows, std::size_t limit) {
    std::vector<PeakHour> all = [&] {
        std::vector<PeakHour> peaks;
        peaks.reserve(rows.size());
        for (const HourRow& r : rows) {
            peaks.push_back(
                {r.hour.value_or(""), usageOf(r.maxConsumption, r.minConsumption).asInteger});
        }
        return peaks;
    }();
    const auto higher = [](const PeakHour& a, const PeakHour& b) {
        return a.delta != b.delta ? a.delta > b.delta : a.hour < b.hour;
    };
    const std::size_t count = std::min(limit, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count), all.end(),
                      higher);
    all.resize(count);
    return all;
}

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
    db.exec(
        "INSERT INTO readings_hourly(meter_id, hour, max_consumption, min_consumption, "
        "samples) SELECT meter_id, " +
            hourKey("timestamp") +
            ", MAX(consumption), MIN(consumption), COUNT(*) FROM readings WHERE " +
            storedForm("timestamp") + " GROUP BY meter_id, " + hourKey("timestamp"),
        kContext);
    transaction.commit();
}

}  // namespace quillaby::db
