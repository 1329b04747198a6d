#pragma once
// Passes this server's stored readings on to the other receivers through the broker. The
// database is the queue: readings are read back in row order after they are stored (so
// storing never waits for the broker), handed to the client a window at a time and at a
// bounded rate, and the last row the broker has acknowledged, with every row before it, is
// kept in the settings. A broker that was away, or a restart, goes on from there: an outage
// of days loses nothing and floods nothing.
//
// Thread safety: the event loop's thread, except ackHandler()'s function, which the client's
// thread calls.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "db/async/async_database.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/shared_readings.h"
#include "util/asio.h"

namespace quillaby::mqtt {

// The last acknowledged id as it stands, and the work before it.
class AckLedger {
  public:
    explicit AckLedger(std::int64_t lastAcked = 0) : _cursor(lastAcked), _lastAcked(lastAcked) {}
    // Row `id` was read: handed over (`sent`) or passed over (not shared). Rows come in
    // ascending order.
    void read(std::int64_t id, bool sent);
    // The broker has the row; false for an id that was never handed over.
    bool acked(std::int64_t id);
    std::int64_t cursor() const { return _cursor; }  // the last row read
    // Every row up to it is acknowledged or not to be shared.
    std::int64_t lastAcked() const { return _lastAcked; }
    std::size_t waiting() const;  // handed over, not acknowledged

  private:
    void _advance();
    std::int64_t _cursor;
    std::int64_t _lastAcked;
    std::deque<std::pair<std::int64_t, bool>> _handed;  // id, acknowledged
    std::size_t _waiting = 0;
};

class ReadingShare {
  public:
    struct Options {
        std::size_t window = 256;  // readings handed over and not yet acknowledged
        double perSecond = 100;    // the most readings handed over per second
        std::int64_t batch = 100;  // rows read at a time
        std::chrono::milliseconds saveEvery{10000};
        std::chrono::milliseconds refreshEvery{60000};  // the household's meters
        std::chrono::milliseconds idle{1000};           // the longest sleep without news
        std::size_t signals = 4096;                     // signal strengths kept at most
    };
    struct Stats {
        std::uint64_t sent = 0;     // acknowledged by the broker since start
        std::uint64_t pending = 0;  // stored, to be shared, not yet acknowledged
        std::int64_t lastAcked = 0;
    };
    using LineSink = std::function<void(bool error, const std::string& line)>;

    ReadingShare(asio::any_io_executor executor, db::AsyncDatabase& database, ShareMode mode,
                 LineSink sink, Options options);
    ReadingShare(asio::any_io_executor executor, db::AsyncDatabase& database, ShareMode mode,
                 LineSink sink)
        : ReadingShare(std::move(executor), database, mode, std::move(sink), Options{}) {}
    ~ReadingShare();
    ReadingShare(const ReadingShare&) = delete;
    ReadingShare& operator=(const ReadingShare&) = delete;

    // For ClientOptions::onShareAcked.
    std::function<void(std::int64_t)> ackHandler();
    // Starts reading and handing over, as `topic` (PREFIX/HOSTID/readings).
    void start(MqttClient& client, std::string topic);
    // A reading of this server's own was stored; `signalDb`, how strongly it was heard, goes
    // out with it (the database does not keep it).
    void stored(std::int64_t readingId, std::int64_t ertId,
                std::optional<double> signalDb = std::nullopt);
    // Hands nothing more over; what is with the client may still be acknowledged.
    void halt();
    // Keeps the last acknowledged id in the settings (when it moved).
    awaitable<void> save();

    Stats stats() const;

  private:
    struct Shared;
    awaitable<void> _run();
    // Reads where sharing stands; without a kept position it starts after `freshFrom`, or
    // after the newest reading.
    awaitable<bool> _begin(std::optional<std::int64_t> freshFrom = std::nullopt);
    void _acked(std::int64_t id);
    void _poke();
    bool _shareable(std::int64_t ertId) const;

    asio::any_io_executor _executor;
    db::AsyncDatabase& _database;
    const ShareMode _mode;
    LineSink _sink;
    const Options _options;
    std::shared_ptr<Shared> _shared;
    MqttClient* _client = nullptr;
    std::string _topic;
    AckLedger _ledger;
    std::set<std::int64_t> _household;
    // Signal strengths of readings stored since start and not yet handed over, by row id;
    // bounded (the oldest go first): a reading caught up from the file alone goes without.
    std::map<std::int64_t, double> _signals;
    std::int64_t _pending = 0;
    std::uint64_t _sent = 0;
    std::int64_t _saved = -1;
    std::int64_t _newestStored = 0;  // the newest row stored, as the store told it
    std::optional<std::int64_t> _restartFrom;
    // The first row stored after start() and before the start position was read: a fresh
    // start begins before it, however late the read of the newest row comes.
    std::optional<std::int64_t> _firstStoredEarly;
    // A fresh start's position while nothing has been read after it: a row committed before
    // that position was read but told of only after it is still shared.
    std::optional<std::int64_t> _freshFrom;
    bool _started = false;
    bool _ready = false;  // the start position is known
    bool _halted = false;
    bool _poked = false;
    bool _readFailing = false;
};

}  // namespace quillaby::mqtt
