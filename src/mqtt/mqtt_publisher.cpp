/*
 * Keeps the Home Assistant view of the chosen meters on the broker. A coroutine begun by start()
 * calls refresh() every refreshEvery to read the meters to publish and their cycle costs. Each
 * change rebuilds the full set of numbered discovery configs and hands it to the MqttClient.
 * Readings from publish() are held one step in _confirmed before going out. Alert and cost states
 * are sent only when their payload differs from the last one sent. The client's thread and pending
 * coroutines reach the publisher only through Shared, whose alive flag the destructor clears.
 */
#include "mqtt/mqtt_publisher.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "db/server_database.h"
#include "db/settings.h"
#include "db/tariffs.h"
#include "meter/usage.h"
#include "util/event.h"
#include "util/remote_text.h"

namespace quillaby::mqtt {
namespace {

// One row of refresh()'s snapshot: the meter's discovery info, whether it has an address, and its
// cost so far this cycle.
struct MeterRow {
    MeterInfo info;
    bool linked = false;
    std::optional<db::CycleCost> cost;  // none: its kind has no price
};

// Everything refresh() needs from one database read, so the publisher's state changes only after
// the read returns.
struct Snapshot {
    std::vector<MeterRow> meters;
    std::string waterUnit;
};

// Cost sensors' configs are keyed above every ERT id (which has 32 bits).
constexpr std::int64_t kCostConfigKeys = std::int64_t{1} << 40;

// A few minutes of every meter in range; the first read normally ends within milliseconds.
constexpr std::size_t kMaxEarlyReadings = 1000;

// The client keys configs by number: the readings' by ERT id, the alerts' by negative ones
// apart from them, room for this many per meter.
constexpr std::int64_t kAlertSensorsPerMeter = 16;

// Appended to the count line on the first announcement and whenever no meter is published.
constexpr char kHowToAdd[] =
    "link a meter to an address, or list its ERT id in QUILLABY_MQTT_METERS "
    "(README: \"Home Assistant and MQTT\")";

}  // namespace

// What the client's thread and the pending coroutines may still reach after the publisher
// is gone: lines are dropped then instead of touching a destroyed object.
struct MqttPublisher::Shared {
    // The timer lives here, beside alive, so the refresh loop's pending wait still has its timer
    // after the publisher is gone.
    explicit Shared(asio::any_io_executor executor) : timer(executor) {}
    LineSink sink;
    asio::steady_timer timer;
    bool alive = true;
};

MqttPublisher::MqttPublisher(asio::any_io_executor executor, db::AsyncDatabase& database,
                             std::string hostId, MqttConfig config, LineSink sink,
                             PublisherOptions options)
    : _executor(executor),
      _database(database),
      _config(std::move(config)),
      _topics{_config.prefix, _config.discoveryPrefix, std::move(hostId)},
      _options(options),
      _shared(std::make_shared<Shared>(executor)),
      _listed(_config.extraMeters.begin(), _config.extraMeters.end()) {
    _shared->sink = std::move(sink);
    auto shared = _shared;
    // The client calls this from its own thread. It only posts the line to the event loop, where
    // alive is checked, so a line arriving after destruction is dropped.
    _client = std::make_unique<MqttClient>(
        _config, _topics,
        [shared, executor](bool error, std::string line) {
            asio::post(executor, [shared, error, line = std::move(line)] {
                if (shared->alive && shared->sink) shared->sink(error, line);
            });
        },
        _options.client);
}

// Clearing alive first makes posted lines and the refresh loop stop using this object. A stop() in
// progress is joined before the client is reset, so its thread is done with the client first.
MqttPublisher::~MqttPublisher() {
    _shared->alive = false;
    _shared->timer.cancel();
    if (_stopper.joinable()) _stopper.join();
    _client.reset();  // without stop(): no goodbye, the broker's last will says "offline"
}

// Only the first call acts. The loop refreshes at once, then after every refreshEvery. Cancelling
// the timer in stop() or the destructor ends a wait early, and the checks after each await stop
// the loop once alive is false or _stopped is set.
void MqttPublisher::start() {
    if (_started) return;
    _started = true;
    _client->start();
    auto shared = _shared;
    asio::co_spawn(
        _executor,
        [this, shared]() -> awaitable<void> {
            while (shared->alive && !_stopped) {
                co_await refresh();
                if (!shared->alive || _stopped) co_return;
                shared->timer.expires_after(_options.refreshEvery);
                co_await shared->timer.async_wait(use_tuple);
            }
        },
        asio::detached);
}

// Only the first call acts. A publisher never started just marks itself stopped. client->stop may
// block for up to stopLimit, so a jthread runs it and posts done back to the loop. The coroutine
// resumes there and joins the finished thread.
awaitable<void> MqttPublisher::stop() {
    if (_stopped) co_return;
    _stopped = true;
    _shared->timer.cancel();
    if (!_started) co_return;
    // The goodbye waits for the broker's acknowledgement, so it runs off the event loop.
    auto done = std::make_shared<util::Event>(_executor);
    auto executor = _executor;
    _stopper = std::jthread([client = _client.get(), limit = _options.stopLimit, executor, done] {
        client->stop(limit);
        asio::post(executor, [done] { done->set(); });
    });
    co_await done->wait();
    _stopper.join();
}

awaitable<void> MqttPublisher::refresh() {
    auto shared = _shared;
    // The query gets its own copy of the listed ids rather than reaching into the publisher.
    const std::set<std::int64_t> listed = _listed;
    Snapshot snapshot;
    try {
        // A named callable: g++ 12 destroys a temporary one inside co_await twice.
        auto query = [listed](db::ServerDatabase& d) {
            Snapshot s;
            s.waterUnit = db::Settings(d).waterUnit();
            const std::int64_t now =
                meter::usage::parseTime(util::localTimeText(util::now())).value_or(0);
            for (auto& m : d.allMeters()) {
                if (m.hidden) continue;  // a neighbour's meter, hidden by the owner
                const bool linked = m.addressId.has_value();
                // An unlinked meter is published only when listed. A hidden meter never is, listed
                // or not.
                if (!linked && !listed.contains(m.ertId)) continue;
                auto cost = db::cycleCostSoFar(d, m.id, m.kind, now);
                s.meters.push_back({{m.ertId, std::move(m.name), meter::kindFromName(m.kind),
                                     std::move(m.protocol)},
                                    linked,
                                    std::move(cost)});
            }
            return s;
        };
        snapshot = co_await _database.read(std::move(query));
    } catch (const std::exception& e) {
        if (shared->alive && shared->sink) {
            shared->sink(true,
                         std::string("[mqtt] cannot read the meters to publish: ") + e.what());
        }
        co_return;
    }
    // A publisher destroyed during the read must not be touched.
    if (!shared->alive) co_return;
    // Rows are keyed by ERT id; a second row with the same ERT id is dropped by emplace.
    std::map<std::int64_t, MeterInfo> meters;
    std::map<std::int64_t, db::CycleCost> costs;
    for (auto& row : snapshot.meters) {
        if (row.cost) costs.emplace(row.info.ertId, *row.cost);
        meters.emplace(row.info.ertId, std::move(row.info));
    }
    // A listed meter first heard after the read began is already registered; keep it.
    for (const auto& [ert, info] : _meters) {
        if (_listed.contains(ert)) meters.emplace(ert, info);
    }
    // Set before _setMeters so the discovery configs built there use the current water unit.
    _waterUnit = snapshot.waterUnit;
    std::map<std::int64_t, std::optional<std::string>> costCurrencies;
    for (const auto& [ert, cost] : costs) costCurrencies.emplace(ert, cost.currency);
    _costCurrencies = std::move(costCurrencies);  // their configs go with the meters'
    // Unlinked meters that are not listed drop out of _meters here. The first successful read
    // always prints the count line.
    _setMeters(std::move(meters), !_announced);
    _announced = true;
    _publishCosts(costs);
    // Replayed after _announced is set, so each buffered reading takes the normal path.
    // std::exchange leaves _early empty.
    for (const Reading& reading : std::exchange(_early, {})) publish(reading);
}

void MqttPublisher::_setMeters(std::map<std::int64_t, MeterInfo> meters, bool announce) {
    // A change is judged by the count alone: a set of the same size with other meters still gets
    // new configs but prints no line. Example: 3 meters and two listed ids, one of them unheard,
    // give "publishing 3 meters to Home Assistant (1 listed, not heard yet)".
    const bool changed = meters.size() != _meters.size();
    _meters = std::move(meters);
    _sendConfigs();
    if (!(announce || changed) || !_shared->sink) return;
    std::string line = "[mqtt] publishing " + std::to_string(_meters.size()) +
                       (_meters.size() == 1 ? " meter" : " meters") + " to Home Assistant";
    std::size_t waiting = 0;
    for (auto ert : _listed) waiting += _meters.contains(ert) ? 0 : 1;
    if (waiting > 0) line += " (" + std::to_string(waiting) + " listed, not heard yet)";
    if (_meters.empty() || announce) line += std::string("; to add one, ") + kHowToAdd;
    _shared->sink(false, line);
}

void MqttPublisher::_sendConfigs() {
    // Rebuilt whole each time from meters, alerted meters, cost currencies and server alerts, then
    // handed to the client in one piece.
    std::map<std::int64_t, OutMessage> configs;
    for (const auto& [ert, meter] : _meters) {
        configs.emplace(
            ert, OutMessage{_topics.config(ert), discoveryJson(_topics, meter, _waterUnit), true});
    }
    // The last of each meter's keys is its signal sensor's.
    for (const auto& [ert, alerted] : _alertMeters) {
        const auto& sensors = alerted.sensors;
        for (std::size_t i = 0; i < sensors.size() && i + 1 < kAlertSensorsPerMeter; ++i) {
            // Alert keys are negative and grouped per meter: ERT 5 takes -81 to -96 and ERT 6
            // takes -97 to -112. Indexes 0 to 14 go to alert sensors, so sensors past the
            // fifteenth get no config. Index 15 is the signal's.
            const std::int64_t key =
                -(ert * kAlertSensorsPerMeter + static_cast<std::int64_t>(i)) - 1;
            configs.emplace(
                key, OutMessage{_topics.alertConfig(ert, sensors[i].kind),
                                alertDiscoveryJson(_topics, alerted.meter, sensors[i]), true});
        }
        configs.emplace(-(ert * kAlertSensorsPerMeter + kAlertSensorsPerMeter - 1) - 1,
                        OutMessage{_topics.signalConfig(ert),
                                   signalDiscoveryJson(_topics, alerted.meter), true});
    }
    for (const auto& [ert, currency] : _costCurrencies) {
        const auto meter = _meters.find(ert);
        if (meter == _meters.end()) continue;
        // Cost keys are 2^40 + ERT id, above every reading key since ERT ids fit in 32 bits. Only
        // meters still in _meters get one.
        configs.emplace(kCostConfigKeys + ert,
                        OutMessage{_topics.costConfig(ert),
                                   costDiscoveryJson(_topics, meter->second, currency), true});
    }
    // The server's own sensors take the lowest keys, below every meter alert's.
    for (std::size_t i = 0; i < _serverAlerts.size(); ++i) {
        const AlertSensor& sensor = _serverAlerts[i];
        // Keys count up from the smallest int64, far below any meter alert key. They follow the
        // order in which server alerts were first seen.
        configs.emplace(std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(i),
                        OutMessage{_topics.serverAlertConfig(sensor.kind),
                                   serverAlertDiscoveryJson(_topics, sensor), true});
    }
    _client->setConfigs(std::move(configs));
}

void MqttPublisher::_publishCosts(const std::map<std::int64_t, db::CycleCost>& costs) {
    for (const auto& [ert, cost] : costs) {
        if (!_meters.contains(ert)) continue;
        std::int64_t year = 0;
        unsigned month = 0;
        unsigned day = 0;
        // The cycle's start day becomes local midnight of that date and goes into the payload as
        // the last reset. An unchanged payload on the same topic is not sent again.
        util::civilFromDays(cost.startDay, year, month, day);
        const util::TimePoint reset = util::fromLocal(util::LocalTime{
            static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), 0, 0, 0, 0});
        const std::string topic = _topics.costState(ert);
        const std::string payload =
            costPayload(cost.cost, cost.currency, util::dayText(reset), reset);
        auto [sent, added] = _costStates.try_emplace(topic, payload);
        if (!added && sent->second == payload) continue;
        sent->second = payload;
        _client->publishReading({topic, payload, true});
    }
}

void MqttPublisher::setServerAlert(const AlertSensor& sensor, bool on) {
    if (_stopped) return;
    // A sensor is discovered once, matched by equality. Its place in _serverAlerts fixes its
    // config key.
    if (std::find(_serverAlerts.begin(), _serverAlerts.end(), sensor) == _serverAlerts.end()) {
        _serverAlerts.push_back(sensor);
        _sendConfigs();
    }
    const std::string topic = _topics.serverAlertState(sensor.kind);
    const std::string payload = on ? "ON" : "OFF";
    // try_emplace records and sends the first payload. Later calls send only when the state
    // switches between ON and OFF.
    auto [sent, added] = _alertStates.try_emplace(topic, payload);
    if (!added && sent->second == payload) return;
    sent->second = payload;
    _client->publishReading({topic, payload, true});
}

void MqttPublisher::setAlerts(std::vector<AlertedMeter> meters,
                              const std::set<std::pair<std::int64_t, std::string>>& on) {
    if (_stopped) return;
    std::map<std::int64_t, AlertedMeter> alertMeters;
    // Of several entries with the same ERT id, only the first is kept.
    for (auto& m : meters) alertMeters.emplace(m.meter.ertId, std::move(m));
    // Sizes are compared first, so std::equal never walks past the end of _alertMeters. Configs
    // are resent only when an id differs, or a meter's name, kind, protocol or sensors.
    const bool changed = alertMeters.size() != _alertMeters.size() ||
                         !std::equal(alertMeters.begin(), alertMeters.end(), _alertMeters.begin(),
                                     [](const auto& a, const auto& b) {
                                         const MeterInfo& x = a.second.meter;
                                         const MeterInfo& y = b.second.meter;
                                         return a.first == b.first && x.name == y.name &&
                                                x.kind == y.kind && x.protocol == y.protocol &&
                                                a.second.sensors == b.second.sensors;
                                     });
    if (changed) {
        _alertMeters = std::move(alertMeters);
        _sendConfigs();
    }
    for (const auto& [ert, alerted] : _alertMeters) {
        for (const AlertSensor& sensor : alerted.sensors) {
            const std::string topic = _topics.alertState(ert, sensor.kind);
            // A sensor missing from `on` is reported OFF, so a cleared alert goes out once as OFF.
            const std::string payload = on.contains({ert, sensor.kind}) ? "ON" : "OFF";
            auto [sent, added] = _alertStates.try_emplace(topic, payload);
            if (!added && sent->second == payload) continue;
            sent->second = payload;
            _client->publishReading({topic, payload, true});
        }
    }
}

void MqttPublisher::publish(const Reading& reading) {
    if (_stopped) return;
    // The signal of a household meter goes out with every packet heard, glitch or not: it
    // says how the packet was heard, not what it said.
    if (reading.signalDb && _alertMeters.contains(reading.ertId)) {
        _client->publishReading(
            {_topics.signalState(reading.ertId), signalPayload(*reading.signalDb), true});
    }
    // Before the first read of the meters, readings are buffered up to kMaxEarlyReadings and later
    // ones are dropped. The signal above still goes out.
    if (!_announced) {
        if (_early.size() < kMaxEarlyReadings) _early.push_back(reading);
        return;
    }
    auto it = _meters.find(reading.ertId);
    if (it == _meters.end()) {
        // An unknown meter is published only when its ERT id is listed.
        if (!_listed.contains(reading.ertId)) return;
        // Heard for the first time: registered just now with the kind its message type gives.
        auto meters = _meters;
        it = meters
                 .emplace(reading.ertId,
                          MeterInfo{reading.ertId, meter::defaultName(reading.ertId),
                                    meter::kindFromType(reading.protocol, reading.ertType),
                                    std::string(meter::protocolName(reading.protocol))})
                 .first;
        _setMeters(std::move(meters), false);
        it = _meters.find(reading.ertId);
    }
    // What goes out is the reading held before, not this one. A meter's first reading only fills
    // the hold.
    const std::optional<Reading> confirmed = _confirmed(reading);
    if (!confirmed) return;
    _client->publishReading({_topics.state(confirmed->ertId),
                             stateJson(*confirmed, it->second.kind, _waterUnit), true});
}

// Keeps per meter the last released reading and the one waiting. Each new reading releases the
// waiting one and takes its place.
std::optional<Reading> MqttPublisher::_confirmed(const Reading& reading) {
    const auto found = _held.find(reading.ertId);
    if (found == _held.end()) {
        _held.emplace(reading.ertId, Held{std::nullopt, reading});
        return std::nullopt;
    }
    Held& held = found->second;
    const std::optional<Reading> before = held.previous;
    const Reading candidate = held.waiting;
    held.previous = candidate;
    held.waiting = reading;
    // The same judgement as the usage figures make: a reading between two neighbours that
    // agree (no reset between them) must lie on the way from one to the other. The first
    // reading heard has no previous neighbour and goes as it is.
    if (!before) return candidate;
    // With steps as plain differences: before 100, candidate 101, reading 103 give a whole step of
    // 3 and 1 + 2 = 3, so 101 is sent. A candidate off that path makes the sum differ and is
    // dropped. The candidate becomes the next `previous` whether sent or not.
    const int bits = meter::counterBits(reading.protocol);
    const auto whole = meter::usage::step(before->consumption, reading.consumption, bits);
    // When step gives no value between the neighbours, the candidate is sent unchecked.
    if (!whole) return candidate;
    const std::int64_t way =
        meter::usage::step(before->consumption, candidate.consumption, bits).value_or(0) +
        meter::usage::step(candidate.consumption, reading.consumption, bits).value_or(0);
    if (way != *whole) return std::nullopt;  // a glitch: never sent
    return candidate;
}

// Every outcome prints one MQTT banner line on stdout, and configuration errors also go to stderr.
// The login never appears, since displayUrl leaves it out.
std::unique_ptr<MqttPublisher> startFromEnvironment(asio::any_io_executor executor,
                                                    db::AsyncDatabase& database,
                                                    const std::string& hostId,
                                                    const util::Environment& env,
                                                    const ClientAdjustment& adjust) {
    std::optional<MqttConfig> config;
    try {
        config = configFromEnvironment(env);
    } catch (const ConfigError& e) {
        std::cerr << "[mqtt] " << e.what() << "; MQTT stays off" << std::endl;
        std::cout << "MQTT:    off (see the error above)" << std::endl;
        return nullptr;
    }
    if (!config) {
        std::cout
            << "MQTT:    off (set QUILLABY_MQTT_URL=mqtt://broker:1883 to publish readings to "
               "Home Assistant)"
            << std::endl;
        return nullptr;
    }
    for (const auto& warning : config->warnings) std::cerr << "[mqtt] " << warning << std::endl;
    std::cout << "MQTT:    " << config->displayUrl() << " as " << config->prefix << "/" << hostId
              << std::endl;
    PublisherOptions options;
    // The adjustment sees the parsed configuration and edits the client options before the
    // publisher exists, because the constructor creates the client.
    if (adjust) adjust(options.client, *config);
    auto publisher = std::make_unique<MqttPublisher>(
        executor, database, hostId, std::move(*config),
        [](bool error, const std::string& line) {
            // A line may carry the broker's or the network's text.
            (error ? std::cerr : std::cout) << util::printable(line) << std::endl;
        },
        std::move(options));
    // Started here, so the caller receives a running publisher.
    publisher->start();
    return publisher;
}

}  // namespace quillaby::mqtt
