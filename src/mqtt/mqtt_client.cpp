#include "mqtt/mqtt_client.h"

#include <mosquitto.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quillaby::mqtt {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";

struct MosquittoDeleter {
    void operator()(mosquitto* m) const { mosquitto_destroy(m); }
};
using MosquittoPtr = std::unique_ptr<mosquitto, MosquittoDeleter>;

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string errorText(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

int publish(mosquitto* m, int* mid, const std::string& topic, const std::string& payload,
            bool retain) {
    return mosquitto_publish(m, mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain);
}

}  // namespace

// One attempt: its own library handle, so nothing of a broken connection is carried over;
// the readings it had in flight go back to the front of the queue instead.
struct MqttClient::Connection {
    int connack = -1;  // -1: no answer yet
    bool closed = false;
    int closeCode = 0;
    bool justConnected = false;
    std::deque<std::pair<int, OutMessage>> inFlight;
    std::optional<int> offlineMid;
    bool offlineAcked = false;
    std::string lastLibraryError;
    MqttClient* owner = nullptr;
    // Last, so that it goes first: the library may still call back while it closes.
    MosquittoPtr handle;
};

MqttClient::MqttClient(MqttConfig config, Topics topics, LineSink sink, ClientOptions options)
    : _config(std::move(config)),
      _topics(std::move(topics)),
      _sink(std::move(sink)),
      _options(options) {
    initLibrary();
}

MqttClient::~MqttClient() {
    if (_thread.joinable()) stop(0ms);
}

void MqttClient::start() {
    if (_thread.joinable()) return;
    _thread = std::jthread([this] {
        pthread_setname_np(pthread_self(), "quillaby.mqtt");
        _run();
    });
}

void MqttClient::stop(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(_mutex);
        if (!_stopping) {
            _stopping = true;
            _stopDeadline = Clock::now() + limit;
            _stopDrainUntil = Clock::now() + limit / 2;
        }
    }
    _wake.notify_all();
    if (_thread.joinable()) _thread.join();
    _connected = false;
}

void MqttClient::publishReading(OutMessage message) {
    std::lock_guard lock(_mutex);
    if (_options.queueCapacity == 0) {
        ++_dropped;
        return;
    }
    if (_queue.size() >= _options.queueCapacity) {
        _queue.pop_front();
        ++_dropped;
    }
    _queue.push_back(std::move(message));
}

void MqttClient::setConfigs(std::map<std::int64_t, OutMessage> configs) {
    std::lock_guard lock(_mutex);
    _configs = std::move(configs);
}

ClientStats MqttClient::stats() const {
    ClientStats s;
    {
        std::lock_guard lock(_mutex);
        s.queued = _queue.size();
    }
    s.queued += _inFlightCount.load();
    s.connected = _connected.load();
    s.dropped = _dropped.load();
    s.published = _published.load();
    s.attempts = _attempts.load();
    return s;
}

void MqttClient::_line(bool error, std::string line) {
    if (_sink) _sink(error, std::move(line));
}

void MqttClient::_run() {
    auto delay = _options.firstRetry;
    while (true) {
        {
            std::lock_guard lock(_mutex);
            if (_stopping) return;
        }
        ++_attempts;
        const bool accepted = _runConnection();
        {
            std::lock_guard lock(_mutex);
            if (_stopping) return;
        }
        if (accepted) delay = _options.firstRetry;
        _waitBeforeRetry(delay);
        delay = std::min(delay * 2, _options.longestRetry);
    }
}

void MqttClient::_waitBeforeRetry(std::chrono::milliseconds delay) {
    std::unique_lock lock(_mutex);
    _wake.wait_for(lock, delay, [this] { return _stopping; });
}

bool MqttClient::_runConnection() {
    Connection c;
    c.owner = this;
    const std::string clientId = "quillaby-" + _topics.hostId;
    c.handle.reset(mosquitto_new(clientId.c_str(), true, &c));
    if (!c.handle) {
        _line(true, "[mqtt] cannot create the MQTT client: " + errorText(MOSQ_ERR_ERRNO));
        return false;
    }
    mosquitto* m = c.handle.get();
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // The library's own window (20) would hold back what this client already bounds.
    mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(_options.inFlight));
    if (!_config.user.empty()) {
        mosquitto_username_pw_set(m, _config.user.c_str(),
                                  _config.password.empty() ? nullptr : _config.password.c_str());
    }
    const std::string status = _topics.status();
    mosquitto_will_set(m, status.c_str(), static_cast<int>(std::strlen(kOffline)), kOffline, 1,
                       true);
    if (_config.tls) {
        int rc = MOSQ_ERR_SUCCESS;
        if (!_config.caFile.empty()) {
            rc = mosquitto_tls_set(m, _config.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        } else {
            rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        }
        // Peer verification and the host name check stay on: the library's defaults.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m, 1, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            _line(true, "[mqtt] cannot set up TLS: " + errorText(rc));
            return false;
        }
    }
    mosquitto_log_callback_set(m, [](mosquitto*, void* self, int level, const char* text) {
        if (level == MOSQ_LOG_ERR && text) static_cast<Connection*>(self)->lastLibraryError = text;
    });
    mosquitto_connect_callback_set(m, [](mosquitto* h, void* self, int rc) {
        auto& conn = *static_cast<Connection*>(self);
        conn.connack = rc;
        if (rc != 0) return;
        conn.justConnected = true;
        mosquitto_subscribe(h, nullptr, conn.owner->_topics.homeAssistantStatus().c_str(), 1);
    });
    mosquitto_disconnect_callback_set(m, [](mosquitto*, void* self, int rc) {
        auto& conn = *static_cast<Connection*>(self);
        conn.closed = true;
        conn.closeCode = rc;
    });
    mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int mid) {
        auto& conn = *static_cast<Connection*>(self);
        if (conn.offlineMid && *conn.offlineMid == mid) {
            conn.offlineAcked = true;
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
        // A retained "online" is an old announcement: the configs go out at connection anyway.
        if (msg->retain || !msg->payload) return;
        const std::string_view payload(static_cast<const char*>(msg->payload),
                                       static_cast<std::size_t>(msg->payloadlen));
        if (payload != kOnline) return;
        std::lock_guard lock(conn.owner->_mutex);
        conn.owner->_resendConfigs = true;
    });

    const std::string where = _config.displayUrl();
    auto fail = [&](std::string reason) {
        if (!c.lastLibraryError.empty()) reason += " (" + c.lastLibraryError + ")";
        const std::string line = "[mqtt] cannot connect to " + where + ": " + reason;
        // A broker that stays away gives one line, not one per attempt.
        if (line != _lastFailure) _line(true, line);
        _lastFailure = line;
        return false;
    };

    int rc =
        mosquitto_connect_async(m, _config.host.c_str(), _config.port, _options.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) return fail(errorText(rc));

    const auto connectDeadline = Clock::now() + _options.connectLimit;
    bool accepted = false;
    bool stopping = false;
    Clock::time_point stopDeadline;
    Clock::time_point drainUntil;
    while (true) {
        rc = mosquitto_loop(m, 50, 1000);
        if (c.connack > 0) {
            const std::string line =
                "[mqtt] " + where + " refused the login: " + mosquitto_connack_string(c.connack);
            if (line != _lastFailure) _line(true, line);
            _lastFailure = line;
            return false;
        }
        if (c.connack == 0 && !accepted) {
            accepted = true;
            _connected = true;
            _lastFailure.clear();
            _line(false, "[mqtt] connected to " + where);
        }
        {
            std::lock_guard lock(_mutex);
            stopping = _stopping;
            stopDeadline = _stopDeadline;
            drainUntil = _stopDrainUntil;
        }
        if (rc != MOSQ_ERR_SUCCESS || c.closed) {
            if (!accepted) {
                return fail(c.closed && c.closeCode != 0 ? errorText(c.closeCode) : errorText(rc));
            }
            break;
        }
        if (!accepted) {
            if (stopping) return false;
            if (Clock::now() > connectDeadline) return fail("no answer in time");
            continue;
        }
        _pump(c);
        if (!stopping) continue;

        // Shutting down: what is queued goes first, then "offline", all within the limit.
        const auto now = Clock::now();
        if (!c.offlineMid && now < stopDeadline) {
            bool drained;
            {
                std::lock_guard lock(_mutex);
                drained = _queue.empty() && c.inFlight.empty();
            }
            if (drained || now >= drainUntil) {
                int mid = 0;
                if (publish(m, &mid, status, kOffline, true) == MOSQ_ERR_SUCCESS)
                    c.offlineMid = mid;
            }
        }
        if (c.offlineAcked) {
            mosquitto_disconnect(m);
            for (int i = 0; i < 10 && !c.closed; ++i) mosquitto_loop(m, 20, 1);
            _connected = false;
            return true;
        }
        if (now >= stopDeadline) {
            // No clean goodbye: closing without DISCONNECT lets the broker send the last will.
            _connected = false;
            return true;
        }
    }

    // The connection broke: its unacknowledged readings go back, oldest first.
    _connected = false;
    _line(true, "[mqtt] connection to " + where +
                    " lost: " + errorText(c.closeCode != 0 ? c.closeCode : rc) + "; reconnecting");
    std::lock_guard lock(_mutex);
    while (!c.inFlight.empty()) {
        _queue.push_front(std::move(c.inFlight.back().second));
        c.inFlight.pop_back();
        --_inFlightCount;
    }
    while (_queue.size() > _options.queueCapacity) {
        _queue.pop_front();
        ++_dropped;
    }
    return true;
}

void MqttClient::_pump(Connection& c) {
    mosquitto* m = c.handle.get();
    std::vector<OutMessage> control;
    std::vector<OutMessage> readings;
    {
        std::lock_guard lock(_mutex);
        if (c.justConnected) {
            c.justConnected = false;
            _sentConfigs.clear();
            control.push_back({_topics.status(), kOnline, true});
        }
        const bool all = _resendConfigs;
        _resendConfigs = false;
        for (const auto& [ert, config] : _configs) {
            auto sent = _sentConfigs.find(ert);
            if (all || sent == _sentConfigs.end() || sent->second != config.payload) {
                control.push_back(config);
                _sentConfigs[ert] = config.payload;
            }
        }
        const std::size_t room =
            c.inFlight.size() < _options.inFlight ? _options.inFlight - c.inFlight.size() : 0;
        const std::size_t take = std::min(room, _queue.size());
        readings.reserve(take);
        for (std::size_t i = 0; i < take; ++i) {
            readings.push_back(std::move(_queue.front()));
            _queue.pop_front();
        }
        _inFlightCount += take;
    }
    for (const auto& message : control)
        publish(m, nullptr, message.topic, message.payload, message.retain);
    std::size_t sent = 0;
    for (; sent < readings.size(); ++sent) {
        int mid = 0;
        auto& message = readings[sent];
        if (publish(m, &mid, message.topic, message.payload, message.retain) != MOSQ_ERR_SUCCESS)
            break;
        c.inFlight.emplace_back(mid, std::move(message));
    }
    if (sent < readings.size()) {
        std::lock_guard lock(_mutex);
        for (std::size_t i = readings.size(); i > sent; --i)
            _queue.push_front(std::move(readings[i - 1]));
        _inFlightCount -= readings.size() - sent;
    }
}

}  // namespace quillaby::mqtt
