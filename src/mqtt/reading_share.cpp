/*
 * Streams this server's stored readings, all of them or only the household's, to the broker
 * through MqttClient::share. After a restart it resumes from a row id kept in the settings.
 * stored() is told of each new row and pokes the sending loop in _run. _run reads rows after the
 * ledger's cursor in batches limited by a token rate, a window of unacknowledged rows and the
 * batch size. Acknowledgements come from the client through ackHandler, are posted to the event
 * loop, and feed the AckLedger whose lastAcked() save() writes. _begin sets the position before
 * the loop, and again when the database file is replaced.
 */
#include "mqtt/reading_share.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "db/server_database.h"
#include "db/settings.h"

namespace quillaby::mqtt {

using Clock = std::chrono::steady_clock;

// Every row read moves the cursor, shared or not. Only shared rows wait for an acknowledgement.
void AckLedger::read(std::int64_t id, bool sent) {
    _cursor = id;
    if (sent) {
        _handed.emplace_back(id, false);
        ++_waiting;
    }
    _advance();
}

bool AckLedger::acked(std::int64_t id) {
    // The binary search needs _handed in ascending id order, as read() appends it. An id never
    // handed out, or already acked, returns false and changes nothing.
    const auto it =
        std::lower_bound(_handed.begin(), _handed.end(), id,
                         [](const auto& entry, std::int64_t v) { return entry.first < v; });
    if (it == _handed.end() || it->first != id || it->second) return false;
    it->second = true;
    --_waiting;
    _advance();
    return true;
}

std::size_t AckLedger::waiting() const {
    return _waiting;
}

// Example: handed 5 (waiting) and 7 (acked), cursor 9: lastAcked is 4. Once 5 is acked, both are
// popped and it becomes 9.
void AckLedger::_advance() {
    while (!_handed.empty() && _handed.front().second) _handed.pop_front();
    // Rows between the handed ones were not to be shared: they count as done.
    _lastAcked = _handed.empty() ? _cursor : _handed.front().first - 1;
}

struct ReadingShare::Shared {
    explicit Shared(asio::any_io_executor executor) : wake(executor) {}
    asio::steady_timer wake;
    bool alive = true;
};

ReadingShare::ReadingShare(asio::any_io_executor executor, db::AsyncDatabase& database,
                           ShareMode mode, LineSink sink, Options options)
    : _executor(executor),
      _database(database),
      _mode(mode),
      _sink(std::move(sink)),
      _options(options),
      _shared(std::make_shared<Shared>(executor)) {}

// Clearing alive and cancelling the wake timer end _run at its next check and make posted acks do
// nothing.
ReadingShare::~ReadingShare() {
    _shared->alive = false;
    _shared->wake.cancel();
}

std::function<void(std::int64_t)> ReadingShare::ackHandler() {
    // May be called from the client's thread. It only posts the id to the event loop, where alive
    // guards the use of this.
    return [shared = _shared, executor = _executor, this](std::int64_t id) {
        asio::post(executor, [shared, this, id] {
            if (shared->alive) _acked(id);
        });
    };
}

// Only the first call counts; later clients and topics are ignored.
void ReadingShare::start(MqttClient& client, std::string topic) {
    if (_started) return;
    _started = true;
    _client = &client;
    _topic = std::move(topic);
    asio::co_spawn(_executor, _run(), asio::detached);
}

void ReadingShare::halt() {
    _halted = true;
    _poke();
}

// _poked records the wake-up even when the loop is not waiting, so its next idle check skips the
// wait instead of missing the news.
void ReadingShare::_poke() {
    _poked = true;
    _shared->wake.cancel();
}

bool ReadingShare::_shareable(std::int64_t ertId) const {
    return _mode == ShareMode::all || _household.contains(ertId);
}

void ReadingShare::stored(std::int64_t readingId, std::int64_t ertId,
                          std::optional<double> signalDb) {
    if (_ready && readingId <= _newestStored) {
        // Row ids started again: the database file was replaced while the server ran. Sharing
        // goes on from that file's own position, or from this reading when it has none.
        _restartFrom = readingId - 1;
        // Not ready again until _run sees _restartFrom and calls _begin. The kept signals belong
        // to the old file's rows and are dropped.
        _ready = false;
        _newestStored = readingId;
        _signals.clear();
        _poke();
        return;
    }
    // Records the first row stored between start() and the end of _begin's read, so a fresh start
    // can still share it.
    if (_started && !_ready && !_firstStoredEarly) _firstStoredEarly = readingId;
    // While a fresh start has neither read nor handed out anything, a row at or below its starting
    // point moves the start to just before it, so that row is shared. Example: fresh from 50, row
    // 50 arrives: the ledger restarts at 49.
    if (_ready && _freshFrom && *_freshFrom == _ledger.cursor() && _ledger.waiting() == 0 &&
        readingId <= *_freshFrom) {
        _freshFrom = readingId - 1;
        _ledger = AckLedger(*_freshFrom);
    }
    _newestStored = std::max(_newestStored, readingId);
    if (signalDb) {
        // A signal waits here until its row is read. Past options.signals entries, the lowest id
        // goes first.
        _signals[readingId] = *signalDb;
        if (_signals.size() > _options.signals) _signals.erase(_signals.begin());
    }
    // Only rows the loop has yet to read and would share count as pending.
    if (_ready && readingId > _ledger.cursor() && _shareable(ertId)) ++_pending;
    _poke();
}

void ReadingShare::_acked(std::int64_t id) {
    if (!_ledger.acked(id)) return;
    ++_sent;
    // Pending may already be 0 after a reset below the count; it never goes negative here.
    if (_pending > 0) --_pending;
    _poke();
}

ReadingShare::Stats ReadingShare::stats() const {
    return {_sent, static_cast<std::uint64_t>(std::max<std::int64_t>(_pending, 0)),
            _ledger.lastAcked()};
}

awaitable<void> ReadingShare::save() {
    const std::int64_t value = _ledger.lastAcked();
    // Nothing is written before _begin has set a position, or when the value equals the last one
    // written. A failed write leaves _saved as it was, so the next save tries again.
    if (!_ready || value == _saved) co_return;
    auto shared = _shared;
    try {
        co_await _database.write(
            [value](db::ServerDatabase& d) { db::Settings(d).setShareLastAcked(value); });
    } catch (const std::exception& e) {
        if (shared->alive && _sink)
            _sink(true, std::string("[mqtt] cannot keep the last shared reading: ") + e.what());
        co_return;
    }
    if (shared->alive) _saved = std::max(_saved, value);
}

awaitable<bool> ReadingShare::_begin(std::optional<std::int64_t> freshFrom) {
    struct Start {
        std::int64_t from = 0;
        bool fresh = false;   // no position was kept: sharing starts with the next reading
        bool behind = false;  // the kept position lies beyond the newest row (another file)
        std::int64_t pending = 0;
        std::set<std::int64_t> household;
    };
    auto shared = _shared;
    Start start;
    try {
        auto read = [household = _mode == ShareMode::household, freshFrom](db::ServerDatabase& d) {
            Start s;
            // A kept position above the newest row id belongs to another database file. Then, as
            // with no position at all, sharing starts at freshFrom or at the newest row.
            const std::int64_t newest = d.newestReadingId();
            const auto kept = db::Settings(d).shareLastAcked();
            s.fresh = !kept;
            s.behind = kept && *kept > newest;
            s.from = kept && !s.behind ? *kept : freshFrom.value_or(newest);
            s.pending = d.countOwnReadingsAfter(s.from, household);
            s.household = d.householdErtIds();
            return s;
        };
        start = co_await _database.read(std::move(read));
    } catch (const std::exception& e) {
        if (shared->alive && _sink)
            _sink(true, std::string("[mqtt] cannot read where sharing stands: ") + e.what() +
                            "; readings are not shared until a restart");
        co_return false;
    }
    if (!shared->alive) co_return false;
    // Example: the read gave 45 and the first row stored early was 41. Pending grows by 45 - 40 =
    // 5 and sharing starts after 40.
    if ((start.fresh || start.behind) && _firstStoredEarly && *_firstStoredEarly <= start.from) {
        // Stored while the position was being read: shared all the same. The count may take
        // in a neighbour's row too; it is set right once sharing has caught up.
        start.pending += start.from - (*_firstStoredEarly - 1);
        start.from = *_firstStoredEarly - 1;
    }
    _firstStoredEarly.reset();
    _freshFrom.reset();
    // Marks a start made without a usable position; stored() may move it back.
    if (start.fresh || start.behind) _freshFrom = start.from;
    _ledger = AckLedger(start.from);
    _pending = start.pending;
    _household = std::move(start.household);
    _ready = true;
    if (_sink) {
        const char* which = _mode == ShareMode::all ? "every reading" : "the household's readings";
        if (start.fresh || start.behind) {
            _sink(false,
                  std::string("[mqtt] sharing ") + which + " stored from now on" +
                      (start.behind ? " (the kept position is beyond this file's readings)" : ""));
        } else {
            _sink(false, std::string("[mqtt] sharing ") + which + ", " +
                             std::to_string(start.pending) + " waiting since reading " +
                             std::to_string(start.from));
        }
    }
    // A fresh start writes its position at once, so a restart resumes from here.
    if (start.fresh || start.behind) co_await save();
    co_return shared->alive;
}

awaitable<void> ReadingShare::_run() {
    auto shared = _shared;
    // If the first _begin fails, sharing stops for the life of this object.
    if (!co_await _begin()) co_return;
    auto nextSave = Clock::now() + _options.saveEvery;
    auto nextRefresh = Clock::now() + _options.refreshEvery;
    double tokens = _options.perSecond;
    auto refilled = Clock::now();
    bool caughtUp = false;
    while (shared->alive && !_halted) {
        // Restarts from the position stored() noted. _saved is reset so that the new file's
        // position gets written.
        if (const auto from = std::exchange(_restartFrom, std::nullopt)) {
            _saved = -1;
            caughtUp = false;
            if (!co_await _begin(from)) co_return;
            continue;
        }
        const auto now = Clock::now();
        // The tokens grow by perSecond each second, capped at perSecond. Example: perSecond 10, 7
        // tokens and 0.25 s since the last refill give 9.5, so 9 rows may go.
        tokens = std::min(
            _options.perSecond,
            tokens + _options.perSecond * std::chrono::duration<double>(now - refilled).count());
        refilled = now;
        // Saving and refreshing the household each take a whole pass. continue reads the clock
        // again before any sending.
        if (now >= nextSave) {
            nextSave = now + _options.saveEvery;
            co_await save();
            continue;
        }
        if (now >= nextRefresh && _mode == ShareMode::household) {
            nextRefresh = now + _options.refreshEvery;
            try {
                auto read = [](db::ServerDatabase& d) { return d.householdErtIds(); };
                auto household = co_await _database.read(std::move(read));
                if (!shared->alive) co_return;
                _household = std::move(household);
            } catch (const std::exception&) {
                // The set stays as it was; the next refresh tries again.
            }
            continue;
        }
        // caughtUp means the last batch came back shorter than asked. A newer stored row clears
        // it.
        if (caughtUp && _newestStored > _ledger.cursor()) caughtUp = false;
        if (caughtUp && _ledger.waiting() == 0) _pending = 0;  // exact, whatever counted it
        // The room left in the window for unacknowledged rows, 0 once waiting reaches window.
        const std::size_t room = _options.window - std::min(_options.window, _ledger.waiting());
        const auto allowed = static_cast<std::int64_t>(std::floor(tokens));
        if (caughtUp || room == 0 || allowed == 0) {
            auto until = std::min(now + _options.idle, nextSave);
            // Short only of tokens, the loop sleeps until one whole token is back. With 0.4 tokens
            // and perSecond 10, that is (1 - 0.4) / 10 = 0.06 s.
            if (!caughtUp && room > 0 && allowed == 0) {
                until = std::min(
                    until,
                    now + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>((1.0 - tokens) / _options.perSecond)));
            }
            // A poke that came while the loop was busy skips the wait. A poke during the wait
            // cancels the timer, and the flag is cleared on waking.
            if (!std::exchange(_poked, false)) {
                shared->wake.expires_at(until);
                co_await shared->wake.async_wait(use_tuple);
                if (!shared->alive) co_return;
                _poked = false;
            }
            continue;
        }
        // A batch never exceeds the batch size, the room in the window or the whole tokens.
        const std::int64_t limit =
            std::min({_options.batch, static_cast<std::int64_t>(room), allowed});
        std::vector<db::ShareRow> rows;
        std::optional<std::string> failure;
        try {
            auto read = [after = _ledger.cursor(), limit](db::ServerDatabase& d) {
                return d.ownReadingsAfter(after, limit);
            };
            rows = co_await _database.read(std::move(read));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!shared->alive || _halted) co_return;
        if (failure) {
            // Read again after a pause; the position has not moved. One line per failing spell.
            if (_sink && !std::exchange(_readFailing, true))
                _sink(true, "[mqtt] cannot read readings to share: " + *failure);
            shared->wake.expires_after(_options.idle);
            co_await shared->wake.async_wait(use_tuple);
            continue;
        }
        _readFailing = false;
        caughtUp = static_cast<std::int64_t>(rows.size()) < limit;
        for (const db::ShareRow& row : rows) {
            // Rows not shared still move the cursor and count as done in the ledger. A signal kept
            // for them is dropped all the same.
            const bool share = _mode == ShareMode::all || row.household;
            const auto signal = _signals.find(row.id);
            if (share) {
                std::optional<double> signalDb;
                if (signal != _signals.end()) signalDb = signal->second;
                // Each shared row costs one token and waits in the ledger until the client acks
                // its id.
                _client->share(row.id, OutMessage{_topic, sharedReadingJson(row, signalDb), false});
                tokens -= 1;
            }
            if (signal != _signals.end()) _signals.erase(signal);
            _ledger.read(row.id, share);
        }
    }
}

}  // namespace quillaby::mqtt
