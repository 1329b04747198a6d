#pragma once
// The server state and its life: start-up in a fixed order, the reading hand-off on the
// main thread, and shutdown.
// Thread safety: main thread only; workers reach it through posted handlers.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "alerts/service.h"
#include "api/server_api.h"
#include "db/async/async_database.h"
#include "db/async/backups.h"
#include "db/async/file_watch.h"
#include "meter/recent.h"
#include "meter/signal.h"
#include "mqtt/collector.h"
#include "mqtt/mqtt_publisher.h"
#include "mqtt/reading_share.h"
#include "radio/dongles.h"
#include "radio/linux_usb.h"
#include "radio/rtl2832u.h"
#include "server/decoder_worker.h"
#include "server/instance_lock.h"
#include "server/options.h"
#include "server/reading_store.h"
#include "server/service_notifier.h"
#include "server/shutdown.h"
#include "server/stall_watch.h"
#include "server/status.h"
#include "server/storage_watch.h"
#include "tunnel/supervisor.h"
#include "util/asio.h"

namespace quillaby::weather {
class WeatherScheduler;
}

namespace quillaby::server {

// A start-up failure before the server is up (database, API port): one line for the user.
class StartupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Which file the database path named when the writer opened it (writer-thread state).
// How long a shutdown (or the exit after a stream error) may take before the process
// exits anyway, and how long a stream may go without a sample block.
inline constexpr std::chrono::seconds kShutdownLimit{10};
inline constexpr std::chrono::seconds kStallLimit{10};

class Server {
  public:
    Server(asio::io_context& io, Options options);
    ~Server();

    // Brings the system up; throws StartupError when the database or the API cannot start.
    awaitable<void> start();
    // The orderly shutdown; ends the event loop with the exit code.
    awaitable<void> shutdown(int exitCode);

    int exitCode() const { return _exitCode; }
    const meter::RecentList& recent() const { return _recent; }
    // The weather's state for a status page; null when it was not started.
    const weather::WeatherScheduler* weather() const { return _weather.get(); }
    // The figures of /api/status and /metrics, brought up to date.
    const ServerStatus& status();
    // The remote tunnel's supervisor; none when the tunnel is off.
    const tunnel::TunnelSupervisor* tunnel() const { return _tunnel.get(); }

  private:
    awaitable<void> _setUpRadio();
    awaitable<void> _listDongles();
    void _radioUnusable(const std::string& line);
    std::optional<std::string> _tunerName() const;
    void _onReading(meter::Reading msg);
    // Several receivers (server/receivers.cpp): the broker connection with what sharing and
    // collecting add to it, a reading another receiver heard, what storing made of each
    // reading, and the recent list and Home Assistant fed with the newest of each meter.
    void _startBroker();
    void _onCollected(mqtt::CollectedReading reading);
    void _onStored(const std::vector<StoredReading>& group);
    void _forward(const meter::Reading& reading);
    // Stores what is pending, within the shutdown bound, and says how many readings are left.
    awaitable<void> _flushReadings();
    awaitable<void> _onStreamError(std::string error);
    void _holdSignals();
    void _startTunnel();
    void _installSignalHandlers();
    awaitable<void> _flushRepeatedLines();
    // The household's settings (stored by the page, overridden by the environment) into
    // MQTT, the alerts and the weather, without a restart. One run at a time; a change
    // during a run makes another.
    awaitable<void> _applyHousehold();
    void _waitForSignal();
    std::vector<ShutdownStep> _shutdownSteps();
    void _addStoreLastReadingsSteps(std::vector<ShutdownStep>& steps);
    void _addCloseDatabaseStep(std::vector<ShutdownStep>& steps);
    // Runs the steps under the deadline, then ends the event loop with the exit code.
    awaitable<void> _exitThrough(std::vector<ShutdownStep> steps, int exitCode);
    void _closeDatabase();
    void _finish(int exitCode);

    asio::io_context& _io;
    int _port;
    radio::DeviceChoice _device;
    std::string _dbPath;
    util::Environment _environment;
    // The environment with the household's stored settings under what it leaves unset.
    util::Environment _effective;
    std::string _mqttKey;  // what the MQTT client was made from
    bool _applying = false;
    bool _applyAgain = false;
    // The ERT ids listed for MQTT: household meters for the alerts and the bound on meters.
    std::shared_ptr<std::set<std::int64_t>> _listedMeters =
        std::make_shared<std::set<std::int64_t>>();
    InstanceLock _instanceLock;
    std::unique_ptr<db::AsyncDatabase> _asyncDatabase;
    std::unique_ptr<ReadingStore> _store;
    ServerStatus _status;
    std::unique_ptr<db::DatabaseFileWatch> _fileWatch;
    std::string _hostId;
    meter::RecentList _recent;
    std::unique_ptr<api::ServerApi> _api;
    // The owner's choices that the reading path and the tunnel follow (hidden meters,
    // remote access), kept up to date by the API.
    std::shared_ptr<api::OwnerState> _owner = std::make_shared<api::OwnerState>();
    std::shared_ptr<LiveMeterList> _netIdm = std::make_shared<LiveMeterList>();
    std::shared_ptr<weather::WeatherScheduler> _weather;
    std::unique_ptr<radio::Rtl2832uDriver> _driver;
    radio::LinuxUsbBridge* _bridge = nullptr;  // the driver's, for the list of dongles
    // How strongly each meter is heard, and the household's meters (ERT id, name) as the
    // alerts' last evaluation found them.
    meter::SignalBook _signalBook;
    std::vector<std::pair<std::int64_t, std::string>> _household;
    std::unique_ptr<DecoderWorker> _decoder;      // its channel is the decoder channel
    std::unique_ptr<mqtt::MqttPublisher> _mqtt;   // none when MQTT is off
    std::unique_ptr<mqtt::ReadingShare> _share;   // none when not sharing
    std::unique_ptr<mqtt::Collector> _collector;  // none when not collecting
    // While collecting: per meter, the time of the newest reading the recent list and Home
    // Assistant were given (a receiver catching up delivers older ones, which are stored only).
    std::map<std::int64_t, util::TimePoint> _newestForwarded;
    std::unique_ptr<alerts::AlertService> _alerts;
    std::unique_ptr<StorageWatch> _storageWatch;
    std::unique_ptr<db::Backups> _backups;
    bool _tunnelStopping = false;
    std::unique_ptr<tunnel::TunnelSupervisor> _tunnel;
    bool _shuttingDown = false;
    bool _radioFailed = false;
    bool _listening = false;  // the radio is up and its lines are printed
    std::optional<std::string> _earlyStreamError;
    asio::signal_set _signals;
    ServiceNotifier _notifier;
    StallWatch _stallWatch;
    std::unique_ptr<ShutdownSequence> _exitSequence;
    std::unique_ptr<Deadline> _exitDeadline;
    int _exitCode = 0;
};

}  // namespace quillaby::server
