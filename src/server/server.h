#pragma once
// The server state and its life: start-up in a fixed order, the reading hand-off on the
// main thread, and shutdown.
// Thread safety: main thread only; workers reach it through posted handlers.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "api/server_api.h"
#include "bin/cli.h"
#include "server/decoder_worker.h"
#include "db/async/async_database.h"
#include "db/server_database.h"
#include "mqtt/mqtt_publisher.h"
#include "radio/rtl2832u.h"
#include "util/asio.h"
#include "util/recent.h"

namespace quillaby::server {

// A start-up failure before the server is up (database, API port): one line for the user.
class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Server {
public:
    Server(asio::io_context& io, Options options);
    ~Server();

    // Brings the system up; throws StartupError when the database or the API cannot start.
    awaitable<void> start();
    // The orderly shutdown; ends the event loop with the exit code.
    awaitable<void> shutdown(int exitCode);

    int exitCode() const { return _exitCode; }
    const RecentList& recent() const { return _recent; }

private:
    awaitable<void> _setUpRadio();
    void _onReading(DecodedMsg msg);
    awaitable<void> _onStreamError(std::string error);
    void _installSignalHandlers();
    void _finish(int exitCode);

    asio::io_context& _io;
    int _port;
    std::string _dbPath;
    std::unique_ptr<db::ServerDatabase> _database;
    std::unique_ptr<db::AsyncDatabase> _asyncDatabase;  // the event loop's way into _database
    std::string _hostId;
    RecentList _recent;
    std::unique_ptr<api::ServerApi> _api;
    std::unique_ptr<rtl::Rtl2832uDriver> _driver;
    std::unique_ptr<DecoderWorker> _decoder;  // its channel is the decoder channel
    std::unique_ptr<mqtt::MqttPublisher> _mqtt;  // none when MQTT is off
    bool _tunnelStopping = false;
    bool _shuttingDown = false;
    bool _radioFailed = false;
    bool _listening = false;  // the radio is up and its lines are printed
    std::optional<std::string> _earlyStreamError;
    asio::signal_set _signals;
    int _exitCode = 0;
};

}  // namespace quillaby::server
