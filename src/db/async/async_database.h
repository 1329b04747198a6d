#pragma once
// The event loop's way into the database: work is a callable on a ServerDatabase, and the
// coroutine that asks gets its result (or its exception) back on its own executor.
// Writes (readings, settings, weather rows) go to one writer connection in order; reads
// (the API's queries) may run on any connection of a small read pool beside the writer, so
// a write lock held elsewhere (another process, a slow checkpoint) never holds up a read,
// and neither holds up the event loop.
//
// Thread safety: read(), write() and close() are called from the event loop (one thread),
// closeReaders() and resumeReaders() from a write job; the callables run on database threads and
// must touch nothing but the ServerDatabase they are given (capture by value).
//
// With g++ 12, a callable that captures anything with a non-trivial copy (a string, a vector,
// a shared_ptr) must be a named variable, moved in: a temporary inside a co_await expression
// is copied bitwise and destroyed twice by that compiler.
//     auto job = [text](ServerDatabase& d) { ... };
//     co_await db.write(std::move(job));
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "db/server_database.h"
#include "util/asio.h"

namespace quillaby::db {

class AsyncDatabase {
  public:
    // Opens the writer connection (creating and migrating the file) and `readers` read
    // connections, on the calling thread so that a failure reaches start-up as an exception
    // (SqliteError). The threads start afterwards.
    explicit AsyncDatabase(std::string path, std::size_t readers = 2);
    // Finishes the work already queued, then closes every connection.
    ~AsyncDatabase();
    AsyncDatabase(const AsyncDatabase&) = delete;
    AsyncDatabase& operator=(const AsyncDatabase&) = delete;

    const std::string& path() const { return _path; }

    // The configuration's list of household meters, for every connection (db/household.h).
    void setListedMeters(std::set<std::int64_t> ertIds) { _listed->set(std::move(ertIds)); }
    // The bound of the write-ahead log (ServerDatabase::setLogBound): every connection takes
    // it before its next job. Any thread.
    void setLogBound(std::int64_t bytes) { _logBound = bytes; }
    std::int64_t logBound() const { return _logBound; }

    template <typename F>
    awaitable<std::invoke_result_t<F&, ServerDatabase&>> write(F fn) {
        return _run<std::invoke_result_t<F&, ServerDatabase&>>(_writer, std::move(fn));
    }

    template <typename F>
    awaitable<std::invoke_result_t<F&, ServerDatabase&>> read(F fn) {
        return _run<std::invoke_result_t<F&, ServerDatabase&>>(_readers, std::move(fn));
    }

    // For a write job (on the writer thread) that moves the database to another file: waits
    // until no read is running, holds further reads back and closes every read connection,
    // so that nothing is left open on the old file (the last connection to close cleans up
    // the old file's log, by name) when the writer opens the file now at the path.
    void closeReaders();
    // Lets reads run again; each read connection opens the file at the path before its next
    // job.
    void resumeReaders();

    // Runs what is queued, stops the threads and closes the connections; a second call does
    // nothing. Work asked for afterwards fails with SqliteError (SQLITE_MISUSE).
    void close();

  private:
    using Job = std::function<void(ServerDatabase&)>;

    // One queue and the threads that take from it, each with its own connection.
    struct Lane {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Job> jobs;
        bool closing = false;
        bool paused = false;      // jobs wait (closeReaders)
        std::size_t running = 0;  // jobs being run now
        std::condition_variable idle;
        std::vector<std::unique_ptr<ServerDatabase>> databases;
        std::vector<std::thread> threads;
    };

    void _start(Lane& lane, bool reopening);
    void _loop(Lane& lane, ServerDatabase& database, bool reopening);
    // False when the lane is closed (the job is not queued).
    bool _submit(Lane& lane, Job job);
    static void _stop(Lane& lane);

    template <typename R, typename F>
    awaitable<R> _run(Lane& lane, F fn);

    std::string _path;
    std::shared_ptr<ListedMeters> _listed = std::make_shared<ListedMeters>();
    std::atomic<std::int64_t> _logBound{kWalBoundBytes};
    Lane _writer;
    Lane _readers;
};

// The error of work asked for after close().
[[noreturn]] void throwClosedDatabase();

template <typename R, typename F>
awaitable<R> AsyncDatabase::_run(Lane& lane, F fn) {
    // The result travels as an optional so that a failure needs no R to stand in for it.
    using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
    using Signature = void(std::exception_ptr, std::optional<Value>);
    auto initiate = [this, &lane](auto handler, std::shared_ptr<F> work) {
        auto executor = asio::get_associated_executor(handler);
        // The handler owns the waiting coroutine; the work guard keeps its executor alive
        // until the result is back.
        using Guard = asio::executor_work_guard<decltype(executor)>;
        auto state = std::make_shared<decltype(handler)>(std::move(handler));
        auto guard = std::make_shared<Guard>(executor);
        auto complete = [state, guard](std::exception_ptr error, std::optional<Value> result) {
            asio::post(guard->get_executor(),
                       [state, guard, error, result = std::move(result)]() mutable {
                           guard->reset();
                           std::move (*state)(error, std::move(result));
                       });
        };
        Job job = [work, complete](ServerDatabase& database) {
            std::exception_ptr error;
            std::optional<Value> result;
            try {
                if constexpr (std::is_void_v<R>) {
                    (*work)(database);
                    result.emplace(true);
                } else {
                    result.emplace((*work)(database));
                }
            } catch (...) {
                error = std::current_exception();
            }
            complete(error, std::move(result));
        };
        if (!_submit(lane, std::move(job))) {
            std::exception_ptr error;
            try {
                throwClosedDatabase();
            } catch (...) {
                error = std::current_exception();
            }
            complete(error, std::nullopt);
        }
    };
    // Named, not temporaries of the co_await expression: g++ 12 mishandles the lifetime of
    // those in coroutines.
    auto work = std::make_shared<F>(std::move(fn));
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>, Signature>(
        std::move(initiate), asio::use_awaitable, std::move(work));
    std::optional<Value> result = co_await std::move(operation);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace quillaby::db
