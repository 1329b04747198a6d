// The database threads: results and errors come back to the asking coroutine on its own
// executor, writes keep their order, and a write lock held elsewhere delays writes only.
#include "db/async/async_database.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db/sqlite.h"
#include "process.h"

namespace quillaby::db {
namespace {

using namespace std::chrono_literals;
using quillaby::testing::TempDir;

// Runs the loop until `done` holds; fails the test after `limit`.
template <typename Pred>
void runUntil(asio::io_context& io, Pred done, std::chrono::seconds limit = 10s) {
    // The deadline is wall-clock time, so a hung database thread fails the test instead of
    // blocking it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "timed out";
        // run_for leaves the context stopped once it runs out of work. restart() clears that, so
        // the next slice can pick up completions posted back from the database threads.
        io.restart();
        // Short slices let the predicate be checked again soon after each completion.
        io.run_for(5ms);
    }
}

class AsyncDatabaseTest : public ::testing::Test {
  protected:
    // dir is declared first so that it is built before path, which is initialised from it. Members
    // are constructed in declaration order.
    TempDir dir;
    std::string path = dir.file("async.db");
    asio::io_context io;
};

TEST_F(AsyncDatabaseTest, ResultsAndErrorsReachTheCoroutineOnItsOwnThread) {
    AsyncDatabase db(path);
    // The test thread is the one that runs io, so every resumption of the coroutine must happen on
    // this thread.
    const auto loopThread = std::this_thread::get_id();
    std::vector<std::int64_t> order;
    std::string caught;
    bool sameThread = true;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            // Each write is awaited before the next one is queued, so all 50 have completed before
            // the read below.
            for (std::int64_t i = 0; i < 50; ++i) {
                auto job = [i](ServerDatabase& d) { d.setSetting("n" + std::to_string(i), "x"); };
                co_await db.write(std::move(job));
            }
            // Writes ran in the order asked: the readers see every one of them.
            order = co_await db.read([](ServerDatabase& d) {
                std::vector<std::int64_t> keys;
                Statement st(d.connection(),
                             "SELECT rowid FROM settings WHERE key LIKE 'n%' ORDER BY rowid");
                while (st.step()) keys.push_back(st.column(0).getInt64());
                return keys;
            });
            sameThread = sameThread && std::this_thread::get_id() == loopThread;
            try {
                // The SQLite failure happens on a database thread and must be rethrown into the
                // coroutine as SqliteError.
                co_await db.read([](ServerDatabase& d) -> int {
                    d.connection().exec("SELECT * FROM no_such_table");
                    return 0;
                });
            } catch (const SqliteError& e) {
                caught = e.what();
            }
            sameThread = sameThread && std::this_thread::get_id() == loopThread;
            try {
                // An exception of the job's own type comes back unchanged, not wrapped in a
                // database error.
                co_await db.write([](ServerDatabase&) { throw std::logic_error("own failure"); });
            } catch (const std::logic_error& e) {
                caught += std::string(" / ") + e.what();
            }
            done = true;
        },
        asio::detached);
    // The coroutine sets done as its last step, after both catches, so the checks below see every
    // result.
    runUntil(io, [&] { return done; });
    EXPECT_EQ(order.size(), 50u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_NE(caught.find("no such table: no_such_table"), std::string::npos) << caught;
    EXPECT_NE(caught.find(" / own failure"), std::string::npos) << caught;
    EXPECT_TRUE(sameThread);
}

TEST_F(AsyncDatabaseTest, AWriteLockHeldElsewhereDelaysTheWriterButNotTheReaders) {
    AsyncDatabase db(path);
    {
        // A separate connection creates the schema and host id, and is closed at the end of this
        // block before `other` opens.
        ServerDatabase setUp(path);
        setUp.open();
        setUp.ensureHostId();
    }
    Connection other(path, 0x2 /* SQLITE_OPEN_READWRITE */);
    // BEGIN IMMEDIATE takes the database's write lock at once and holds it until the COMMIT below.
    // Readers keep reading the last committed data meanwhile.
    other.exec("BEGIN IMMEDIATE");
    other.exec("INSERT INTO settings(key, value) VALUES ('held', 'by another program')");

    enum class Event { readDone, writeDone };
    std::vector<Event> events;
    std::optional<std::string> writeError;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            try {
                co_await db.write([](ServerDatabase& d) { d.setSetting("mine", "1"); });
            } catch (const SqliteError& e) {
                writeError = e.what();
            }
            events.push_back(Event::writeDone);
        },
        asio::detached);
    std::optional<std::string> read;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            // ensureHostId returns the id that already exists, so this read needs no write and is
            // not held up by the lock.
            read = co_await db.read([](ServerDatabase& d) { return d.ensureHostId(); });
            events.push_back(Event::readDone);
        },
        asio::detached);
    // Only the first event is waited for, so this shows which finished first while the lock is
    // still held.
    runUntil(io, [&] { return !events.empty(); });
    // The read answered while the writer still waits for the lock.
    EXPECT_EQ(events.front(), Event::readDone);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(read && read->size() == 12);
    // Releasing the lock lets the queued write go through. The check at 612 expects it to succeed,
    // not to fail as busy.
    other.exec("COMMIT");
    runUntil(io, [&] { return events.size() == 2; });
    EXPECT_FALSE(writeError) << *writeError;
}

TEST_F(AsyncDatabaseTest, CloseFinishesQueuedWorkAndRefusesNewWork) {
    // The database is held through a pointer so it can be destroyed at 643 before the file is
    // reopened for the check.
    auto db = std::make_unique<AsyncDatabase>(path);
    int finished = 0;
    bool refused = false;
    for (int i = 0; i < 5; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> awaitable<void> {
                auto job = [i](ServerDatabase& d) { d.setSetting("k" + std::to_string(i), "v"); };
                co_await db->write(std::move(job));
                ++finished;
            },
            asio::detached);
    }
    // poll() runs each coroutine up to its co_await, so all five writes are queued before close().
    io.poll();  // every job is queued
    // close() still lets the queued writes finish, as the wait for five completions below shows.
    db->close();
    runUntil(io, [&] { return finished == 5; });
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            try {
                // Work asked for after close() is refused with an SqliteError instead of running.
                co_await db->read([](ServerDatabase& d) { return d.getSetting("k0"); });
            } catch (const SqliteError&) {
                refused = true;
            }
        },
        asio::detached);
    runUntil(io, [&] { return refused; });
    // Destroying the database releases the file before a fresh connection checks that the last
    // queued write was stored.
    db.reset();
    ServerDatabase check(path);
    check.open();
    EXPECT_EQ(check.getSetting("k4"), "v");
}

}  // namespace
}  // namespace quillaby::db
