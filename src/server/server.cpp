#include "server/server.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "db/sqlite.h"
#include "decoder/parsers/idm.h"
#include "radio/linux_usb.h"
#include "server/reading_handler.h"
#include "util/repeated_lines.h"
#include "util/time.h"
#include "weather/scheduling.h"

namespace quillaby::server {

struct DatabaseFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
};

namespace {

void println(std::ostream& stream, std::string_view line) {
    stream << line << '\n' << std::flush;
}

void printRadioFailure(std::string_view error, int port) {
    std::string report;
    report += "\nRTL-SDR error: ";
    report += error;
    report += "\n\nTroubleshooting:\n";
    report += "  1. Ensure the RTL-SDR dongle is plugged in (VID=0x0BDA)\n";
    report += "  2. Install libusb: sudo apt install libusb-1.0-0\n";
    report += "  3. Unload kernel driver: sudo rmmod dvb_usb_rtl28xxu rtl2832\n";
    report += "  4. Add udev rule (to avoid needing sudo):\n";
    report += "       echo 'SUBSYSTEM==\"usb\", ATTR{idVendor}==\"0bda\", MODE=\"0666\"' \\\n";
    report += "         | sudo tee /etc/udev/rules.d/99-rtlsdr.rules\n";
    report += "       sudo udevadm control --reload && sudo udevadm trigger\n";
    report +=
        "\nAPI is still running on port " + std::to_string(port) + " with existing database data.";
    println(std::cerr, report);
}

// How often the database file is checked for being removed or replaced.
constexpr auto kFileWatchInterval = std::chrono::seconds(2);
// How long shutdown keeps trying to store the readings still pending.
constexpr auto kShutdownStoreBound = std::chrono::seconds(5);

// A database that opens but cannot take a write would lose every reading: one real write
// (the host id over itself) finds a read-only file, folder or file system before start-up
// says all is well. A lock held by another program is no such failure.
void checkWritable(db::ServerDatabase& database, const std::string& hostId) {
    if (sqlite3_db_readonly(database.connection().handle(), "main") == 1)
        throw std::runtime_error("the database cannot be written (read-only file or folder)");
    try {
        db::Transaction transaction(database.connection(), db::Transaction::Behavior::immediate);
        database.setSetting("host_id", hostId);
        transaction.commit();
    } catch (const db::SqliteError& e) {
        if (e.code() == SQLITE_BUSY) return;
        throw std::runtime_error(std::string("the database cannot be written: ") + e.what());
    }
}

using FileIdentity = DatabaseFileIdentity;

bool namesSameFile(const std::string& path, const FileIdentity& identity) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == identity.device &&
           st.st_ino == identity.inode;
}

struct FileCheck {
    std::optional<std::string> change;       // "removed" or "replaced"
    std::optional<std::string> reopenError;  // set when a fresh database could not be opened
};

// Runs on the writer: the one connection that writes is the one that must move.
FileCheck checkDatabaseFile(db::ServerDatabase& database, const std::string& path,
                            const std::string& hostId, FileIdentity& identity) {
    FileCheck check;
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && identity.known && st.st_dev == identity.device && st.st_ino == identity.inode)
        return check;
    if (identity.known) check.change = exists ? "replaced" : "removed";
    try {
        try {
            database.close();
        } catch (const std::exception&) {
            // The old file is gone or left behind; a failing close changes nothing for it.
        }
        const auto folder = std::filesystem::path(path).parent_path();
        if (!folder.empty()) std::filesystem::create_directories(folder);
        database.open();
        database.setSetting("host_id", hostId);
        if (::stat(path.c_str(), &st) == 0) {
            identity = FileIdentity{st.st_dev, st.st_ino, true};
        }
    } catch (const std::exception& e) {
        check.reopenError = e.what();
    }
    return check;
}

}  // namespace

Server::Server(asio::io_context& io, Options options)
    : _io(io),
      _port(options.port),
      _dbPath(std::move(options.db)),
      _watchTimer(io),
      _fileIdentity(std::make_shared<DatabaseFileIdentity>()),
      _signals(io),
      _notifier(io.get_executor()),
      _stallWatch(io.get_executor(), kStallLimit, [this] {
          asio::co_spawn(_io,
                         _onStreamError("no sample block arrived for " +
                                        std::to_string(kStallLimit.count()) + " s"),
                         asio::detached);
      }) {
    _status.version = kBuildId;
}

Server::~Server() = default;

awaitable<void> Server::start() {
    _holdSignals();
    // Storage first: nothing else may touch the database before it is open and current.
    // An empty path or ":memory:" would run on a database that vanishes with the process
    // (and one per connection): every reading would be lost.
    if (_dbPath.empty()) throw StartupError("the database path is empty");
    if (_dbPath == ":memory:")
        throw StartupError("the database path ':memory:' keeps nothing; give a file");
    try {
        _asyncDatabase = std::make_unique<db::AsyncDatabase>(_dbPath);
        _hostId =
            co_await _asyncDatabase->write([](db::ServerDatabase& d) { return d.ensureHostId(); });
        auto probe = [hostId = _hostId](db::ServerDatabase& d) { checkWritable(d, hostId); };
        co_await _asyncDatabase->write(std::move(probe));
    } catch (const std::exception& e) {
        _asyncDatabase.reset();
        throw StartupError("cannot open database '" + _dbPath + "': " + e.what());
    }
    // A removed file (or its removed folder) still takes writes through the open handle;
    // readings must not vanish with it before the watch below has moved to a fresh file.
    _store = std::make_unique<ReadingStore>(
        _io.get_executor(), *_asyncDatabase, std::cerr, ReadingStore::Options{},
        [path = _dbPath, identity = _fileIdentity](db::ServerDatabase&) {
            if (identity->known && !namesSameFile(path, *identity))
                throw std::runtime_error("the database file was removed or replaced");
        });

    api::StatusPages pages{
        .json = [this] { return statusJson(status()); },
        .metrics = [this] { return metricsText(status()); },
    };
    _api = std::make_unique<api::ServerApi>(_io.get_executor(), *_asyncDatabase,
                                            static_cast<std::uint16_t>(_port), _recent,
                                            std::move(pages));
    try {
        co_await _api->start();
    } catch (const boost::system::system_error& e) {
        throw StartupError("cannot listen on 0.0.0.0:" + std::to_string(_port) + ": " +
                           e.code().message());
    }

    asio::co_spawn(_io, _flushRepeatedLines(), asio::detached);

    // Launched, not awaited: the weather's first fetches take seconds and must not hold up
    // the radio.
    _weather = weather::WeatherScheduler::create(_io.get_executor(), *_asyncDatabase,
                                                 weather::WeatherConfig::fromEnvironment());
    _weather->start();

    println(std::cout, "=== Quillaby Headless Server " + std::string(kBuildId) + " ===");
    println(std::cout, "API:     http://0.0.0.0:" + std::to_string(_port));
    println(std::cout, "Host ID: " + _hostId);
    println(std::cout, "DB:      " + _dbPath);
    _mqtt = mqtt::startFromEnvironment(_io.get_executor(), *_asyncDatabase, _hostId);
    println(std::cout, "");
    println(std::cout, "Initializing RTL-SDR dongle...");

    asio::co_spawn(_io, _watchDatabaseFile(), asio::detached);
    co_await _setUpRadio();

    _tunnelStopping = false;
    _startTunnel();
    println(std::cout, "");
    _installSignalHandlers();

    _notifier.ready();
    // A radio that failed at start-up is not expected to make progress; one that streams
    // must, or systemd restarts the process.
    _notifier.startWatchdog([this] { return !_listening || _stallWatch.takeProgress(); });
}

awaitable<void> Server::_setUpRadio() {
    // Read once: net meters are configured by hand and rarely change; a restart applies it.
    std::set<std::int64_t> netIdmMeters;
    try {
        const auto setting = co_await _asyncDatabase->read(
            [](db::ServerDatabase& d) { return d.getSetting("netidm_meters"); });
        std::vector<std::string> rejected;
        netIdmMeters = rtl::parseMeterIdList(setting.value_or(""), &rejected);
        for (const std::string& item : rejected) {
            println(std::cerr, "netidm_meters: ignoring '" + item + "', not an ERT id");
        }
    } catch (const std::exception& e) {
        println(std::cerr, std::string("netidm_meters: cannot read the setting: ") + e.what());
    }

    _driver = std::make_unique<rtl::Rtl2832uDriver>(std::make_unique<rtl::LinuxUsbBridge>(
        _io.get_executor(), rtl::LinuxUsbBridge::kLibraryName, kMaxSampleBlocks));
    std::string failure;
    try {
        _driver->init();
        _driver->setSampleRate();
        _driver->setFrequency();
        _driver->setAutoGain();

        _decoder = std::make_unique<DecoderWorker>(
            _io.get_executor(), [this](DecodedMsg msg) { _onReading(std::move(msg)); },
            [](const std::string& error) { util::stderrLines().report("Decoder error: " + error); },
            meterDecoderFactory(std::move(netIdmMeters)));
        co_await _decoder->start();

        // Subscribed before the stream starts: at full speed the first blocks, or an
        // unplugged dongle's error, can arrive before startStream's caller resumes, and
        // a lost error would leave the server running deaf.
        _driver->iqStream().subscribe({
            .onData =
                [this](rtl::SampleBlockPtr block) {
                    _stallWatch.blockArrived();
                    if (!_radioFailed && !_shuttingDown) _decoder->forward(std::move(block));
                },
            .onError =
                [this](const std::string& error) {
                    if (_radioFailed) return;
                    if (!_listening) {
                        if (!_earlyStreamError) _earlyStreamError = error;
                        return;
                    }
                    asio::co_spawn(_io, _onStreamError(error), asio::detached);
                },
            .onEnd = {},
        });
        co_await _driver->startStream();
        _stallWatch.start();

        println(std::cout,
                "Listening on 912.6 MHz — packets will appear below as meters are read.");
        println(std::cout,
                "Connect Quillaby mobile app → Viewer mode → enter http://<this-machine-ip>:" +
                    std::to_string(_port));
        println(std::cout, "Press Ctrl+C to stop.");
        println(std::cout, "");

        _listening = true;
        _status.radio.state = "streaming";
        _notifier.setRadioStatus("listening on 912.6 MHz");
        if (_earlyStreamError) {
            asio::co_spawn(_io, _onStreamError(*_earlyStreamError), asio::detached);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        // A reader that started late must not bring the radio back half-way.
        _radioFailed = true;
        _status.radio = {"failed", failure};
        _stallWatch.stop();
        printRadioFailure(failure, _port);
        // The first line names the error; the lines after it are advice for the console.
        _notifier.setRadioStatus("failed (" + failure.substr(0, failure.find('\n')) +
                                 "); serving stored data");
    }
}

void Server::_startTunnel() {
    auto endpoint = tunnel::tunnelEndpointFromEnvironment();
    if (const auto* off = std::get_if<std::string>(&endpoint)) {
        println(std::cout, *off);
        return;
    }
    tunnel::TunnelSupervisor::Options options;
    options.showQrCode = ::isatty(STDOUT_FILENO) == 1;
    _tunnel = std::make_unique<tunnel::TunnelSupervisor>(
        _io.get_executor(), *_asyncDatabase, std::get<tunnel::TunnelEndpoint>(std::move(endpoint)),
        _hostId, _port, _tunnelStopping, std::move(options));
    _tunnel->launch();
}

void Server::_onReading(DecodedMsg msg) {
    ++_status.readings.decoded;
    handleReading(*_store, _recent, msg, std::cout);
    if (_mqtt) _mqtt->onReading(msg);
}

const ServerStatus& Server::status() {
    if (_store) {
        _status.readings.stored = _store->stored();
        _status.readings.pending = _store->pending();
        _status.readings.dropped = _store->dropped();
        _status.storage.lastError = _store->lastError();
    }
    if (_api) _status.api = {_api->openConnections(), _api->evictedConnections()};
    _status.decoder = ServerStatus::Decoder{};
    if (_decoder) _status.decoder = {_decoder->backlog(), _decoder->droppedBlocks()};
    if (_weather) {
        static constexpr const char* kWeatherStates[] = {"idle", "starting", "running", "disabled",
                                                         "stopped"};
        const auto weather = _weather->status();
        _status.weather = {kWeatherStates[static_cast<int>(weather.state)], weather.lastSuccessAt,
                           weather.lastError};
    }
    if (_tunnel) {
        static constexpr const char* kTunnelStates[] = {"connecting", "active", "down"};
        _status.tunnel = {kTunnelStates[static_cast<int>(_tunnel->state())], _tunnel->publicUrl(),
                          _tunnel->lastError()};
    }
    if (_mqtt) _status.mqtt.state = _mqtt->connected() ? "connected" : "disconnected";
    return _status;
}

awaitable<void> Server::_watchDatabaseFile() {
    auto identity = _fileIdentity;
    const auto look = [path = _dbPath, hostId = _hostId, identity](db::ServerDatabase& d) {
        struct stat st {};
        if (!identity->known && ::stat(path.c_str(), &st) == 0) {
            // The first look records the file that start-up opened.
            *identity = FileIdentity{st.st_dev, st.st_ino, true};
            return FileCheck{};
        }
        return checkDatabaseFile(d, path, hostId, *identity);
    };
    bool reopening = false;  // a change was reported and no fresh database is open yet
    while (!_shuttingDown) {
        FileCheck result;
        try {
            auto lookNow = look;
            result = co_await _asyncDatabase->write(std::move(lookNow));
        } catch (const std::exception& e) {
            result.reopenError = e.what();
        }
        if (_shuttingDown) break;
        if (result.change && !reopening) {
            println(std::cerr, "Storage error: the database file '" + _dbPath + "' was " +
                                   *result.change + " while the server ran");
        }
        if (result.reopenError) {
            if (!reopening)
                println(std::cerr, "Storage error: cannot open a fresh database at '" + _dbPath +
                                       "': " + *result.reopenError + " (trying again)");
            reopening = true;
        } else if (result.change || reopening) {
            _asyncDatabase->reopenReaders();
            println(std::cerr, "Storage: opened a fresh database at '" + _dbPath +
                                   "' with host id " + _hostId);
            reopening = false;
        }
        _watchTimer.expires_after(kFileWatchInterval);
        auto [ec] = co_await _watchTimer.async_wait(use_tuple);
        if (ec) break;
    }
}

awaitable<void> Server::_flushReadings() {
    if (!_store) co_return;
    const std::size_t left = co_await _store->flush(kShutdownStoreBound);
    if (left > 0)
        println(std::cerr, "Storage error: " + std::to_string(left) +
                               " readings could not be stored before shutdown");
}

// Caught from the first moment and held until the handlers are installed: a stop request
// during start-up then gets the orderly shutdown once start-up is through, instead of the
// default action killing the process half-way.
void Server::_holdSignals() {
    _signals.add(SIGINT);
    _signals.add(SIGTERM);
    // The terminal that started the server was closed: no reason to keep running, but a
    // reason to stop as carefully as for the others.
    _signals.add(SIGHUP);
}

void Server::_installSignalHandlers() {
    _waitForSignal();
}

void Server::_waitForSignal() {
    _signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (ec) return;
        // Later signals stay caught (the default action would kill the process half-way)
        // and are ignored: the sequence is already under way and has its own deadline.
        _waitForSignal();
        asio::co_spawn(_io, shutdown(0), asio::detached);
    });
}

// The order matters: the decoder hears "stop" first and its last readings are stored
// before the dongle is released (a wedged dongle can hang its release), the dongle goes
// before anything that serves the stored data, and the database is closed last, right
// before the exit.
std::vector<ShutdownStep> Server::_shutdownSteps() {
    std::vector<ShutdownStep> steps;
    steps.push_back({"stop the decoder worker", [this]() -> awaitable<void> {
                         if (_decoder) _decoder->stop();
                         co_return;
                     }});
    steps.push_back({"store the last readings", [this]() -> awaitable<void> {
                         if (_decoder) co_await _decoder->finished();
                         co_await _flushReadings();
                     }});
    // The dongle may be gone or was never opened; there is nothing left to release then.
    steps.push_back({"close the dongle",
                     [this]() -> awaitable<void> {
                         if (_driver) co_await _driver->close();
                     },
                     true});
    steps.push_back({"stop the tunnel", [this]() -> awaitable<void> {
                         _tunnelStopping = true;  // no new connection attempt from here on
                         if (_tunnel) co_await _tunnel->stop();
                     }});
    steps.push_back({"stop the weather", [this]() -> awaitable<void> {
                         if (_weather) _weather->stop();
                         co_return;
                     }});
    steps.push_back({"stop MQTT", [this]() -> awaitable<void> {
                         if (_mqtt) co_await _mqtt->stop();
                     }});
    steps.push_back({"stop the HTTP API", [this]() -> awaitable<void> {
                         if (_api) co_await _api->stop();
                     }});
    steps.push_back({"close the database", [this]() -> awaitable<void> {
                         _closeDatabase();
                         co_return;
                     }});
    return steps;
}

awaitable<void> Server::shutdown(int exitCode) {
    if (_shuttingDown) co_return;
    _shuttingDown = true;
    _stallWatch.stop();
    _notifier.stopping();
    println(std::cout, "\nShutting down...");
    co_await _exitThrough(_shutdownSteps(), exitCode);
}

awaitable<void> Server::_onStreamError(std::string error) {
    if (_shuttingDown) co_return;
    _shuttingDown = true;  // a signal now must not start the orderly shutdown beside this
    _stallWatch.stop();
    _notifier.setRadioStatus("stream error (" + error + ")");
    _notifier.stopping();
    println(std::cerr, "IQ stream error: " + error + " — check dongle connection");
    _status.radio = {"failed", error};
    std::vector<ShutdownStep> steps;
    steps.push_back({"close the dongle",
                     [this]() -> awaitable<void> {
                         if (_driver) co_await _driver->close();
                     },
                     true});
    // Readings decoded before the failure may still wait for their transaction; exiting
    // without them would lose them silently.
    steps.push_back({"store the last readings", [this] { return _flushReadings(); }});
    steps.push_back({"close the database", [this]() -> awaitable<void> {
                         _closeDatabase();
                         co_return;
                     }});
    co_await _exitThrough(std::move(steps), 1);
}

awaitable<void> Server::_exitThrough(std::vector<ShutdownStep> steps, int exitCode) {
    _exitSequence = std::make_unique<ShutdownSequence>(std::move(steps));
    // A wedged device can block the event loop inside a step, so the deadline is kept by
    // a thread and ends the process without returning to the loop. SQLite keeps what it
    // has committed through an exit without close.
    _exitDeadline =
        std::make_unique<Deadline>(kShutdownLimit, [sequence = _exitSequence.get(), exitCode] {
            const std::string line = overrunLine(kShutdownLimit, sequence->unfinished()) + "\n";
            [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
            std::_Exit(exitCode);
        });
    co_await _exitSequence->run(std::cerr);
    _exitDeadline->disarm();
    _finish(exitCode);
}

awaitable<void> Server::_flushRepeatedLines() {
    // Writes the count of a burst of repeated error lines even when nothing follows it.
    asio::steady_timer tick(_io);
    while (!_shuttingDown) {
        tick.expires_after(std::chrono::seconds(1));
        co_await tick.async_wait(use_tuple);
        util::stderrLines().flushDue();
    }
}

void Server::_closeDatabase() {
    _watchTimer.cancel();
    // Work already queued (the last readings) is finished before the connections go.
    if (_asyncDatabase) _asyncDatabase->close();
}

void Server::_finish(int exitCode) {
    util::stderrLines().flushAll();
    _exitCode = exitCode;
    _io.stop();
}

}  // namespace quillaby::server
