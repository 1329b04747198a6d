#pragma once
// Where decoded readings wait to be stored. Readings are written by the database's writer
// thread in groups of up to about a second (one transaction each: far fewer bytes written per
// reading), so the event loop never waits on SQLite. A group that cannot be stored stays
// queued, in order, and is retried with back-off; the queue is bounded and drops its oldest
// reading when full, counting it. Standard error hears when storing starts failing and when
// it recovers, never once per reading.
// Thread safety: main thread (event loop) only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "db/async/async_database.h"
#include "db/server_database.h"
#include "server/decoder_worker.h"
#include "util/asio.h"
#include "util/event.h"

namespace quillaby::server {

// Which receiver heard a reading, and how it is to be stored.
struct HeardBy {
    std::string receiver;      // another receiver's host id; empty: this server's dongle
    bool typeKnown = true;     // false: the sender did not know the message type
    bool deduplicate = false;  // this server collects: one transmission is stored once
};

// What became of one reading, reported in storing order once its group is committed.
struct StoredReading {
    meter::Reading reading;
    HeardBy heard;
    db::HeardResult result;
};

class ReadingStore {
  public:
    struct Options {
        std::size_t capacity = 100'000;
        // The longest a reading waits for others to share its transaction.
        std::chrono::milliseconds groupWindow{800};
        std::chrono::milliseconds firstRetry{250};
        std::chrono::milliseconds longestRetry{5000};
    };

    // Runs on the writer thread just before a group commits; throwing keeps the group
    // pending (the file it would go to is not the right one, say). Touches nothing but
    // writer-thread state.
    using CommitCheck = std::function<void(db::ServerDatabase&)>;

    ReadingStore(asio::any_io_executor executor, db::AsyncDatabase& database, std::ostream& err,
                 Options options, CommitCheck check = {});
    ReadingStore(asio::any_io_executor executor, db::AsyncDatabase& database, std::ostream& err)
        : ReadingStore(std::move(executor), database, err, Options{}) {}
    ~ReadingStore();
    ReadingStore(const ReadingStore&) = delete;
    ReadingStore& operator=(const ReadingStore&) = delete;

    // Called on the event loop after each committed group.
    using StoredSink = std::function<void(const std::vector<StoredReading>&)>;

    // Queues one reading; the writer coroutine starts with the first.
    void add(const meter::Reading& msg, HeardBy heard = {});
    // `ownHostId` names this server among the receivers; the sink hears of every reading
    // stored from then on.
    void setReceivers(std::string ownHostId, StoredSink sink) {
        _ownHostId = std::move(ownHostId);
        _storedSink = std::move(sink);
    }
    // Writes what is queued without waiting for the group window, retrying until `bound`
    // has passed; returns the number of readings still not stored. The store is stopped
    // afterwards.
    awaitable<std::size_t> flush(std::chrono::steady_clock::duration bound);
    // Ends the writer coroutine (queued readings stay counted as pending).
    void stop();

    std::uint64_t stored() const { return _stored; }
    std::uint64_t dropped() const { return _dropped; }
    std::size_t pending() const { return _queue.size(); }
    // The meters registered as of the last stored group (or noteMeters), the bound on them and
    // how many the bound removed since start.
    std::uint64_t meters() const { return _meters; }
    std::uint64_t meterLimit() const { return _meterLimit; }
    std::uint64_t prunedMeters() const { return _prunedMeters; }
    void noteMeters(std::uint64_t registered, std::uint64_t limit) {
        _meters = registered;
        _meterLimit = limit;
    }
    // SQLite's message of the last failed write; cleared when a write succeeds.
    const std::optional<std::string>& lastError() const { return _lastError; }
    // The last failed write failed because the database takes no write (read-only).
    bool readOnly() const { return _lastError && _readOnly; }
    // How long the oldest reading not yet stored has waited; none when none waits.
    std::optional<std::chrono::steady_clock::duration> oldestWait() const;

  private:
    struct Entry {
        std::uint64_t seq;
        meter::Reading msg;
        HeardBy heard;
        std::chrono::steady_clock::time_point arrival;
    };

    awaitable<void> _run();
    // Waits until _wake is notified (flush, stop) or `until` passes.
    awaitable<void> _sleepUntil(std::chrono::steady_clock::time_point until);
    void _onFailure(const std::string& error);
    // `stored`: the readings of a committed group that were new.
    void _onSuccess(std::size_t stored);

    asio::any_io_executor _executor;
    db::AsyncDatabase& _database;
    std::ostream& _err;
    Options _options;
    CommitCheck _check;
    std::string _ownHostId;
    StoredSink _storedSink;
    std::deque<Entry> _queue;
    std::uint64_t _nextSeq = 0;
    // The group being written: sequence numbers [_inFlightFirst, _inFlightEnd).
    std::uint64_t _inFlightFirst = 0;
    std::uint64_t _inFlightEnd = 0;
    std::uint64_t _droppedInFlight = 0;  // dropped while their write was under way
    std::uint64_t _stored = 0;
    std::uint64_t _dropped = 0;
    std::uint64_t _meters = 0;
    std::uint64_t _meterLimit = 0;
    std::uint64_t _prunedMeters = 0;
    std::optional<std::string> _lastError;
    bool _readOnly = false;
    bool _failing = false;
    bool _running = false;
    bool _flushing = false;
    bool _stopped = false;
    util::Event _wake;
};

}  // namespace quillaby::server
