// The storage alert's conditions in words, and the one line start-up prints when the database
// cannot be opened.
#include "server/storage_watch.h"

#include <sqlite3.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db/async/async_database.h"
#include "db/server_database.h"
#include "db/sqlite.h"
#include "process.h"
#include "server/reading_store.h"
#include "util/time.h"

namespace quillaby::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// kGB is a decimal gigabyte, so 16 * kGB is 16'000'000'000 bytes, and the "MB" in the expected
// texts are decimal millions with one decimal place.
constexpr std::int64_t kGB = 1'000'000'000;

// Each row fills a StorageConditions and compares storageProblem's text with the expected one. The
// reserve is shown from both sides: for 16 GB, 5 % (800 MB) beats 200 MB; for 2 GB, 5 % is 100 MB,
// so 200 MB wins. Where several conditions hold, the first keeps its capital letter and the later
// ones follow lowercase after "; ".
TEST(StorageProblem, EachConditionIsNamedAndTheReserveIsTheLargerOfTheTwo) {
    struct Case {
        const char* name;
        std::int64_t total;  // 0: the disk is not known
        std::int64_t free;
        bool readOnlyDisk;
        int waitedSeconds;  // -1: nothing waits
        bool readOnlyWrite;
        const char* lastError;
        const char* problem;  // null: all is well
        // Defaults to null, so only the two backup rows need a ninth initializer.
        const char* backupFailure = nullptr;
    };
    // "at 5 %" shows the comparison is strict: exactly 800'000'000 free raises nothing. "waited a
    // minute" against "waited longer" shows that 60 s is still fine and 75 s is not. In "all at
    // once" lastError is null, so the waiting part has no bracketed cause.
    const Case cases[] = {
        {"all well", 16 * kGB, 8 * kGB, false, -1, false, nullptr, nullptr},
        // 5 % of 16 GB is 800 MB, above 200 MB.
        {"below 5 %", 16 * kGB, 799'000'000, false, 1, false, nullptr,
         "The disk holding q.db has 799.0 MB free, less than 800.0 MB"},
        {"at 5 %", 16 * kGB, 800'000'000, false, 1, false, nullptr, nullptr},
        // 5 % of 2 GB is 100 MB: 200 MB is the larger.
        {"below 200 MB", 2 * kGB, 150'000'000, false, -1, false, nullptr,
         "The disk holding q.db has 150.0 MB free, less than 200.0 MB"},
        {"waited a minute", 16 * kGB, 8 * kGB, false, 60, false, "disk I/O error", nullptr},
        {"waited longer", 16 * kGB, 8 * kGB, false, 75, false, "disk I/O error",
         "Readings have waited 75 s to be stored (disk I/O error)"},
        {"read-only file system", 16 * kGB, 8 * kGB, true, -1, false, nullptr,
         "The database q.db cannot be written (read-only)"},
        {"read-only write", 16 * kGB, 8 * kGB, false, 2, true, "attempt to write",
         "The database q.db cannot be written (read-only)"},
        {"all at once", 2 * kGB, 0, true, 61, true, nullptr,
         "The database q.db cannot be written (read-only); readings have waited 61 s to be "
         "stored; the disk holding q.db has 0.0 MB free, less than 200.0 MB"},
        {"disk unknown", 0, 0, false, -1, false, nullptr, nullptr},
        {"backup failed", 16 * kGB, 8 * kGB, false, -1, false, nullptr,
         "The last backup failed: no room left on /media/usb", "no room left on /media/usb"},
        {"backup failed on a full disk", 2 * kGB, 0, false, -1, false, nullptr,
         "The last backup failed: no room; the disk holding q.db has 0.0 MB free, less than "
         "200.0 MB",
         "no room"},
    };
    for (const Case& c : cases) {
        StorageConditions conditions;
        // A total of 0 leaves disk empty. That is why "disk unknown" raises nothing even though
        // free is 0 there too.
        if (c.total > 0) conditions.disk = DiskSpace{c.total, c.free, c.readOnlyDisk};
        // With -1, oldestWait stays empty. The 1 s and 2 s rows have a wait, but one far below the
        // limit, so only their other fields decide.
        if (c.waitedSeconds >= 0) conditions.oldestWait = std::chrono::seconds(c.waitedSeconds);
        conditions.readOnlyWrite = c.readOnlyWrite;
        if (c.lastError) conditions.lastError = c.lastError;
        if (c.backupFailure) conditions.backupFailure = c.backupFailure;
        // The path is passed as given, and "q.db" appears verbatim in every message that names the
        // database or its disk.
        const auto problem = storageProblem("q.db", conditions);
        if (c.problem)
            EXPECT_EQ(problem, std::string(c.problem)) << c.name;
        else
            EXPECT_EQ(problem, std::nullopt) << c.name;
    }
}

// Three codes map to fixed sentences that quote the path. SQLITE_FULL and SQLITE_CANTOPEN look at
// the real file system (free bytes, whether the folder exists), so they are checked by pattern and
// by substring instead.
TEST(DatabaseOpenError, FailuresAreNamedPlainly) {
    testing::TempDir dir;
    const std::string path = dir.file("q.db");
    struct Case {
        int code;
        std::string text;
    };
    const Case cases[] = {
        {SQLITE_NOTADB, "cannot open database '" + path + "': the file is not a SQLite database"},
        {SQLITE_READONLY, "cannot open database '" + path +
                              "': the database cannot be written (read-only file or folder)"},
        {SQLITE_BUSY, "cannot open database '" + path + "': another program holds a lock on it"},
    };
    for (const Case& c : cases) {
        // The context and message given to SqliteError ("opening the database", "x") do not reach
        // the text for these three codes; only the code and the path do.
        EXPECT_EQ(databaseOpenError(path, db::SqliteError(c.code, "opening the database", "x")),
                  c.text);
    }
    // SQLITE_FULL is a full disk, whatever the free space says now.
    EXPECT_THAT(
        databaseOpenError(path, db::SqliteError(SQLITE_FULL, "updating", "full")),
        ::testing::MatchesRegex("the disk holding .*/q.db is full \\([0-9]+ bytes free\\)"));
    // "no/such" is never created inside the temporary folder, so the text names the missing folder
    // rather than the file.
    EXPECT_THAT(databaseOpenError(dir.file("no/such/q.db"),
                                  db::SqliteError(SQLITE_CANTOPEN, "opening", "unable to open")),
                HasSubstr("its folder '" + dir.file("no/such") + "' does not exist"));
}

// A pass is many short writes on the database's one writer: a write that arrives while it
// runs (a group of readings to store) takes its turn after the batch at hand, not after the
// whole pass.
TEST(RetentionPass, AWriteArrivingDuringThePassRunsBetweenItsBatches) {
    testing::TempDir dir;
    const std::string path = dir.file("pass.db");
    // The readings are 20 s apart from 40 days ago, so 20'000 of them span about 4.6 days and all
    // end about 35.4 days ago. Every one is therefore older than the 35-day cut counted below.
    constexpr std::int64_t kOld = 20'000;
    {
        db::ServerDatabase seed(path);
        seed.open();
        // A single transaction around 20'000 inserts keeps seeding to one commit.
        seed.connection().exec("BEGIN");
        const auto start = util::now() - std::chrono::days(40);
        for (std::int64_t i = 0; i < kOld; ++i)
            seed.insertReading(50'000'001, 7, "SCM", i, std::nullopt, start + i * 20s);
        // The one reading inside the horizon. It carries the next index, kOld, and never counts as
        // old.
        seed.insertReading(50'000'001, 7, "SCM", kOld, std::nullopt, util::now() - 1h);
        seed.connection().exec("COMMIT");
    }
    // Counts only the readings older than the cut, so the recent reading and the one the probe
    // stores later never change it.
    const std::string oldCount =
        "SELECT COUNT(*) FROM readings WHERE timestamp < '" + util::daysAgoText(35) + "'";
    // The same query runs on the watch's reader and writer and, at the end, on a fresh connection.
    auto count = [oldCount](db::ServerDatabase& d) {
        db::Statement st(d.connection(), oldCount);
        st.step();
        return st.column(0).getInt64();
    };

    db::AsyncDatabase database(path);
    asio::io_context io;
    std::ostringstream err;
    ReadingStore store(io.get_executor(), database, err);
    std::vector<std::string> lines;
    // The first callback receives the problem text and ignores it; the second collects the log
    // lines. With firstPassAfter at 0 the pass starts at once, and the small batch gives it many
    // turns at the writer.
    StorageWatch watch(
        io.get_executor(), database, path, store, [](std::optional<std::string>) {},
        [&](bool, const std::string& line) { lines.push_back(line); },
        {.firstPassAfter = 0ms, .batch = 50});
    watch.start();

    std::optional<std::int64_t> leftWhenStored;
    // Waits for the first batch, then stores a reading as the reading store does.
    // (The lambdas are named: GCC 12 destroys a temporary inside a co_await expression
    // twice.)
    auto store1 = [count](db::ServerDatabase& d) {
        d.insertReading(50'000'002, 7, "SCM", 1);
        return count(d);
    };
    auto probe = [&]() -> asio::awaitable<void> {
        // Polls on the reader until the first batch has removed something, i.e. the old count has
        // dropped below kOld.
        while (co_await database.read(count) == kOld) {
        }
        // The value is the old count seen inside the write that stores the new reading. Since that
        // reading is recent, the value is exactly what the pass had left at that moment.
        leftWhenStored = co_await database.write(store1);
    };
    asio::co_spawn(io, probe(), asio::detached);
    const auto end = std::chrono::steady_clock::now() + 60s;
    // Runs the loop in 5 ms slices until the pass ends or 60 s go by. restart is needed because
    // run_for leaves the context stopped whenever it runs out of work.
    while (watch.passes() == 0 && std::chrono::steady_clock::now() < end) {
        io.restart();
        io.run_for(5ms);
    }
    watch.stop();
    io.restart();
    // A last 50 ms lets the handlers queued by stop finish before the figures are checked.
    io.run_for(50ms);

    ASSERT_EQ(watch.passes(), 1u) << "the pass did not end";
    ASSERT_TRUE(leftWhenStored.has_value());
    // Anything strictly between 0 and kOld means the write ran mid-pass. 0 would mean it waited
    // for the whole pass, and kOld would mean it ran before the first deletion.
    EXPECT_GT(*leftWhenStored, 0) << "the write waited for the whole pass";
    EXPECT_LT(*leftWhenStored, kOld);
    db::ServerDatabase after(path);
    after.open();
    // The last one or two before the horizon stay: the first hour after it needs them.
    const std::int64_t kept = count(after);
    EXPECT_LE(kept, 2);
    // The watch's own deleted counter must equal what actually left the table, and the log line
    // below must report the same total.
    EXPECT_EQ(watch.deleted(), static_cast<std::uint64_t>(kOld - kept));
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("[storage] retention: deleted " +
                                                     std::to_string(kOld - kept) + " readings")));
}

// A database that was empty at the start has an oldest reading from its first reading on, not
// only after the first pass of retention that deleted something (a month later).
TEST(StorageFigures, TheOldestReadingIsKnownOnceTheFirstIsStored) {
    testing::TempDir dir;
    const std::string path = dir.file("empty.db");
    {
        // Opening creates the tables and leaves them empty.
        db::ServerDatabase seed(path);
        seed.open();
    }
    db::AsyncDatabase database(path);
    asio::io_context io;
    std::ostringstream err;
    ReadingStore store(io.get_executor(), database, err);
    StorageWatch watch(
        io.get_executor(), database, path, store, [](std::optional<std::string>) {},
        [](bool, const std::string&) {}, {.figuresEvery = 10ms, .firstPassAfter = 1h});
    watch.start();
    ServerStatus::Storage figures;
    // Polls done between 5 ms slices for at most 30 s and returns either way, so a timeout shows
    // up as a failed expectation afterwards.
    const auto runUntil = [&](auto done) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < end) {
            io.restart();
            io.run_for(5ms);
        }
    };
    // readings gains a value on the first refresh. On the empty file that refresh gives a count of
    // 0 and no oldest reading.
    runUntil([&] {
        watch.fill(figures);
        return figures.readings.has_value();
    });
    EXPECT_EQ(figures.readings, 0);
    EXPECT_EQ(figures.oldestReading, std::nullopt);

    // An hour old, so this is the oldest reading and still inside any retention horizon.
    const util::TimePoint at = util::now() - 1h;
    auto first = [at](db::ServerDatabase& d) {
        d.insertReading(50'000'001, 7, "SCM", 1, std::nullopt, at);
    };
    // Written straight on the async database, not through ReadingStore; the figures must still
    // pick it up on a later refresh.
    asio::co_spawn(io, database.write(first), asio::detached);
    runUntil([&] {
        watch.fill(figures);
        return figures.oldestReading.has_value();
    });
    watch.stop();
    io.restart();
    io.run_for(50ms);
    // The oldest reading is reported as the local-time text of the stored timestamp.
    EXPECT_EQ(figures.oldestReading, util::localTimeText(at));
    EXPECT_EQ(figures.readings, 1);
}

}  // namespace
}  // namespace quillaby::server
