/*
 * Builds and caches a year of readings in one database file for the benchmarks. yearDatabase
 * rebuilds the file only when its bench_data version differs from kBenchDataVersion. buildYear
 * pins the clock to the year's start, registers the meters through ServerDatabase, drops the
 * roll-up and writes readings straight into the table, then reopens the file so the open builds
 * the roll-up. Benchmarks then call setClock(dataEnd()) so that "now" is the end of the data.
 */
#include "year_of_readings.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "db/server_database.h"

namespace quillaby::bench {

using db::Connection;
using db::ServerDatabase;
using db::Statement;
using db::Transaction;

namespace {
// 2: the roll-up of spread usage; 3: the main meter is the household's (named), so that its
// readings are kept for ever and no hour of its year is final.
constexpr int kBenchDataVersion = 3;
}  // namespace

// A fixed midnight in UTC, so every build and every benchmark sees the same year.
util::TimePoint dataEnd() {
    using namespace std::chrono;
    return time_point_cast<microseconds>(sys_days{year{2026} / 6 / 1});
}

// The clock returns this one instant until it is set again; it does not advance.
void setClock(util::TimePoint t) {
    util::setClockForTesting([t] { return t; });
}

// The triggers are dropped along with the tables, so the bulk inserts below do not feed the
// roll-up.
void dropRollup(Connection& c) {
    c.exec(
        "DROP TRIGGER IF EXISTS usage_pending_insert; DROP TRIGGER IF EXISTS "
        "usage_pending_delete; DROP TRIGGER IF EXISTS usage_pending_update; DROP TABLE IF "
        "EXISTS usage_hourly; DROP TABLE IF EXISTS usage_pending");
}

namespace {

// Any failure, such as a missing bench_data table or an unreadable file, counts as stale and leads
// to a rebuild.
bool cacheIsCurrent(const std::string& path) {
    if (!std::filesystem::exists(path)) return false;
    try {
        Connection c(path, SQLITE_OPEN_READONLY);
        Statement st(c, "SELECT version FROM bench_data");
        return st.step() && st.column(0).getInt64() == kBenchDataVersion;
    } catch (const std::exception&) {
        return false;
    }
}

// Writes the readings straight into `readings` in time order, without the roll-up, so that
// the next open builds it from the stored readings as it would for an older file.
void buildYear(const std::string& path) {
    // The WAL and shared-memory files go too, so that an old log is not applied to the new file.
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    const auto started = std::chrono::steady_clock::now();
    const util::TimePoint end = dataEnd();
    const util::TimePoint begin = end - std::chrono::hours(24 * 365);
    setClock(begin);
    {
        ServerDatabase db(path);
        db.open();
        // These registrations only create the meters; their readings are deleted below. The
        // inserts bind meter id 1 for the main meter and 2 + m for the others, so they rely on ids
        // following this order of registration.
        db.insertReading(kMainErtId, 7, "SCM", 0);
        for (int m = 0; m < kOtherMeters; ++m)
            db.insertReading(2000 + m, m % 3 == 0 ? 2 : 7, "SCM", 0);
        Connection& c = db.connection();
        dropRollup(c);
        c.exec("DELETE FROM readings");
        c.exec("UPDATE meters SET name = 'Home' WHERE ert_id = " + std::to_string(kMainErtId));

        std::mt19937_64 rng(42);
        std::uniform_int_distribution<int> jitter(0, 999'999);
        std::uniform_int_distribution<int> use(0, 10);
        Statement insert(c,
                         "INSERT INTO readings(meter_id, consumption, timestamp, protocol) "
                         "VALUES (?,?,?,?)");
        std::int64_t mainCounter = 1'000'000;
        std::vector<std::int64_t> otherCounters(kOtherMeters, 5000);
        std::int64_t rows = 0;
        std::int64_t steps = 0;
        auto tx = std::make_unique<Transaction>(c);
        const auto step = std::chrono::seconds(30);
        // A 30 s step over 365 days gives 1,051,200 readings of the main meter.
        for (util::TimePoint t = begin; t < end; t += step) {
            const auto local = util::toLocal(t);
            // More use in the evening, so the heat map and the peaks have something to find.
            const int weight = local.hour >= 17 && local.hour <= 21 ? 4 : 1;
            // Draws 0..10 per step, times 4 from 17:00 to 21:00 local time; counters only rise.
            mainCounter += use(rng) * weight;
            insert.reset();
            insert.bindAll(std::int64_t{1}, mainCounter,
                           util::localTimeText(t + std::chrono::microseconds(jitter(rng))), "SCM");
            insert.run();
            ++rows;
            const auto sinceBegin = std::chrono::duration_cast<std::chrono::seconds>(t - begin);
            // Every 900 s (every 30th step) each other meter is read once, offset by m seconds
            // plus jitter.
            if (sinceBegin.count() % 900 == 0) {
                for (int m = 0; m < kOtherMeters; ++m) {
                    otherCounters[static_cast<std::size_t>(m)] += use(rng);
                    insert.reset();
                    insert.bindAll(std::int64_t{2 + m}, otherCounters[static_cast<std::size_t>(m)],
                                   util::localTimeText(t + std::chrono::seconds(m) +
                                                       std::chrono::microseconds(jitter(rng))),
                                   "SCM");
                    insert.run();
                    ++rows;
                }
            }
            // Committing every 100,000 steps keeps each transaction bounded.
            if (++steps % 100'000 == 0) {
                tx->commit();
                tx = std::make_unique<Transaction>(c);
            }
        }
        tx->commit();
        tx.reset();
        // The version is written last, so an interrupted build has no bench_data and is rebuilt
        // next time.
        c.exec("CREATE TABLE bench_data (version INTEGER)");
        c.exec("INSERT INTO bench_data VALUES (" + std::to_string(kBenchDataVersion) + ")");
        db.close();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("built %lld readings in %.1f s\n", static_cast<long long>(rows), seconds);
    }
    const auto rollupStarted = std::chrono::steady_clock::now();
    ServerDatabase db(path);
    db.open();  // builds the roll-up
    db.close();
    std::printf(
        "roll-up built on open in %.2f s\n",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - rollupStarted).count());
}

}  // namespace

std::string yearDatabase() {
    const std::string path = QUILLABY_BENCH_YEAR_DB;
    if (!cacheIsCurrent(path)) buildYear(path);
    return path;
}

}  // namespace quillaby::bench
