/*
 * Queues readings in a bounded deque, each with a sequence number, and drains them with a single
 * detached coroutine, _run, started by add or flush. _run waits out the group window and copies
 * the whole queue into one group. It writes the group in one immediate transaction on the writer
 * thread and, on success, removes exactly that group's entries. On failure it keeps them and
 * sleeps for a back-off pause. _wake cuts either sleep short, and _running keeps a second
 * coroutine from starting.
 */
#include "server/reading_store.h"

#include <algorithm>
#include <memory>
#include <ostream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "db/sqlite.h"
#include "util/backoff.h"

namespace quillaby::server {

using Clock = std::chrono::steady_clock;

ReadingStore::ReadingStore(asio::any_io_executor executor, db::AsyncDatabase& database,
                           std::ostream& err, Options options, CommitCheck check)
    : _executor(executor),
      _database(database),
      _err(err),
      _options(options),
      _check(std::move(check)),
      _wake(executor) {}

ReadingStore::~ReadingStore() = default;

void ReadingStore::add(const meter::Reading& msg, HeardBy heard) {
    // When the queue is full the oldest entry goes. If it belongs to the group being written it is
    // also counted in _droppedInFlight, since a successful commit stores it after all. The empty
    // test keeps a capacity of zero from popping an empty deque.
    if (_queue.size() >= _options.capacity && !_queue.empty()) {
        const std::uint64_t oldest = _queue.front().seq;
        if (oldest >= _inFlightFirst && oldest < _inFlightEnd) ++_droppedInFlight;
        _queue.pop_front();
        ++_dropped;
    }
    _queue.push_back(Entry{_nextSeq++, msg, std::move(heard), Clock::now()});
    // A stopped store still queues readings but starts no writer.
    if (!_running && !_stopped) {
        _running = true;
        asio::co_spawn(_executor, _run(), asio::detached);
    }
}

awaitable<void> ReadingStore::_sleepUntil(Clock::time_point until) {
    using namespace asio::experimental::awaitable_operators;
    co_await (_wake.wait() || util::watchdog(until));
}

awaitable<void> ReadingStore::_run() {
    util::Backoff retry(_options.firstRetry, _options.longestRetry);
    while (!_stopped && !_queue.empty()) {
        // A reading waits a little for others to share its transaction, unless a backlog is
        // being written anyway.
        if (!_flushing && !_failing) {
            const auto due = _queue.front().arrival + _options.groupWindow;
            if (Clock::now() < due) {
                co_await _sleepUntil(due);
                // Loops back to recheck the stop flag and the queue, since the wake may have come
                // from flush or stop.
                continue;
            }
        }

        auto group = std::make_shared<std::vector<StoredReading>>();
        group->reserve(_queue.size());
        // Every queued entry joins the group, including readings that arrived during the window.
        // Entries added while the write runs wait for the next group.
        for (const Entry& entry : _queue) group->push_back({entry.msg, entry.heard, {}});
        _inFlightFirst = _queue.front().seq;
        _inFlightEnd = _queue.back().seq + 1;
        _droppedInFlight = 0;

        std::optional<std::string> error;
        struct Written {
            std::int64_t meters = 0;
            std::uint64_t pruned = 0;
            std::vector<db::HeardResult> results;
        } written;
        try {
            // Runs on the writer thread and touches no member of the store: the group is shared by
            // pointer and the host id is copied.
            auto store = [group, check = _check, host = _ownHostId](db::ServerDatabase& d) {
                try {
                    // All or none: a failed group is retried whole, so nothing is stored twice.
                    db::Transaction transaction(d.connection(),
                                                db::Transaction::Behavior::immediate);
                    Written w;
                    w.results.reserve(group->size());
                    for (const StoredReading& s : *group) {
                        const meter::Reading& m = s.reading;
                        w.results.push_back(d.storeHeard(
                            {m.ertId, s.heard.typeKnown ? std::optional(m.ertType) : std::nullopt,
                             std::string(meter::protocolName(m.protocol)), m.consumption,
                             m.generation, m.timestamp, s.heard.receiver,
                             m.signalDb ? std::optional<double>(*m.signalDb) : std::nullopt},
                            host, s.heard.deduplicate));
                    }
                    // The check runs inside the transaction, so a throw rolls back the whole group
                    // and it is retried.
                    if (check) check(d);
                    transaction.commit();
                    w.meters = d.meterCount();
                    w.pruned = d.prunedMeters();
                    return w;
                } catch (const db::SqliteError& e) {
                    // The write-ahead log keeps its size after a checkpoint; on a full disk it
                    // is the one thing we can give back, so the retry has room.
                    if (e.isDiskFull()) {
                        try {
                            d.truncateLog();
                        } catch (const db::SqliteError&) {
                        }
                    }
                    throw;
                }
            };
            written = co_await _database.write(std::move(store));
        } catch (const db::SqliteError& e) {
            error = e.what();
            // Only an SQLite error can mark the store read-only; any other exception clears the
            // mark.
            _readOnly = e.isReadOnly();
        } catch (const std::exception& e) {
            error = e.what();
            _readOnly = false;
        }

        // Example: seqs 10 to 14 are in flight and a full queue drops 10 meanwhile. _dropped and
        // _droppedInFlight both become 1, the commit brings _dropped back down, and 11 to 14 are
        // popped while 15, added during the write, stays.
        if (!error) {
            // Readings pushed out of a full queue while their write was under way were
            // stored after all.
            _dropped -= _droppedInFlight;
            while (!_queue.empty() && _queue.front().seq < _inFlightEnd) _queue.pop_front();
        }
        _inFlightFirst = _inFlightEnd = 0;
        _droppedInFlight = 0;

        if (!error) {
            _meters = static_cast<std::uint64_t>(written.meters);
            _prunedMeters = written.pruned;
            // Copies of a transmission stored already (a collector's duplicates) are not
            // stored again.
            _onSuccess(static_cast<std::size_t>(std::count_if(
                written.results.begin(), written.results.end(),
                [](const db::HeardResult& r) { return r.outcome == db::HeardOutcome::stored; })));
            // results holds one entry per reading in group order, so each result is paired with
            // its own reading.
            if (_storedSink) {
                for (std::size_t i = 0; i < group->size(); ++i)
                    (*group)[i].result = written.results[i];
                _storedSink(*group);
            }
            retry.reset();
        } else {
            _onFailure(*error);
            if (_stopped) break;
            // The pause comes from the back-off built from firstRetry and longestRetry, which is
            // reset after each success. A wake from flush or stop ends the pause early.
            co_await _sleepUntil(Clock::now() + retry.next());
        }
    }
    // Cleared only here, which is what flush polls to learn that the last write has finished.
    _running = false;
}

std::optional<Clock::duration> ReadingStore::oldestWait() const {
    if (_queue.empty()) return std::nullopt;
    return Clock::now() - _queue.front().arrival;
}

void ReadingStore::_onFailure(const std::string& error) {
    _lastError = error;
    // Only the first failure of a streak is printed; later failures just replace _lastError.
    if (_failing) return;
    _failing = true;
    _err << "Storage error: cannot store readings: " + error +
                " (they are kept in memory and retried)\n"
         << std::flush;
}

void ReadingStore::_onSuccess(std::size_t stored) {
    _stored += stored;
    _lastError.reset();
    // The recovery line counts only the new readings of the first group that succeeds.
    if (!_failing) return;
    _failing = false;
    _err << "Storage recovered: stored " + std::to_string(stored) + " delayed readings\n"
         << std::flush;
}

// _flushing is never cleared here, so from now on every group skips the group window.
awaitable<std::size_t> ReadingStore::flush(Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    _flushing = true;
    asio::steady_timer poll(_executor);
    while (!_queue.empty() && !_stopped && Clock::now() < deadline) {
        if (!_running) {
            _running = true;
            asio::co_spawn(_executor, _run(), asio::detached);
        }
        _wake.notify();  // skips the group window or the back-off pause
        // Polls every 20 ms, or for whatever is left when the deadline is nearer, so the queue and
        // the deadline are rechecked while the writer works.
        poll.expires_after(
            std::min<Clock::duration>(std::chrono::milliseconds(20), deadline - Clock::now()));
        co_await poll.async_wait(use_tuple);
    }
    stop();
    // A write under way at the bound still decides what is left: wait for it (its own wait
    // for a lock is bounded by the connection's busy time-out).
    while (_running) {
        poll.expires_after(std::chrono::milliseconds(20));
        co_await poll.async_wait(use_tuple);
    }
    co_return _queue.size();
}

void ReadingStore::stop() {
    // A write already under way still finishes. _run leaves at its next loop check, and a sleeping
    // _run is woken so it sees the flag.
    _stopped = true;
    _wake.notify();
}

}  // namespace quillaby::server
