/*
 * Runs the broker connection on a thread of its own. `_run` hands each `LinkEvent` to a `LinkFsm`
 * and carries out the step it returns: connect, poll, pump, send offline, disconnect, requeue,
 * close, wait or finish. Each attempt gets a fresh `Connection` that owns the library handle and
 * the messages handed to it but not yet acknowledged. The library callbacks reach that
 * `Connection` through its user-data pointer and run inside `mosquitto_loop` on the same thread.
 * Other threads touch only the outbox, the share queue, the configs and the stop fields under
 * `_mutex`; the counters `stats()` reads are atomics.
 */
#include "mqtt/mqtt_client.h"

#include <mosquitto.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quillaby::mqtt {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// These are the availability payloads on the status topic. "offline" is also the last will, so the
// broker publishes it if the connection dies without the stop sequence.
constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";

// Lets `MosquittoPtr` call `mosquitto_destroy` whenever a `Connection` is reset or destroyed.
struct MosquittoDeleter {
    void operator()(mosquitto* m) const { mosquitto_destroy(m); }
};
using MosquittoPtr = std::unique_ptr<mosquitto, MosquittoDeleter>;

// `mosquitto_lib_init` runs once per process before any handle is made; `call_once` keeps clients
// constructed at the same time from running it twice.
void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// `MOSQ_ERR_ERRNO` means the real cause is in `errno`, so the system's text for it is more telling
// than the library's.
std::string errorText(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

// Every publish is at QoS 1, so the broker acknowledges it and the publish callback fires with its
// mid. `mid` may be null for messages whose acknowledgements are not tracked.
int publish(mosquitto* m, int* mid, const std::string& topic, const std::string& payload,
            bool retain) {
    return mosquitto_publish(m, mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain);
}

}  // namespace

// One attempt: its own library handle, so nothing of a broken connection is carried over;
// the readings it had in flight go back to the front of the queue instead.
struct MqttClient::Connection {
    // Holds the CONNACK code once the connect callback runs. 0 means accepted; a positive value is
    // a refusal, which `_poll` turns into text.
    int connack = -1;  // -1: no answer yet
    bool closed = false;
    int closeCode = 0;
    // Set by the connect callback and consumed by the next `_pump`, which then sends "online" and
    // every config.
    bool justConnected = false;
    // Message ids paired with their messages, in send order. The publish callback removes the
    // acknowledged one, and `_requeue` hands the rest back to the queues.
    std::deque<std::pair<int, OutMessage>> inFlight;
    std::deque<std::pair<int, Share>> sharesInFlight;
    // The mid of the "offline" message sent while stopping. Its acknowledgement sets
    // `offlineAcked`, which `_pumped` reports to the machine.
    std::optional<int> offlineMid;
    bool offlineAcked = false;
    // Keeps only the latest error-level log line of the library; connect and poll events carry it.
    std::string lastLibraryError;
    MqttClient* owner = nullptr;
    // Last, so that it goes first: the library may still call back while it closes.
    MosquittoPtr handle;
};

// The outbox takes its capacity and the ledger its resend interval from the options.
MqttClient::MqttClient(MqttConfig config, Topics topics, LineSink sink, ClientOptions options)
    : _config(std::move(config)),
      _topics(std::move(topics)),
      _sink(std::move(sink)),
      _options(options),
      _outbox(options.queueCapacity),
      _sentConfigs(options.configResendInterval) {
    initLibrary();
}

// A zero limit puts both the drain end and the stop deadline at the present moment.
MqttClient::~MqttClient() {
    if (_thread.joinable()) stop(0ms);
}

// A second call is a no-op while the thread is still joinable.
void MqttClient::start() {
    if (_thread.joinable()) return;
    _thread = std::jthread([this] {
        pthread_setname_np(pthread_self(), "quillaby.mqtt");
        _run();
    });
}

// Only the first call sets the deadlines, so a later call cannot stretch them. With the default
// 3000 ms, the queue drains until 1500 ms and the whole stop is due by 3000 ms.
void MqttClient::stop(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(_mutex);
        if (!_stopping) {
            _stopping = true;
            _stopDeadline = Clock::now() + limit;
            _stopDrainUntil = Clock::now() + limit / 2;
        }
    }
    // Wakes a back-off wait, so the thread sees `_stopping` without sitting out the rest of the
    // delay.
    _wake.notify_all();
    if (_thread.joinable()) _thread.join();
    _connected = false;
}

// `push` returns false when it had to drop the oldest entry. The drop line is written after the
// lock is released, so the sink never runs under `_mutex`.
void MqttClient::publishReading(OutMessage message) {
    bool episode = false;
    {
        std::lock_guard lock(_mutex);
        episode = _countDropped(_outbox.push(std::move(message)) ? 0 : 1);
    }
    if (episode) _dropLine();
}

// A zero count comes from a push that fit or a trim that dropped nothing. With capacity 10000, a
// drop episode lasts until the size falls to 5000, so a queue hovering near full produces one line
// rather than one per drop.
bool MqttClient::_countDropped(std::size_t n) {
    if (n == 0) {
        // The episode ends once the queue has room again.
        if (_dropping && _outbox.size() <= _outbox.capacity() / 2) _dropping = false;
        return false;
    }
    _dropped += n;
    // `exchange` returns the previous flag, so this is true only for the first drop of an episode.
    return !std::exchange(_dropping, true);
}

void MqttClient::_dropLine() {
    _line(true, "[mqtt] the queue of " + std::to_string(_outbox.capacity()) +
                    " readings is full: the oldest are dropped until the broker takes them "
                    "again (counted in mqtt.dropped)");
}

// Shares wait here, unbounded and in order, until `_pump` has share room on a connection.
void MqttClient::share(std::int64_t id, OutMessage message) {
    std::lock_guard lock(_mutex);
    _shares.push_back({id, std::move(message)});
}

// Replaces the whole map; which configs actually go out is decided by `_sentConfigs` in `_pump`.
void MqttClient::setConfigs(std::map<std::int64_t, OutMessage> configs) {
    std::lock_guard lock(_mutex);
    _configs = std::move(configs);
}

// `queued` adds the outbox to the readings handed to the library but not yet acknowledged, and
// `sharesWaiting` is built the same way. The parts are read at slightly different moments.
ClientStats MqttClient::stats() const {
    ClientStats s;
    {
        std::lock_guard lock(_mutex);
        s.queued = _outbox.size();
    }
    s.queued += _inFlightCount.load();
    {
        std::lock_guard lock(_mutex);
        s.sharesWaiting = _shares.size();
    }
    s.sharesWaiting += _shareInFlightCount.load();
    s.connected = _connected.load();
    s.dropped = _dropped.load();
    s.published = _published.load();
    s.attempts = _attempts.load();
    return s;
}

void MqttClient::_line(bool error, std::string line) {
    if (_sink) _sink(error, std::move(line));
}

bool MqttClient::_isStopping() const {
    std::lock_guard lock(_mutex);
    return _stopping;
}

// The machine decides; this loop only carries out its steps and reports back.
void MqttClient::_run() {
    // The machine gets the display URL for its lines, plus the first retry, longest retry and
    // connect limit that shape its back-off.
    LinkFsm fsm(_config.displayUrl(),
                {_options.firstRetry, _options.longestRetry, _options.connectLimit});
    // Holds the current attempt's `Connection`; it is reset by the disconnect, requeue and close
    // steps.
    std::unique_ptr<Connection> c;
    LinkEvent event;
    event.stopping = _isStopping();
    while (true) {
        // Attempts and connection state are copied into atomics after every step, so `stats()` can
        // read them without the lock.
        LinkAction action = fsm.resume(event);
        _attempts = fsm.attempts();
        _connected = fsm.connected();
        for (auto& line : action.lines) _line(line.error, std::move(line.text));
        LinkEvent next;
        switch (action.step) {
            case LinkStep::connect:
                next = _connect(c);
                break;
            case LinkStep::poll:
                next = _poll(*c);
                break;
            case LinkStep::pump:
                _pump(*c);
                // `event` is the poll that led to this pump; `_pumped` reuses its stop fields and
                // deadlines.
                next = _pumped(*c, event);
                break;
            case LinkStep::sendOffline: {
                int mid = 0;
                // The mid is recorded only if the library accepted the publish; otherwise
                // `_pumped` reports `offlineSent` as false.
                if (publish(c->handle.get(), &mid, _topics.status(), kOffline, true) ==
                    MOSQ_ERR_SUCCESS)
                    c->offlineMid = mid;
                next = _poll(*c);
                break;
            }
            case LinkStep::disconnect:
                mosquitto_disconnect(c->handle.get());
                // Allows up to ten 20 ms loops, about 200 ms in all, for the DISCONNECT to go out
                // and the disconnect callback to set `closed`.
                for (int i = 0; i < 10 && !c->closed; ++i) mosquitto_loop(c->handle.get(), 20, 1);
                c.reset();
                next.kind = LinkEvent::Kind::closed;
                break;
            case LinkStep::requeue:
                // Runs before the reset, because the in-flight deques die with the `Connection`.
                _requeue(*c);
                c.reset();
                next.kind = LinkEvent::Kind::closed;
                break;
            case LinkStep::close:
                c.reset();
                next.kind = LinkEvent::Kind::closed;
                break;
            case LinkStep::wait:
                _waitBeforeRetry(action.delay);
                next.kind = LinkEvent::Kind::waited;
                break;
            case LinkStep::finish:
                return;
        }
        // Steps that never polled leave `stopping` unset, so it is read fresh here; the poll and
        // pump events fill it in themselves.
        if (next.kind == LinkEvent::Kind::closed || next.kind == LinkEvent::Kind::waited)
            next.stopping = _isStopping();
        event = std::move(next);
    }
}

void MqttClient::_waitBeforeRetry(std::chrono::milliseconds delay) {
    std::unique_lock lock(_mutex);
    // The predicate lets `stop()` end the wait early and ignores spurious wakeups.
    _wake.wait_for(lock, delay, [this] { return _stopping; });
}

LinkEvent MqttClient::_connect(std::unique_ptr<Connection>& connection) {
    // The new `Connection`'s address becomes the library's user data for every callback below.
    connection = std::make_unique<Connection>();
    Connection& c = *connection;
    c.owner = this;
    LinkEvent setupFailed;
    setupFailed.kind = LinkEvent::Kind::setupFailed;
    const std::string clientId = "quillaby-" + _topics.hostId;
    // Clean session is the opposite of `persistentSession`. The fixed client id "quillaby-HOST"
    // lets the broker find a kept session again.
    c.handle.reset(mosquitto_new(clientId.c_str(), !_options.persistentSession, &c));
    if (!c.handle) {
        setupFailed.text = "[mqtt] cannot create the MQTT client: " + errorText(MOSQ_ERR_ERRNO);
        return setupFailed;
    }
    mosquitto* m = c.handle.get();
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // The library's own window (20) would hold back what this client already bounds.
    mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM,
                         static_cast<int>(_options.inFlight + _options.shareInFlight));
    // Without a password, only the user name is sent.
    if (!_config.user.empty()) {
        mosquitto_username_pw_set(m, _config.user.c_str(),
                                  _config.password.empty() ? nullptr : _config.password.c_str());
    }
    const std::string status = _topics.status();
    // The will is the retained "offline" at QoS 1 on the status topic, matching what the stop
    // sequence publishes by hand.
    mosquitto_will_set(m, status.c_str(), static_cast<int>(std::strlen(kOffline)), kOffline, 1,
                       true);
    if (_config.tls) {
        int rc = MOSQ_ERR_SUCCESS;
        if (!_config.caFile.empty()) {
            rc = mosquitto_tls_set(m, _config.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        } else {
            // Without a CA file, the system's trusted certificates verify the broker.
            rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        }
        // Peer verification and the host name check stay on: the library's defaults.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m, 1, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            setupFailed.text = "[mqtt] cannot set up TLS: " + errorText(rc);
            return setupFailed;
        }
    }
    mosquitto_log_callback_set(m, [](mosquitto*, void* self, int level, const char* text) {
        if (level == MOSQ_LOG_ERR && text) static_cast<Connection*>(self)->lastLibraryError = text;
    });
    mosquitto_connect_callback_set(m, [](mosquitto* h, void* self, int rc) {
        auto& conn = *static_cast<Connection*>(self);
        // The CONNACK code is stored for `_poll` to report. A refused connection subscribes to
        // nothing.
        conn.connack = rc;
        if (rc != 0) return;
        conn.justConnected = true;
        // Subscriptions are made again on every connection, because a clean session forgets them.
        mosquitto_subscribe(h, nullptr, conn.owner->_topics.homeAssistantStatus().c_str(), 1);
        for (const std::string& filter : conn.owner->_options.subscriptions)
            mosquitto_subscribe(h, nullptr, filter.c_str(), 1);
    });
    mosquitto_disconnect_callback_set(m, [](mosquitto*, void* self, int rc) {
        auto& conn = *static_cast<Connection*>(self);
        conn.closed = true;
        conn.closeCode = rc;
    });
    mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int mid) {
        auto& conn = *static_cast<Connection*>(self);
        // The mid is checked against "offline", then the shares, then the readings. Configs and
        // "online" were sent without tracking, so they match none of these.
        if (conn.offlineMid && *conn.offlineMid == mid) {
            conn.offlineAcked = true;
            return;
        }
        auto shared = std::find_if(conn.sharesInFlight.begin(), conn.sharesInFlight.end(),
                                   [mid](const auto& entry) { return entry.first == mid; });
        if (shared != conn.sharesInFlight.end()) {
            const std::int64_t id = shared->second.id;
            conn.sharesInFlight.erase(shared);
            // The share leaves the in-flight count here; `onShareAcked` then runs on the client
            // thread.
            --conn.owner->_shareInFlightCount;
            if (conn.owner->_options.onShareAcked) conn.owner->_options.onShareAcked(id);
            return;
        }
        auto it = std::find_if(conn.inFlight.begin(), conn.inFlight.end(),
                               [mid](const auto& entry) { return entry.first == mid; });
        if (it == conn.inFlight.end()) return;  // a config or the status
        conn.inFlight.erase(it);
        --conn.owner->_inFlightCount;
        ++conn.owner->_published;
    });
    mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
        auto& conn = *static_cast<Connection*>(self);
        // A missing payload means an empty message, so the length is forced to 0.
        const std::string_view payload(
            static_cast<const char*>(msg->payload),
            msg->payload ? static_cast<std::size_t>(msg->payloadlen) : 0);
        // Every topic except Home Assistant's status goes to `onMessage` if one is set.
        if (!msg->topic || msg->topic != conn.owner->_topics.homeAssistantStatus()) {
            if (msg->topic && conn.owner->_options.onMessage)
                conn.owner->_options.onMessage(msg->topic, std::string(payload));
            return;
        }
        // A retained "online" is an old announcement: the configs go out at connection anyway.
        if (msg->retain) return;
        if (payload != kOnline) return;
        // The callback runs inside `mosquitto_loop`, which is called outside `_mutex`, so taking
        // the lock here cannot deadlock.
        std::lock_guard lock(conn.owner->_mutex);
        // The next `_pump` sends all configs, not just the due ones.
        conn.owner->_resendConfigs = true;
    });

    LinkEvent event;
    // Returns once the attempt has started. The CONNACK arrives in a later poll, and `event.now`
    // lets the machine time the connect limit.
    const int rc =
        mosquitto_connect_async(m, _config.host.c_str(), _config.port, _options.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        event.kind = LinkEvent::Kind::connectFailed;
        event.text = errorText(rc);
        event.libraryError = c.lastLibraryError;
        return event;
    }
    event.kind = LinkEvent::Kind::connectStarted;
    event.now = Clock::now();
    return event;
}

LinkEvent MqttClient::_poll(Connection& c) {
    // Waits at most 50 ms for network activity, then handles what arrived.
    const int rc = mosquitto_loop(c.handle.get(), 50, 1000);
    LinkEvent e;
    e.kind = LinkEvent::Kind::polled;
    e.broken = rc != MOSQ_ERR_SUCCESS || c.closed;
    // The disconnect callback's code is preferred when it is non-zero, since it says why the
    // connection closed.
    if (e.broken) e.text = errorText(c.closed && c.closeCode != 0 ? c.closeCode : rc);
    e.connack = c.connack;
    if (c.connack > 0) e.connackText = mosquitto_connack_string(c.connack);
    e.libraryError = c.lastLibraryError;
    {
        std::lock_guard lock(_mutex);
        e.stopping = _stopping;
        e.stopDeadline = _stopDeadline;
        e.drainUntil = _stopDrainUntil;
    }
    e.now = Clock::now();
    return e;
}

LinkEvent MqttClient::_pumped(Connection& c, const LinkEvent& polled) {
    LinkEvent e;
    e.kind = LinkEvent::Kind::pumped;
    e.stopping = polled.stopping;
    // Outside a stop, the machine needs only the kind of event.
    if (!e.stopping) return e;
    e.now = Clock::now();
    e.stopDeadline = polled.stopDeadline;
    e.drainUntil = polled.drainUntil;
    e.offlineSent = c.offlineMid.has_value();
    e.offlineAcked = c.offlineAcked;
    std::lock_guard lock(_mutex);
    // Drained means nothing is left in either queue or in flight, for readings and for shares
    // alike.
    e.drained =
        _outbox.empty() && c.inFlight.empty() && _shares.empty() && c.sharesInFlight.empty();
    return e;
}

// The connection broke: its unacknowledged readings go back, oldest first.
void MqttClient::_requeue(Connection& c) {
    // Readings go back through `putBack` and shares to the front of `_shares`, keeping send order.
    // A following `trim` drops the oldest if the outbox is now over capacity, and counts them as
    // drops.
    std::vector<OutMessage> unacknowledged;
    unacknowledged.reserve(c.inFlight.size());
    for (auto& entry : c.inFlight) unacknowledged.push_back(std::move(entry.second));
    c.inFlight.clear();
    std::vector<Share> unacknowledgedShares;
    unacknowledgedShares.reserve(c.sharesInFlight.size());
    for (auto& entry : c.sharesInFlight) unacknowledgedShares.push_back(std::move(entry.second));
    c.sharesInFlight.clear();
    std::unique_lock lock(_mutex);
    _shareInFlightCount -= unacknowledgedShares.size();
    _shares.insert(_shares.begin(), std::make_move_iterator(unacknowledgedShares.begin()),
                   std::make_move_iterator(unacknowledgedShares.end()));
    _inFlightCount -= unacknowledged.size();
    _outbox.putBack(std::move(unacknowledged));
    // `trim` returns how many readings it removed.
    if (_countDropped(_outbox.trim())) {
        lock.unlock();
        _dropLine();
    }
}

void MqttClient::_pump(Connection& c) {
    mosquitto* m = c.handle.get();
    std::vector<OutMessage> control;
    std::vector<OutMessage> readings;
    std::vector<Share> shares;
    {
        std::lock_guard lock(_mutex);
        // On a new connection, the ledger starts over and "online" goes first, ahead of the
        // configs and readings.
        if (c.justConnected) {
            c.justConnected = false;
            _sentConfigs.newConnection();
            control.push_back({_topics.status(), kOnline, true});
        }
        // Consumes Home Assistant's "online" request, so the full resend happens once per
        // announcement.
        const bool all = _resendConfigs;
        _resendConfigs = false;
        for (auto& config : _sentConfigs.due(_configs, all, Clock::now()))
            control.push_back(std::move(config));
        // With `inFlight` 64 and 60 still unacknowledged, at most 4 readings are taken.
        const std::size_t room =
            c.inFlight.size() < _options.inFlight ? _options.inFlight - c.inFlight.size() : 0;
        readings = _outbox.take(room);
        _inFlightCount += readings.size();
        const std::size_t shareRoom = c.sharesInFlight.size() < _options.shareInFlight
                                          ? _options.shareInFlight - c.sharesInFlight.size()
                                          : 0;
        for (std::size_t i = 0; i < shareRoom && !_shares.empty(); ++i) {
            shares.push_back(std::move(_shares.front()));
            _shares.pop_front();
        }
        _shareInFlightCount += shares.size();
    }
    // Control messages are not tracked: their acknowledgements match nothing, and they are never
    // requeued.
    for (const auto& message : control)
        publish(m, nullptr, message.topic, message.payload, message.retain);
    std::size_t sent = 0;
    for (; sent < readings.size(); ++sent) {
        int mid = 0;
        auto& message = readings[sent];
        // Stops at the first refused publish, so later readings never overtake it; the unsent ones
        // go back to the outbox front.
        if (publish(m, &mid, message.topic, message.payload, message.retain) != MOSQ_ERR_SUCCESS)
            break;
        c.inFlight.emplace_back(mid, std::move(message));
    }
    if (sent < readings.size()) {
        std::vector<OutMessage> unsent(std::make_move_iterator(readings.begin() + sent),
                                       std::make_move_iterator(readings.end()));
        std::lock_guard lock(_mutex);
        _inFlightCount -= unsent.size();
        _outbox.putBack(std::move(unsent));
    }
    std::size_t shared = 0;
    for (; shared < shares.size(); ++shared) {
        int mid = 0;
        Share& share = shares[shared];
        // Shares are never retained, whatever their message says.
        if (publish(m, &mid, share.message.topic, share.message.payload, false) != MOSQ_ERR_SUCCESS)
            break;
        c.sharesInFlight.emplace_back(mid, std::move(share));
    }
    if (shared < shares.size()) {
        std::lock_guard lock(_mutex);
        _shareInFlightCount -= shares.size() - shared;
        _shares.insert(_shares.begin(), std::make_move_iterator(shares.begin() + shared),
                       std::make_move_iterator(shares.end()));
    }
}

}  // namespace quillaby::mqtt
