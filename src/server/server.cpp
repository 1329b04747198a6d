#include "server/server.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

#include "server/reading_handler.h"
#include "radio/linux_usb.h"
#include "util/time.h"

namespace quillaby::server {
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
    report += "\nAPI is still running on port " + std::to_string(port) +
              " with existing database data.";
    println(std::cerr, report);
}

}  // namespace

Server::Server(asio::io_context& io, Options options)
    : _io(io),
      _port(options.port),
      _dbPath(std::move(options.db)),
      _signals(io),
      _notifier(io.get_executor()),
      _stallWatch(io.get_executor(), kStallLimit, [this] {
          asio::co_spawn(_io,
                         _onStreamError("no sample block arrived for " +
                                        std::to_string(kStallLimit.count()) + " s"),
                         asio::detached);
      }) {}

Server::~Server() = default;

awaitable<void> Server::start() {
    _holdSignals();
    // Storage first: nothing else may touch the database before it is open and current.
    _database = std::make_unique<db::ServerDatabase>(_dbPath);
    try {
        _database->open();
        _hostId = _database->ensureHostId();
        _asyncDatabase = std::make_unique<db::AsyncDatabase>(*_database);
    } catch (const std::exception& e) {
        throw StartupError("cannot open database '" + _dbPath + "': " + e.what());
    }

    _api = std::make_unique<api::ServerApi>(_io.get_executor(), *_database,
                                            static_cast<std::uint16_t>(_port), _recent);
    try {
        co_await _api->start();
    } catch (const boost::system::system_error& e) {
        throw StartupError("cannot listen on 0.0.0.0:" + std::to_string(_port) + ": " +
                           e.code().message());
    }

    println(std::cout, "=== Quillaby Headless Server " + std::string(kBuildId) + " ===");
    println(std::cout, "API:     http://0.0.0.0:" + std::to_string(_port));
    println(std::cout, "Host ID: " + _hostId);
    println(std::cout, "DB:      " + _dbPath);
    println(std::cout, "");
    println(std::cout, "Initializing RTL-SDR dongle...");

    co_await _setUpRadio();

    _tunnelStopping = false;
    println(std::cout, "");
    _installSignalHandlers();

    _notifier.ready();
    // A radio that failed at start-up is not expected to make progress; one that streams
    // must, or systemd restarts the process.
    _notifier.startWatchdog([this] { return !_listening || _stallWatch.takeProgress(); });
}

awaitable<void> Server::_setUpRadio() {
    _driver = std::make_unique<rtl::Rtl2832uDriver>(
        std::make_unique<rtl::LinuxUsbBridge>(_io.get_executor()));
    std::string failure;
    try {
        _driver->init();
        _driver->setSampleRate();
        _driver->setFrequency();
        _driver->setAutoGain();

        _decoder = std::make_unique<DecoderWorker>(
            _io.get_executor(), [this](DecodedMsg msg) { _onReading(std::move(msg)); },
            [](const std::string& error) { println(std::cerr, "Decoder error: " + error); });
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

        println(std::cout, "Listening on 912.6 MHz — packets will appear below as meters are read.");
        println(std::cout, "Connect Quillaby mobile app → Viewer mode → enter http://<this-machine-ip>:" +
                               std::to_string(_port));
        println(std::cout, "Press Ctrl+C to stop.");
        println(std::cout, "");

        _listening = true;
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
        _stallWatch.stop();
        printRadioFailure(failure, _port);
        // The first line names the error; the lines after it are advice for the console.
        _notifier.setRadioStatus("failed (" + failure.substr(0, failure.find('\n')) +
                                 "); serving stored data");
    }
}

void Server::_onReading(DecodedMsg msg) {
    handleReading(*_database, _recent, msg, std::cout, std::cerr);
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
                     }});
    // The dongle may be gone or was never opened; there is nothing left to release then.
    steps.push_back({"close the dongle",
                     [this]() -> awaitable<void> {
                         if (_driver) co_await _driver->close();
                     },
                     true});
    steps.push_back({"stop the tunnel", [this]() -> awaitable<void> {
                         _tunnelStopping = true;  // no new connection attempt from here on
                         co_return;
                     }});
    // The weather timers stop here.
    steps.push_back({"stop the HTTP API", [this]() -> awaitable<void> {
                         if (_api) co_await _api->stop();
                     }});
    steps.push_back({"close the database", [this]() -> awaitable<void> {
                         if (_database) _database->close();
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
    std::vector<ShutdownStep> steps;
    steps.push_back({"close the dongle",
                     [this]() -> awaitable<void> {
                         if (_driver) co_await _driver->close();
                     },
                     true});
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

void Server::_finish(int exitCode) {
    _exitCode = exitCode;
    _io.stop();
}

}  // namespace quillaby::server
