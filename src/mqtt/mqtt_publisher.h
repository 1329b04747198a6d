#pragma once
// Publishes the readings of chosen meters to an MQTT broker, with Home Assistant discovery.
// The published meters are those linked to an address, plus the ERT ids listed in the
// configuration; the set is read again now and then, so a newly linked meter appears
// without a restart. The network side runs on its own thread (MqttClient); this side lives
// on the event loop and only builds messages and hands them over.
//
// Thread safety: every member is for the event loop's thread, except stats(), connected(),
// queued() and dropped(), which may be read from anywhere.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/async/async_database.h"
#include "db/tariffs.h"
#include "mqtt/messages.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/mqtt_config.h"
#include "util/asio.h"
#include "util/environment.h"

namespace quillaby::mqtt {

struct PublisherOptions {
    std::chrono::milliseconds refreshEvery{60000};
    std::chrono::milliseconds stopLimit{3000};
    ClientOptions client;
};

class MqttPublisher {
  public:
    // Console lines, called on the event loop; `error` lines are failures.
    using LineSink = std::function<void(bool error, const std::string& line)>;

    MqttPublisher(asio::any_io_executor executor, db::AsyncDatabase& database, std::string hostId,
                  MqttConfig config, LineSink sink, PublisherOptions options = {});
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Connects in the background and starts reading the set of meters.
    void start();
    // Publishes "offline", disconnects; completes within the stop limit. Never blocks the loop.
    awaitable<void> stop();

    // One stored reading of a published meter goes to the broker when the meter's next reading
    // shows that it is no glitch (a value that does not fit between its neighbours, which
    // Home Assistant would take for a reset of the meter); so each is one reading late.
    void publish(const meter::Reading& reading);

    // Reads the set of published meters now (also done every refreshEvery).
    awaitable<void> refresh();

    // The alerts' binary sensors of the household's meters: their configs, and each state as
    // a retained ON or OFF when it changes. `on` holds the (ERT id, kind) of the alerts
    // standing.
    void setAlerts(std::vector<AlertedMeter> meters,
                   const std::set<std::pair<std::int64_t, std::string>>& on);
    // One of the server's own alerts (storage): a binary sensor on the server's own device,
    // discovered the first time, its state a retained ON or OFF when it changes.
    void setServerAlert(const AlertSensor& sensor, bool on);

    const Topics& topics() const { return _topics; }
    // The broker connection, for what else travels on it (readings shared between receivers).
    MqttClient& client() { return *_client; }
    std::size_t meterCount() const { return _meters.size(); }
    // The set of meters to publish has been read at least once.
    bool metersRead() const { return _announced; }
    ClientStats stats() const { return _client->stats(); }
    bool connected() const { return stats().connected; }
    std::size_t queued() const { return stats().queued; }
    std::uint64_t dropped() const { return stats().dropped; }

  private:
    struct Shared;
    void _setMeters(std::map<std::int64_t, MeterInfo> meters, bool announce);
    // The reading that `reading` confirms, if any.
    std::optional<Reading> _confirmed(const Reading& reading);
    void _sendConfigs();
    // The cost sensors' states that changed.
    void _publishCosts(const std::map<std::int64_t, db::CycleCost>& costs);

    asio::any_io_executor _executor;
    db::AsyncDatabase& _database;
    MqttConfig _config;
    Topics _topics;
    PublisherOptions _options;
    std::shared_ptr<Shared> _shared;
    std::unique_ptr<MqttClient> _client;
    std::set<std::int64_t> _listed;
    std::map<std::int64_t, MeterInfo> _meters;
    std::string _waterUnit = "gal";
    // Readings heard before the first read of the meters: whether their meter is published
    // is not known yet. Bounded, in case the database cannot be read for a while.
    std::vector<Reading> _early;
    // Per published meter: the reading before the held one (when there was one) and the held
    // one, waiting for its successor.
    struct Held {
        std::optional<Reading> previous;
        Reading waiting;
    };
    std::map<std::int64_t, Held> _held;
    std::map<std::int64_t, AlertedMeter> _alertMeters;
    std::vector<AlertSensor> _serverAlerts;           // the ones discovered
    std::map<std::string, std::string> _alertStates;  // topic -> the payload last sent
    // The household meters whose kind has a price, with the cost sensor's currency.
    std::map<std::int64_t, std::optional<std::string>> _costCurrencies;
    std::map<std::string, std::string> _costStates;  // topic -> the payload last sent
    bool _announced = false;
    bool _started = false;
    bool _stopped = false;
    std::jthread _stopper;
};

// Start-up's one call: reads the configuration from the environment, prints the banner's
// MQTT line (and why MQTT is off when it is), and starts the publisher. None when off.
// `adjust` adds to the connection's options what others carry on it, before it starts.
using ClientAdjustment = std::function<void(ClientOptions& options, const MqttConfig& config)>;
std::unique_ptr<MqttPublisher> startFromEnvironment(asio::any_io_executor executor,
                                                    db::AsyncDatabase& database,
                                                    const std::string& hostId,
                                                    const util::Environment& env,
                                                    const ClientAdjustment& adjust = {});

}  // namespace quillaby::mqtt
