#include "server/server.h"

#include <csignal>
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
    : _io(io), _port(options.port), _dbPath(std::move(options.db)), _signals(io) {}

Server::~Server() = default;

awaitable<void> Server::start() {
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
    _mqtt = mqtt::startFromEnvironment(_io.get_executor(), *_asyncDatabase, _hostId);
    println(std::cout, "");
    println(std::cout, "Initializing RTL-SDR dongle...");

    co_await _setUpRadio();

    _tunnelStopping = false;
    println(std::cout, "");
    _installSignalHandlers();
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
                    if (!_radioFailed) _decoder->forward(std::move(block));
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

        println(std::cout, "Listening on 912.6 MHz — packets will appear below as meters are read.");
        println(std::cout, "Connect Quillaby mobile app → Viewer mode → enter http://<this-machine-ip>:" +
                               std::to_string(_port));
        println(std::cout, "Press Ctrl+C to stop.");
        println(std::cout, "");

        _listening = true;
        if (_earlyStreamError) {
            asio::co_spawn(_io, _onStreamError(*_earlyStreamError), asio::detached);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        // A reader that started late must not bring the radio back half-way.
        _radioFailed = true;
        printRadioFailure(failure, _port);
    }
}

void Server::_onReading(DecodedMsg msg) {
    handleReading(*_database, _recent, msg, std::cout, std::cerr);
    if (_mqtt) _mqtt->onReading(msg);
}

void Server::_installSignalHandlers() {
    _signals.add(SIGINT);
    _signals.add(SIGTERM);
    _signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (ec) return;
        // A second signal during the shutdown is ignored: the sequence is already under way.
        asio::co_spawn(_io, shutdown(0), asio::detached);
    });
}

awaitable<void> Server::shutdown(int exitCode) {
    if (_shuttingDown) co_return;
    _shuttingDown = true;
    println(std::cout, "\nShutting down...");
    if (_decoder) _decoder->stop();
    if (_driver) {
        try {
            co_await _driver->close();
        } catch (const std::exception&) {
            // The dongle may be gone or was never opened; there is nothing left to release.
        }
    }
    _tunnelStopping = true;
    if (_mqtt) co_await _mqtt->stop();
    // The process ends whatever happens below; a failure is reported, not left to hang it.
    try {
        if (_api) co_await _api->stop();
    } catch (const std::exception& e) {
        println(std::cerr, std::string("Error stopping the API: ") + e.what());
    }
    try {
        if (_database) _database->close();
    } catch (const std::exception& e) {
        println(std::cerr, std::string("Error closing the database: ") + e.what());
    }
    _finish(exitCode);
}

awaitable<void> Server::_onStreamError(std::string error) {
    if (_shuttingDown) co_return;
    _shuttingDown = true;  // a signal now must not start the orderly shutdown beside this
    println(std::cerr, "IQ stream error: " + error + " — check dongle connection");
    try {
        co_await _driver->close();
    } catch (const std::exception&) {
    }
    _finish(1);
}

void Server::_finish(int exitCode) {
    _exitCode = exitCode;
    _io.stop();
}

}  // namespace quillaby::server
