// Opening a database written before the roll-up of spread usage: the one-time computation
// of the hourly figures from every stored reading. Builds a file with the given number of
// readings (default 10 million) spread over meters read every 30 s, in the earlier layout,
// then times ServerDatabase::open() on it and prints the bytes per stored reading before and
// after.
//
//   quillaby-bench-migration [readings] [meters]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include "db/server_database.h"
#include "db/sqlite.h"
#include "util/time.h"

namespace {

using quillaby::db::Connection;
using quillaby::db::ServerDatabase;
using quillaby::db::Statement;
using quillaby::db::Transaction;
namespace util = quillaby::util;

// Runs a query expected to yield one row and returns its first column as a 64-bit integer, or 0
// when the query yields no row at all.
std::int64_t scalar(Connection& c, const char* sql) {
    Statement st(c, sql);
    return st.step() ? st.column(0).getInt64() : 0;
}

// Measures the space the pages in use take per stored reading: page_count minus freelist_count,
// times page_size, over the row count of readings. For example, 100,000 pages with 2,000 free at
// 4096 bytes give 401,408,000 bytes, which over 10,000,000 readings is 40.1 bytes per reading.
double bytesPerReading(Connection& c) {
    const auto page = scalar(c, "PRAGMA page_size");
    const auto used = (scalar(c, "PRAGMA page_count") - scalar(c, "PRAGMA freelist_count")) * page;
    return static_cast<double>(used) /
           static_cast<double>(scalar(c, "SELECT COUNT(*) FROM readings"));
}

}  // namespace

int main(int argc, char** argv) {
    // Fixes the process's time zone to UTC before any timestamp text is produced, so the stored
    // times and their hours do not depend on the host's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    const std::int64_t readings = argc > 1 ? std::atoll(argv[1]) : 10'000'000;
    const int meters = argc > 2 ? std::atoi(argv[2]) : 10;
    const std::string path = std::string(QUILLABY_BENCH_SCRATCH) + "/quillaby-bench-migration.db";
    // Clears the database and its WAL and shared-memory side files left by an earlier run, so the
    // build starts from no file; std::filesystem::remove returns false rather than throwing when a
    // file is absent.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);

    const auto built = std::chrono::steady_clock::now();
    {
        ServerDatabase db(path);
        db.open();
        // Each call stores one reading for ERT 3000 + m. Those readings are deleted by the
        // statement below, and the bulk rows then refer to meter_id 1 + m.
        for (int m = 0; m < meters; ++m) db.insertReading(3000 + m, 7, "SCM", 0);
        Connection& c = db.connection();
        // The earlier layout: the roll-up of largest and smallest reading per hour.
        c.exec(
            "DROP TRIGGER usage_pending_insert; DROP TRIGGER usage_pending_delete; DROP TRIGGER "
            "usage_pending_update; DROP TABLE usage_hourly; DROP TABLE usage_pending; DELETE FROM "
            "readings; CREATE TABLE readings_hourly (meter_id INTEGER NOT NULL, hour TEXT NOT "
            "NULL, max_consumption INTEGER NOT NULL, min_consumption INTEGER NOT NULL, samples "
            "INTEGER NOT NULL, PRIMARY KEY (meter_id, hour)) WITHOUT ROWID");
        // Prepared once, then reset and rebound for every row, so the loop does not compile the
        // SQL again for each reading.
        Statement insert(c,
                         "INSERT INTO readings(meter_id, consumption, timestamp, protocol) "
                         "VALUES (?,?,?,?)");
        // A fixed seed gives the same counter sequence on every run, so sizes and times compare
        // between runs.
        std::mt19937_64 rng(5);
        std::uniform_int_distribution<int> use(0, 10);
        // Integer division: 10,000,000 readings over 10 meters give 1,000,000 per meter, and any
        // remainder is not written. The count printed later is therefore perMeter times meters.
        const std::int64_t perMeter = readings / meters;
        const util::TimePoint end = std::chrono::time_point_cast<std::chrono::microseconds>(
            std::chrono::sys_days{std::chrono::year{2026} / 6 / 1});
        // The series ends at the fixed end and reaches back 30 s per reading: 1,000,000 readings
        // per meter span 30,000,000 s, about 347 days.
        const util::TimePoint begin = end - std::chrono::seconds(30) * perMeter;
        std::vector<std::int64_t> counters(static_cast<std::size_t>(meters), 1000);
        std::int64_t rows = 0;
        auto tx = std::make_unique<Transaction>(c);
        for (std::int64_t i = 0; i < perMeter; ++i) {
            for (int m = 0; m < meters; ++m) {
                auto& counter = counters[static_cast<std::size_t>(m)];
                // Each step adds 0 to 10 and wraps at 2^24. For example, 16,777,210 + 9 =
                // 16,777,219 becomes 3.
                counter = (counter + use(rng)) % 16'777'216;
                insert.reset();
                // Reading i of meter m is stamped at begin + 30 s × i + m s, so within each 30 s
                // slot the meters are one second apart.
                insert.bindAll(std::int64_t{1 + m}, counter,
                               util::localTimeText(begin + std::chrono::seconds(30) * i +
                                                   std::chrono::seconds(m)),
                               "SCM");
                insert.run();
                // Commits every 500,000 rows and opens the next transaction, which keeps each
                // transaction bounded. The old transaction is committed before the pointer
                // replaces it.
                if (++rows % 500'000 == 0) {
                    tx->commit();
                    tx = std::make_unique<Transaction>(c);
                }
            }
        }
        // Commits the last partial batch. The reset ends the transaction before the space is
        // measured and the database closed.
        tx->commit();
        tx.reset();
        std::printf("built %lld readings of %d meters in %.1f s; %.1f bytes per reading\n",
                    static_cast<long long>(rows), meters,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - built).count(),
                    bytesPerReading(c));
        // Closing here means the timed open below starts on the finished file in the earlier
        // layout.
        db.close();
    }
    // Taken before construction, so the time covers both the constructor and open(), where the
    // roll-up is computed.
    const auto started = std::chrono::steady_clock::now();
    {
        ServerDatabase db(path);
        db.open();
        std::printf(
            "migrated on open in %.1f s; %.1f bytes per reading\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
            bytesPerReading(db.connection()));
        db.close();
    }
    // Removes the scratch database and its side files once both measurements are printed.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    return 0;
}
