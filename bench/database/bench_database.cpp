// Storage benchmark: the dashboard's query sets on a year of readings (one meter read every
// 30 s among 50 meters read every 15 min), with the hourly roll-up and with the plain
// computation over every reading, and insertReading on a file database with and without the
// roll-up's trigger. Prints the database's bytes per stored reading.
//
// The year database is built once into a cache file in the build folder. Before timing, the
// roll-up answers are checked against the plain queries on that data.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "db/server_database.h"
#include "plain_queries.h"
#include "util/time.h"
#include "year_of_readings.h"

namespace {

using quillaby::db::ServerDatabase;
using quillaby::db::testing::PlainQueries;
namespace util = quillaby::util;
namespace bench = quillaby::bench;

using bench::dataEnd;
using bench::dropRollup;
using bench::kMainErtId;
using bench::setClock;

// One dashboard period. The name goes into benchmark names and mismatch messages, days is the
// window, and hourly says whether the 168-hour chart belongs to that period's query set.
struct Period {
    const char* name;
    std::int64_t days;
    bool hourly;
};
// Only 7d includes the hourly chart. For 1yr, the peaks window is 365 × 24 = 8760 hours.
constexpr Period kPeriods[] = {{"7d", 7, true}, {"1yr", 365, false}};

// The function-local static means yearDatabase() runs once per process. Later calls return the
// same path without checking the cache file again.
std::string yearPath() {
    static const std::string path = bench::yearDatabase();
    return path;
}

// The calls the dashboard makes for one period, in its order.
template <typename Queries>
void dashboardSet(ServerDatabase& db, Queries& q, std::int64_t meterId, const Period& period) {
    // The hourly chart always asks for 168 hours, whatever the period. peakReadings takes hours,
    // so 7d asks for 168 and 1yr for 8760. DoNotOptimize keeps each result from being discarded as
    // unused.
    if (period.hourly) benchmark::DoNotOptimize(q.hourlyUsage(meterId, 168));
    benchmark::DoNotOptimize(q.dailyUsage(meterId, period.days));
    benchmark::DoNotOptimize(q.usageHeatmap(meterId, period.days));
    benchmark::DoNotOptimize(q.peakReadings(meterId, period.days * 24));
    benchmark::DoNotOptimize(q.usageTotals(meterId));
    benchmark::DoNotOptimize(db.meterAddressId(meterId));
}

// The year file, opened once and shared by every benchmark and by the answer check. The
// dereference assumes the file holds a meter with kMainErtId. plain is built on the same
// connection, so both query paths read the same data.
class Year {
  public:
    // open() must come before getMeterIdByErtId and connection(). Per the header, it is also where
    // the roll-up gets built for the cache file.
    Year() : db(yearPath()) {
        db.open();
        meterId = *db.getMeterIdByErtId(kMainErtId);
        plain = std::make_unique<PlainQueries>(db.connection());
    }
    ServerDatabase db;
    std::int64_t meterId = 0;
    std::unique_ptr<PlainQueries> plain;
};

// Built lazily on first use. main reaches it through answersMatch, so the open and any roll-up
// build happen before timing starts.
Year& year() {
    static Year y;
    return y;
}

// The clock is pinned at the end of the data, so every window covers the same readings in every
// iteration. With the roll-up, the ServerDatabase itself serves as Queries; without it,
// PlainQueries computes from every reading. meterAddressId comes from db in both cases.
void benchDashboard(benchmark::State& state, const Period& period, bool useRollup) {
    setClock(dataEnd());
    Year& y = year();
    for (auto _ : state) {
        if (useRollup) {
            dashboardSet(y.db, y.db, y.meterId, period);
        } else {
            dashboardSet(y.db, *y.plain, y.meterId, period);
        }
    }
}

// The generic lambda lets one body drive both query types. A registered name matches exactly one
// branch, and each query uses a year-long window (168 hours for hourly).
void benchOneQuery(benchmark::State& state, const std::string& which, bool useRollup) {
    setClock(dataEnd());
    Year& y = year();
    for (auto _ : state) {
        auto run = [&](auto& q) {
            if (which == "daily") benchmark::DoNotOptimize(q.dailyUsage(y.meterId, 365));
            if (which == "heatmap") benchmark::DoNotOptimize(q.usageHeatmap(y.meterId, 365));
            if (which == "peaks") benchmark::DoNotOptimize(q.peakReadings(y.meterId, 8760));
            if (which == "totals") benchmark::DoNotOptimize(q.usageTotals(y.meterId));
            if (which == "hourly") benchmark::DoNotOptimize(q.hourlyUsage(y.meterId, 168));
        };
        if (useRollup) {
            run(y.db);
        } else {
            run(*y.plain);
        }
    }
}

// Each run starts and ends with no database, write-ahead log or shared-memory file at the path.
// The clock lambda captures t by reference, so it is reset below while t is still alive.
void benchInsert(benchmark::State& state, bool withRollup) {
    const std::string path = std::string(QUILLABY_BENCH_SCRATCH) + "/quillaby-bench-insert.db";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    util::TimePoint t = dataEnd();
    util::setClockForTesting([&t] { return t; });
    {
        ServerDatabase db(path);
        db.open();
        // The plain variant removes the roll-up's tables and triggers, so its inserts carry no
        // roll-up write.
        if (!withRollup) dropRollup(db.connection());
        std::int64_t consumption = 0;
        std::int64_t i = 0;
        for (auto _ : state) {
            // Each insert moves the clock 250 ms later, so every reading gets its own timestamp.
            // ERT ids cycle through kMainErtId to kMainErtId + 7, and consumption rises by 3 on
            // each insert.
            t += std::chrono::milliseconds(250);
            db.insertReading(kMainErtId + (i++ % 8), 7, "SCM", consumption += 3);
        }
        state.SetItemsProcessed(state.iterations());
        db.close();
    }
    util::setClockForTesting({});
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// Usage figures are sums of parts of steps: equal up to rounding.
bool near(double a, double b) {
    return std::abs(a - b) <= 1e-9 * std::max({1.0, std::abs(a), std::abs(b)});
}

// Fails the run when the roll-up answers differ from the plain computation on the year data.
bool answersMatch() {
    Year& y = year();
    bool same = true;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) std::fprintf(stderr, "MISMATCH: %s\n", what.c_str());
        same = same && ok;
    };
    // The second instant is 100 days back plus 17 minutes, off the hour. Windows then start
    // mid-hour, which exercises partial first hours.
    for (const util::TimePoint now :
         {dataEnd(), dataEnd() - std::chrono::hours(24 * 100) + std::chrono::minutes(17)}) {
        setClock(now);
        auto sameHourly = [](const auto& a, const auto& b) {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (a[i].hour != b[i].hour || !near(a[i].delta, b[i].delta) ||
                    a[i].samples != b[i].samples)
                    return false;
            }
            return true;
        };
        check(sameHourly(y.db.hourlyUsage(y.meterId, 168), y.plain->hourlyUsage(y.meterId, 168)),
              "hourly");
        const auto totals = y.db.usageTotals(y.meterId);
        const auto plainTotals = y.plain->usageTotals(y.meterId);
        check(near(totals.current, plainTotals.current) &&
                  totals.currentSamples == plainTotals.currentSamples,
              "totals");
        for (const Period& period : kPeriods) {
            const auto daily = y.db.dailyUsage(y.meterId, period.days);
            const auto plainDaily = y.plain->dailyUsage(y.meterId, period.days);
            bool dailySame = daily.size() == plainDaily.size();
            for (std::size_t i = 0; dailySame && i < daily.size(); ++i) {
                dailySame = daily[i].day == plainDaily[i].day &&
                            near(daily[i].delta, plainDaily[i].delta) &&
                            daily[i].samples == plainDaily[i].samples;
            }
            check(dailySame, std::string("daily ") + period.name);

            // Heatmap cells are matched by (dow, hr) rather than by position, so order does not
            // matter. Equal sizes plus every roll-up cell being found make the two sets agree.
            std::map<std::pair<std::string, std::string>, quillaby::db::HeatmapCell> cells;
            for (const auto& c : y.plain->usageHeatmap(y.meterId, period.days)) {
                cells[{c.dow, c.hr}] = c;
            }
            const auto heatmap = y.db.usageHeatmap(y.meterId, period.days);
            bool heatSame = heatmap.size() == cells.size();
            for (const auto& c : heatmap) {
                const auto found = cells.find({c.dow, c.hr});
                heatSame = heatSame && found != cells.end() &&
                           near(found->second.avgDelta, c.avgDelta) &&
                           found->second.samples == c.samples;
            }
            check(heatSame, std::string("heatmap ") + period.name);

            // Peaks are compared by rank on delta only. Each roll-up peak's hour must then exist
            // in the plain hourly series with the same delta, so hours tied on delta may come in a
            // different order.
            const auto hours = period.days * 24;
            std::map<std::string, double> deltaOfHour;
            for (const auto& h : y.plain->hourlyUsage(y.meterId, hours))
                deltaOfHour[h.hour] = h.delta;
            const auto peaks = y.db.peakReadings(y.meterId, hours);
            const auto plainPeaks = y.plain->peakReadings(y.meterId, hours);
            bool peaksSame = peaks.size() == plainPeaks.size();
            for (std::size_t i = 0; peaksSame && i < peaks.size(); ++i) {
                peaksSame = near(peaks[i].delta, plainPeaks[i].delta) &&
                            deltaOfHour.count(peaks[i].hour) == 1 &&
                            near(deltaOfHour[peaks[i].hour], peaks[i].delta);
            }
            check(peaksSame, std::string("peaks ") + period.name);
        }
    }
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    // Fixed local time, so the data and the windows are the same on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    benchmark::Initialize(&argc, argv);

    // If the answers differ, the program exits with 1 before any benchmark is registered.
    yearPath();  // built before anything is timed
    if (!answersMatch()) return 1;
    std::printf("roll-up answers equal the plain computation on the year data\n");
    {
        // Bytes in use are (page_count − freelist_count) × page_size. For example, 1000 pages of
        // 4096 with 10 free give 4055040 bytes. scalar returns 0 when no row comes back.
        quillaby::db::Connection c(yearPath(), SQLITE_OPEN_READONLY);
        auto scalar = [&c](const char* sql) {
            quillaby::db::Statement st(c, sql);
            return st.step() ? st.column(0).getInt64() : 0;
        };
        const auto readings = scalar("SELECT COUNT(*) FROM readings");
        const auto bytes = scalar("PRAGMA page_count") * scalar("PRAGMA page_size");
        const auto freeBytes = scalar("PRAGMA freelist_count") * scalar("PRAGMA page_size");
        std::printf("year database: %lld readings, %lld bytes in use, %.1f bytes per reading\n",
                    static_cast<long long>(readings), static_cast<long long>(bytes - freeBytes),
                    static_cast<double>(bytes - freeBytes) / static_cast<double>(readings));
    }

    for (const Period& period : kPeriods) {
        for (const bool rollup : {true, false}) {
            const std::string name =
                std::string("Dashboard/") + period.name + (rollup ? "/rollup" : "/plain");
            benchmark::RegisterBenchmark(name.c_str(), [period, rollup](benchmark::State& s) {
                benchDashboard(s, period, rollup);
            })->Unit(benchmark::kMillisecond);
        }
    }
    for (const char* query : {"hourly", "daily", "heatmap", "peaks", "totals"}) {
        for (const bool rollup : {true, false}) {
            const std::string name =
                std::string("Query1yr/") + query + (rollup ? "/rollup" : "/plain");
            // The query is copied into a std::string because the loop variable only points at a
            // literal. Names look like "Query1yr/peaks/rollup".
            benchmark::RegisterBenchmark(name.c_str(), [q = std::string(query),
                                                        rollup](benchmark::State& s) {
                benchOneQuery(s, q, rollup);
            })->Unit(benchmark::kMillisecond);
        }
    }
    for (const bool rollup : {true, false}) {
        const std::string name = std::string("InsertReading/file/") + (rollup ? "rollup" : "plain");
        // Wall-clock time is used so that time spent waiting on the file counts. The 2-second
        // minimum spreads the measurement over many inserts.
        benchmark::RegisterBenchmark(name.c_str(),
                                     [rollup](benchmark::State& s) { benchInsert(s, rollup); })
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(2.0)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // This resets the clock that setClock pinned for the benchmarks.
    util::setClockForTesting({});
    return 0;
}
