// What storing readings costs the disk, and what deleting them costs. Runs the server's own
// storage path in this process: the reading store (a transaction per group of up to 0.8 s)
// on the database's writer thread, the household's figures read every minute (as the alerts
// do, which writes the roll-up), and retention's passes in batches as the server runs them.
//
//   store   at `rate` readings a second from three household meters heard every 30 s and
//           neighbours for the rest, for `seconds` after a warm-up: the bytes the kernel was
//           asked to write (write_bytes of /proc/self/io) per stored reading, the write-ahead
//           log and its checkpoints included.
//   prune   fills a file with two days of such readings, then deletes the first day's
//           neighbours' readings in batches as a pass does: the bytes written per deleted
//           reading, the time one batch takes, and how long a group of readings waits when it
//           arrives during the pass compared with when it does not.
//
// Levers (every mode): --page-size N (a new file's page size), --wal-kib N (the log's bound on
// every connection: a checkpoint comes when the log holds this much; the server's own choice
// when not given), --batch N (readings per deletion batch).
//
//   size    writes `days` of such readings as fast as it can on a clock of its own, with a
//           retention pass every 6 hours and the household's figures read every hour, and
//           prints the file's size at the end of every tenth day: the room a month (or a
//           year) takes with the default retention.
//
//   quillaby-bench-disk-writes store [--seconds 600] [--rate 3] [levers]
//   quillaby-bench-disk-writes prune [--rate 3] [levers]
//   quillaby-bench-disk-writes size [--days 60] [--rate 3] [levers]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/async/async_database.h"
#include "db/retention.h"
#include "db/server_database.h"
#include "db/settings.h"
#include "db/sqlite.h"
#include "server/reading_store.h"
#include "util/time.h"

namespace {

namespace asio = boost::asio;
namespace db = quillaby::db;
namespace util = quillaby::util;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    std::string mode = "store";
    double seconds = 600;
    double rate = 3;
    int pageSize = 0;         // 0: the server's
    std::int64_t walKib = 0;  // 0: the server's
    std::int64_t batch = 500;
    int days = 60;
};

long long writeBytes() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);)
        if (line.starts_with("write_bytes:")) return std::stoll(line.substr(12));
    return -1;
}

// Three household meters and the neighbours, each heard every 30 s, taking turns.
std::vector<std::int64_t> metersFor(double rate) {
    const int count = std::max(4, static_cast<int>(rate * 30 + 0.5));
    std::vector<std::int64_t> meters;
    for (int i = 0; i < count; ++i) meters.push_back(i < 3 ? 1 + i : 50'000'000 + i);
    return meters;
}

void applyLevers(db::ServerDatabase& d, const Options& o) {
    if (o.walKib > 0) d.setLogBound(o.walKib * 1024);
}

std::string prepareFile(const Options& o, const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillaby-disk-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / name).string();
    if (o.pageSize > 0) {
        db::Connection made(path, 0x6);
        made.exec("PRAGMA page_size=" + std::to_string(o.pageSize));
        made.exec("CREATE TABLE made_before (x)");
        made.exec("DROP TABLE made_before");
    }
    return path;
}

// What the server's storage watch does every 5 s: with the large bound, a log that holds the
// bound goes to the file from a read connection, beside the writes.
asio::awaitable<void> checkpointer(asio::io_context& io, db::AsyncDatabase& database,
                                   std::string path, const bool& running) {
    asio::steady_timer timer(io);
    while (running) {
        timer.expires_after(5s);
        co_await timer.async_wait(asio::use_awaitable);
        std::error_code ec;
        const auto size = std::filesystem::file_size(path + "-wal", ec);
        if (ec || database.logBound() < db::kLargeWalBoundBytes ||
            static_cast<std::int64_t>(size) < database.logBound())
            continue;
        auto checkpoint = [](db::ServerDatabase& d) {
            d.connection().exec("PRAGMA wal_checkpoint(PASSIVE)");
        };
        co_await database.read(std::move(checkpoint));
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int runStore(const Options& o) {
    const std::string path = prepareFile(o, "store.db");
    asio::io_context io;
    db::AsyncDatabase database(path);
    const auto meters = metersFor(o.rate);
    bool done = false;
    std::uint64_t storedAtStart = 0;
    long long bytesAtStart = 0;
    quillaby::server::ReadingStore store(io.get_executor(), database, std::cerr);

    if (o.walKib > 0) database.setLogBound(o.walKib * 1024);
    auto setUp = [](db::ServerDatabase& d) { d.setMeterBound(db::kDefaultMeterLimit, {1, 2, 3}); };
    bool running = true;
    asio::co_spawn(io, checkpointer(io, database, path, running), asio::detached);
    auto main = [&]() -> asio::awaitable<void> {
        co_await database.write(std::move(setUp));
        asio::steady_timer timer(io);
        const auto every = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / o.rate));
        const auto warmUp = 30s;
        const auto start = Clock::now();
        const auto measureFrom = start + warmUp;
        const auto end = measureFrom + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(o.seconds));
        auto nextReading = start;
        auto nextFigures = start + 60s;
        bool measuring = false;
        std::map<std::int64_t, std::int64_t> counters;
        std::size_t turn = 0;
        while (Clock::now() < end) {
            timer.expires_at(nextReading);
            co_await timer.async_wait(asio::use_awaitable);
            const std::int64_t ert = meters[turn++ % meters.size()];
            quillaby::meter::Reading r;
            r.protocol = quillaby::meter::Protocol::scm;
            r.ertId = ert;
            r.ertType = 7;
            r.consumption = (counters[ert] += 7);
            r.timestamp = util::now();
            store.add(r);
            nextReading += every;
            if (!measuring && Clock::now() >= measureFrom) {
                measuring = true;
                storedAtStart = store.stored();
                bytesAtStart = writeBytes();
            }
            if (Clock::now() >= nextFigures) {
                // The alerts read the household's figures every minute.
                nextFigures += 60s;
                auto figures = [](db::ServerDatabase& d) {
                    for (std::int64_t household : {1, 2, 3})
                        if (const auto id = d.getMeterIdByErtId(household)) d.usageTotals(*id);
                };
                co_await database.read(std::move(figures));
            }
        }
        co_await store.flush(10s);
        done = true;
        running = false;
    };
    asio::co_spawn(io, main(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    const long long bytes = writeBytes() - bytesAtStart;
    const auto readings = static_cast<long long>(store.stored() - storedAtStart);
    std::printf(
        "store: page size %d, log bound %lld KiB: %lld readings in %.0f s (%.2f/s), %lld bytes "
        "written = %.0f bytes per reading\n",
        o.pageSize ? o.pageSize : db::kNewFilePageSize,
        static_cast<long long>(database.logBound() / 1024), readings, o.seconds,
        static_cast<double>(readings) / o.seconds, bytes,
        static_cast<double>(bytes) / static_cast<double>(std::max<long long>(1, readings)));
    // For a look at what the log holds (which pages each group of readings wrote).
    const bool keep = std::getenv("QUILLABY_BENCH_KEEP") != nullptr;
    if (keep) {
        for (const char* suffix : {"", "-wal"})
            std::filesystem::copy_file(path + suffix, path + ".kept" + suffix);
        std::printf("kept %s.kept and its log\n", path.c_str());
    }
    database.close();
    if (!keep) std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    return done ? 0 : 1;
}

int runPrune(const Options& o) {
    const std::string path = prepareFile(o, "prune.db");
    const auto meters = metersFor(o.rate);
    const util::TimePoint now = util::now();
    {
        // Two days of readings at the rate, the older day past the neighbours' horizon.
        db::ServerDatabase d(path);
        d.open();
        applyLevers(d, o);
        d.setMeterBound(db::kDefaultMeterLimit, {1, 2, 3});
        db::Settings(d).setRetention({1, std::nullopt});
        const auto every = std::chrono::duration_cast<util::TimePoint::duration>(
            std::chrono::duration<double>(1.0 / o.rate));
        std::map<std::int64_t, std::int64_t> counters;
        std::size_t turn = 0;
        d.connection().exec("BEGIN");
        for (util::TimePoint t = now - 48h; t < now; t += every) {
            const std::int64_t ert = meters[turn++ % meters.size()];
            d.insertReading(ert, 7, "SCM", counters[ert] += 7, std::nullopt, t);
        }
        d.connection().exec("COMMIT");
        d.connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    asio::io_context io;
    db::AsyncDatabase database(path);
    if (o.walKib > 0) database.setLogBound(o.walKib * 1024);
    std::vector<double> batchMs;
    std::vector<double> finalizeMs;
    std::vector<double> idleWaitMs;
    std::vector<double> passWaitMs;
    std::int64_t deleted = 0;
    long long bytes = 0;
    double passSeconds = 0;
    bool running = true;
    asio::co_spawn(io, checkpointer(io, database, path, running), asio::detached);
    auto main = [&]() -> asio::awaitable<void> {
        auto setUp = [](db::ServerDatabase& d) {
            d.setMeterBound(db::kDefaultMeterLimit, {1, 2, 3});
        };
        co_await database.write(std::move(setUp));
        // A group of readings as the store writes it, alone and while the pass runs.
        std::int64_t value = 1'000'000;
        const auto storeGroup = [&]() -> asio::awaitable<double> {
            auto group = [v = value += 10](db::ServerDatabase& d) {
                db::Transaction t(d.connection(), db::Transaction::Behavior::immediate);
                for (std::int64_t ert : {50'000'010, 50'000'011, 50'000'012})
                    d.insertReading(ert, 7, "SCM", v);
                t.commit();
            };
            const auto t0 = Clock::now();
            co_await database.write(std::move(group));
            co_return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        };
        asio::steady_timer timer(io);
        for (int i = 0; i < 50; ++i) {
            idleWaitMs.push_back(co_await storeGroup());
            timer.expires_after(20ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        bool passing = true;
        // Groups arrive every 0.8 s while the pass runs, as the store writes them.
        auto groups = [&]() -> asio::awaitable<void> {
            asio::steady_timer t(io);
            while (passing) {
                passWaitMs.push_back(co_await storeGroup());
                t.expires_after(800ms);
                co_await t.async_wait(asio::use_awaitable);
            }
        };
        asio::co_spawn(io, groups(), asio::detached);
        const long long bytes0 = writeBytes();
        const auto started = Clock::now();
        auto findTargets = [](db::ServerDatabase& d) { return db::pruneTargets(d); };
        const auto targets = co_await database.read(std::move(findTargets));
        std::vector<db::PrunePlan> plans;
        for (const db::PruneTarget& target : targets) {
            auto finalize = [target](db::ServerDatabase& d) {
                const auto t0 = Clock::now();
                auto plan = db::finalizeHours(d, target);
                return std::pair(
                    std::move(plan),
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            };
            auto [plan, ms] = co_await database.write(std::move(finalize));
            finalizeMs.push_back(ms);
            if (plan) plans.push_back(std::move(*plan));
        }
        db::PruneSweep sweep = db::beginSweep(plans);
        while (!sweep.done()) {
            auto batch = [sweep, limit = o.batch](db::ServerDatabase& d) mutable {
                const auto t0 = Clock::now();
                const std::int64_t n = db::pruneBatch(d, sweep, limit);
                return std::tuple(
                    n, std::move(sweep),
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            };
            auto [n, next, ms] = co_await database.write(std::move(batch));
            deleted += n;
            if (n > 0) batchMs.push_back(ms);
            sweep = std::move(next);
        }
        passSeconds = std::chrono::duration<double>(Clock::now() - started).count();
        // The checkpoint that carries the pass's pages into the file counts too.
        auto checkpoint = [](db::ServerDatabase& d) {
            d.connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");
        };
        co_await database.write(std::move(checkpoint));
        bytes = writeBytes() - bytes0;
        passing = false;
        running = false;
    };
    asio::co_spawn(io, main(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    std::printf(
        "prune: %lld readings deleted in %zu batches of up to %lld, %.1f s; %lld bytes written "
        "= %.0f bytes per deleted reading\n"
        "  one meter's hours made final: median %.1f ms, longest %.1f ms (%zu meters)\n"
        "  one batch: median %.1f ms, 99th percentile %.1f ms, longest %.1f ms\n"
        "  a group of 3 readings stored: alone median %.2f ms (longest %.2f ms); during the "
        "pass median %.2f ms, 99th percentile %.2f ms, longest %.2f ms (%zu groups)\n",
        static_cast<long long>(deleted), batchMs.size(), static_cast<long long>(o.batch),
        passSeconds, bytes,
        static_cast<double>(bytes) / static_cast<double>(std::max<std::int64_t>(1, deleted)),
        percentile(finalizeMs, 0.5), percentile(finalizeMs, 1.0), finalizeMs.size(),
        percentile(batchMs, 0.5), percentile(batchMs, 0.99), percentile(batchMs, 1.0),
        percentile(idleWaitMs, 0.5), percentile(idleWaitMs, 1.0), percentile(passWaitMs, 0.5),
        percentile(passWaitMs, 0.99), percentile(passWaitMs, 1.0), passWaitMs.size());
    database.close();
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    return 0;
}

std::int64_t scalar(db::ServerDatabase& d, const char* sql) {
    db::Statement st(d.connection(), sql);
    return st.step() ? st.column(0).getInt64() : 0;
}

int runSize(const Options& o) {
    const std::string path = prepareFile(o, "size.db");
    const auto meters = metersFor(o.rate);
    util::TimePoint now = util::now();
    util::setClockForTesting([&now] { return now; });
    db::ServerDatabase d(path);
    d.open();
    applyLevers(d, o);
    d.setMeterBound(db::kDefaultMeterLimit, {1, 2, 3});
    const auto every = std::chrono::duration_cast<util::TimePoint::duration>(
        std::chrono::duration<double>(1.0 / o.rate));
    std::map<std::int64_t, std::int64_t> counters;
    std::size_t turn = 0;
    std::int64_t stored = 0;
    std::int64_t deleted = 0;
    const auto started = Clock::now();
    std::printf("%5s %12s %12s %10s %12s %14s\n", "day", "stored", "kept", "hours", "file bytes",
                "bytes per kept");
    for (int hour = 1; hour <= o.days * 24; ++hour) {
        d.connection().exec("BEGIN");
        for (const util::TimePoint end = now + 1h; now < end; now += every) {
            const std::int64_t ert = meters[turn++ % meters.size()];
            d.insertReading(ert, 7, "SCM", counters[ert] += 7);
            ++stored;
        }
        d.connection().exec("COMMIT");
        for (std::int64_t ert : {1, 2, 3})  // the alerts, every hour here
            d.usageTotals(*d.getMeterIdByErtId(ert));
        if (hour % 6 == 0) {
            std::vector<db::PrunePlan> plans;
            for (const db::PruneTarget& target : db::pruneTargets(d))
                if (auto plan = db::finalizeHours(d, target)) plans.push_back(*plan);
            db::PruneSweep sweep = db::beginSweep(plans);
            while (!sweep.done()) deleted += db::pruneBatch(d, sweep, o.batch);
        }
        if (hour % (24 * 10) == 0 || hour == o.days * 24) {
            d.connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");
            const std::int64_t kept = scalar(d, "SELECT COUNT(*) FROM readings");
            const std::int64_t used =
                (scalar(d, "PRAGMA page_count") - scalar(d, "PRAGMA freelist_count")) *
                scalar(d, "PRAGMA page_size");
            const std::int64_t file = static_cast<std::int64_t>(std::filesystem::file_size(path));
            std::printf(
                "%5d %12lld %12lld %10lld %12lld %14.1f   (%.0f s; in use %lld)\n", hour / 24,
                static_cast<long long>(stored), static_cast<long long>(kept),
                static_cast<long long>(scalar(d, "SELECT COUNT(*) FROM usage_hourly")),
                static_cast<long long>(file),
                static_cast<double>(file) / static_cast<double>(std::max<std::int64_t>(1, kept)),
                std::chrono::duration<double>(Clock::now() - started).count(),
                static_cast<long long>(used));
            std::fflush(stdout);
        }
    }
    std::printf(
        "size: %d days at %.2f readings/s (%zu meters, 3 of the household), %lld "
        "readings deleted by retention\n",
        o.days, o.rate, meters.size(), static_cast<long long>(deleted));
    d.close();
    util::setClockForTesting({});
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int i = 1;
    if (argc > 1 && argv[1][0] != '-') o.mode = argv[i++];
    for (; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--seconds")
            o.seconds = std::atof(value);
        else if (key == "--rate")
            o.rate = std::atof(value);
        else if (key == "--page-size")
            o.pageSize = std::atoi(value);
        else if (key == "--wal-kib")
            o.walKib = std::atoll(value);
        else if (key == "--batch")
            o.batch = std::atoll(value);
        else if (key == "--days")
            o.days = std::atoi(value);
        else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    if (o.mode == "store") return runStore(o);
    if (o.mode == "prune") return runPrune(o);
    if (o.mode == "size") return runSize(o);
    std::fprintf(stderr, "usage: %s store|prune|size [options]\n", argv[0]);
    return 2;
}
