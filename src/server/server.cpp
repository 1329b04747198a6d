#include "server/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

#include "alerts/rules.h"
#include "api/owner.h"
#include "db/settings.h"
#include "db/sqlite.h"
#include "meter/meter.h"
#include "radio/linux_usb.h"
#include "server/first_run.h"
#include "server/household_config.h"
#include "server/mapped_files.h"
#include "server/reading_handler.h"
#include "server/status_sources.h"
#include "server/storage_watch.h"
#include "server/troubleshooting.h"
#include "tunnel/qr.h"
#include "util/repeated_lines.h"
#include "util/time.h"
#include "util/version.h"
#include "weather/scheduling.h"

namespace quillaby::server {

namespace {

// Process tests make the decoder fall behind on purpose: with QUILLABY_TEST_DECODER_STALL_MS
// set, the worker pauses that long before it decodes its first block. Unset (always, in
// service) the factory is used as it is.
std::chrono::milliseconds testDecoderStall(const util::Environment& env) {
    const auto text = env("QUILLABY_TEST_DECODER_STALL_MS");
    if (!text) return {};
    return std::chrono::milliseconds(std::strtoll(text->c_str(), nullptr, 10));
}

DecoderFactory withTestStall(DecoderFactory factory, std::chrono::milliseconds stall) {
    if (stall.count() <= 0) return factory;
    return [factory = std::move(factory), stall] {
        BlockDecoder decoder = factory();
        decoder.decode = [decode = std::move(decoder.decode),
                          stall = std::make_shared<std::chrono::milliseconds>(stall)](
                             std::span<const std::uint8_t> block) {
            if (stall->count() > 0) std::this_thread::sleep_for(std::exchange(*stall, {}));
            return decode(block);
        };
        return decoder;
    };
}

void println(std::ostream& stream, std::string_view line) {
    stream << line << '\n' << std::flush;
}

// The banner's line about the automatic backups.
std::string backupLine(const db::BackupStatus& status) {
    if (!status.dir)
        return "Backups: off (choose a folder on the settings page, or set QUILLABY_BACKUP_DIR)";
    return "Backups: daily at 03:30 into " + *status.dir;
}

// How long shutdown keeps trying to store the readings still pending.
constexpr auto kShutdownStoreBound = std::chrono::seconds(5);

// A database that opens but cannot take a write would lose every reading: one real write
// (the host id over itself) finds a read-only file, folder or file system before start-up
// says all is well. A lock held by another program is no such failure.
void checkWritable(db::ServerDatabase& database, const std::string& hostId) {
    if (database.connection().isReadOnly())
        throw std::runtime_error("the database cannot be written (read-only file or folder)");
    try {
        db::Transaction transaction(database.connection(), db::Transaction::Behavior::immediate);
        db::Settings(database).setHostId(hostId);
        transaction.commit();
    } catch (const db::SqliteError& e) {
        if (e.isBusy()) return;
        if (e.isDiskFull()) throw;  // named as such by start-up
        throw std::runtime_error(std::string("the database cannot be written: ") + e.what());
    }
}

}  // namespace

Server::Server(asio::io_context& io, Options options)
    : _io(io),
      _port(options.port),
      _device(radio::parseDeviceChoice(options.device, nullptr).value_or(radio::DeviceChoice{})),
      _dbPath(std::move(options.db)),
      _environment(std::move(options.environment)),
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
    if (const auto lock = _instanceLock.take(_dbPath); !lock.taken) {
        throw StartupError("another quillaby-server is using " + _dbPath +
                           (lock.holder ? " (pid " + std::to_string(*lock.holder) + ")" : ""));
    }
    if (const auto unwritable = unwritableDatabaseFile(_dbPath))
        throw StartupError("cannot open database '" + _dbPath + "': " + *unwritable);
    reportBusErrorsFor(_dbPath);
    std::int64_t registeredMeters = 0;
    try {
        _asyncDatabase = std::make_unique<db::AsyncDatabase>(_dbPath);
        _hostId =
            co_await _asyncDatabase->write([](db::ServerDatabase& d) { return d.ensureHostId(); });
        auto probe = [hostId = _hostId](db::ServerDatabase& d) { checkWritable(d, hostId); };
        co_await _asyncDatabase->write(std::move(probe));
        _effective = householdEnvironment(
            _environment, co_await _asyncDatabase->read(
                              [](db::ServerDatabase& d) { return db::Settings(d).household(); }));
        _mqttKey = mqttSettingsKey(_effective);
        *_listedMeters = meter::parseMeterIdList(_effective("QUILLABY_MQTT_METERS").value_or(""));
        // The MQTT list marks household meters that the bound on meters must keep.
        auto bound = [kept = *_listedMeters](db::ServerDatabase& d) mutable {
            d.setMeterBound(db::kDefaultMeterLimit, std::move(kept));
            return d.meterCount();
        };
        registeredMeters = co_await _asyncDatabase->write(std::move(bound));
    } catch (const std::exception& e) {
        _asyncDatabase.reset();
        throw StartupError(databaseOpenError(_dbPath, e));
    }
    _fileWatch = std::make_unique<db::DatabaseFileWatch>(
        _io.get_executor(), *_asyncDatabase, _dbPath, _hostId,
        [](const std::string& line) { println(std::cerr, line); });
    // A removed file (or its removed folder) still takes writes through the open handle;
    // readings must not vanish with it before the watch has moved to a fresh file.
    _store = std::make_unique<ReadingStore>(_io.get_executor(), *_asyncDatabase, std::cerr,
                                            ReadingStore::Options{}, _fileWatch->commitCheck());
    _store->noteMeters(static_cast<std::uint64_t>(registeredMeters), db::kDefaultMeterLimit);

    _backups = std::make_unique<db::Backups>(
        _io.get_executor(), *_asyncDatabase, _dbPath,
        db::BackupEnvironment::fromEnvironment(_environment),
        [](bool error, const std::string& line) { println(error ? std::cerr : std::cout, line); });
    // A failed backup is said on the console by the backups themselves, and stands as a
    // storage alert until a backup succeeds.
    _backups->setOutcomeHook([this](const std::optional<std::string>& failure) {
        if (_storageWatch) _storageWatch->backupOutcome(failure);
    });
    try {
        co_await _backups->start();
    } catch (const std::exception& e) {
        throw StartupError("cannot read the backup settings from '" + _dbPath + "': " + e.what());
    }

    api::StatusPages pages{
        .json = [this] { return statusJson(status()); },
        .metrics = [this] { return metricsText(status()); },
        .alerts = [this] { return _alerts ? _alerts->json() : std::string(R"({"alerts":[]})"); },
    };
    try {
        co_await api::loadOwnerState(*_asyncDatabase, *_owner);
    } catch (const std::exception& e) {
        throw StartupError("cannot read the owner's settings from '" + _dbPath + "': " + e.what());
    }
    api::OwnerHooks hooks{
        .addressChanged =
            [this](std::int64_t id) {
                if (_weather) _weather->refreshAddress(id);
            },
        .netIdmChanged = [this](std::set<std::int64_t> ids) { _netIdm->set(std::move(ids)); },
        .tunnelUrl = [this]() -> std::optional<std::string> {
            if (!_tunnel || _tunnel->state() != tunnel::TunnelState::active) return std::nullopt;
            return _tunnel->publicUrl();
        },
        .qrSvg = [](std::string_view text) { return tunnel::renderQrSvg(text); },
        .locate = [this]() -> awaitable<std::optional<api::Place>> {
            if (!_weather) co_return std::nullopt;
            const auto found = co_await _weather->locate();
            if (!found) co_return std::nullopt;
            co_return api::Place{found->city, found->state, found->lat, found->lng};
        },
        .limiterClock = {},
        .signal = [this](std::int64_t ertId) { return _signalBook.figures(ertId); },
        .isHousehold =
            [listed = _listedMeters](const db::MeterRecord& m) {
                return alerts::isHouseholdMeter(m, *listed);
            },
        .retentionChanged =
            [this] {
                if (_storageWatch) _storageWatch->retentionChanged();
            },
        .backups = _backups.get(),
        .environmentSets = [this](std::string_view name) { return _environment.sets(name); },
        .householdChanged =
            [this] {
                if (!_shuttingDown) asio::co_spawn(_io, _applyHousehold(), asio::detached);
            },
    };
    _api = std::make_unique<api::ServerApi>(
        _io.get_executor(), *_asyncDatabase, static_cast<std::uint16_t>(_port), _recent,
        std::move(pages), api::OwnerContext{_owner, std::move(hooks)});
    try {
        co_await _api->start();
    } catch (const boost::system::system_error& e) {
        throw StartupError("cannot listen on 0.0.0.0:" + std::to_string(_port) + ": " +
                           e.code().message());
    }

    asio::co_spawn(_io, _flushRepeatedLines(), asio::detached);

    // Made before the banner: a wait inside it would let the weather's first lines in.
    std::optional<std::string> setupCode;
    std::string setupFailure;
    try {
        setupCode = co_await issueSetupCode(*_asyncDatabase);
    } catch (const std::exception& e) {
        setupFailure = e.what();
    }

    // Launched, not awaited: the weather's first fetches take seconds and must not hold up
    // the radio.
    _weather = weather::WeatherScheduler::create(
        _io.get_executor(), *_asyncDatabase, weather::WeatherConfig::fromEnvironment(_effective));
    _weather->start();

    println(std::cout, "=== Quillaby Headless Server " + std::string(kBuildId) + " ===");
    println(std::cout, "API:     http://0.0.0.0:" + std::to_string(_port));
    const std::string host = machineHostName();
    println(std::cout, openLine(host, lanAddresses(), _port));
    println(std::cout, "Host ID: " + _hostId);
    println(std::cout, "DB:      " + _dbPath);
    if (setupCode) {
        println(std::cout, "Set-up:  no password yet. Open " + settingsUrl(host, _port) +
                               " and type the set-up code " + *setupCode);
    } else if (!setupFailure.empty()) {
        println(std::cerr, "Set-up:  cannot store a set-up code: " + setupFailure +
                               "; use quillaby-server --set-password");
    }
    _startBroker();
    // Evaluated from now on; silent meters wait for the radio to listen.
    _alerts =
        alerts::startFromEnvironment(_io.get_executor(), *_asyncDatabase, _hostId, _effective);
    println(std::cout, backupLine(_backups->status()));
    // Each evaluation names the household's meters: the status shows how well each is heard.
    _alerts->setListener([this](const std::vector<alerts::MeterSnapshot>& meters,
                                const std::vector<alerts::Alert>& standing) {
        _household.clear();
        for (const auto& m : meters) _household.emplace_back(m.ertId, m.name);
        if (_mqtt) {
            std::vector<mqtt::AlertedMeter> infos;
            for (const auto& m : meters) {
                std::vector<mqtt::AlertSensor> sensors;
                for (alerts::AlertKind kind : alerts::sensorKinds(m.kind)) {
                    const alerts::AlertKindInfo& info = alerts::infoOf(kind);
                    sensors.push_back({std::string(info.name), std::string(info.sensorName),
                                       std::string(info.deviceClass)});
                }
                infos.push_back({{m.ertId, m.name, m.kind, m.protocol}, std::move(sensors)});
            }
            std::set<std::pair<std::int64_t, std::string>> on;
            for (const auto& a : standing) {
                if (a.ertId) on.emplace(*a.ertId, std::string(alerts::kindName(a.kind)));
            }
            _mqtt->setAlerts(std::move(infos), on);
            // The server's own alerts (storage), on the server's device.
            for (const alerts::AlertKindInfo& info : alerts::kAlertKinds) {
                if (info.sensor != alerts::AlertKindInfo::Sensor::server) continue;
                const bool standingNow =
                    std::any_of(standing.begin(), standing.end(),
                                [&](const alerts::Alert& a) { return a.kind == info.kind; });
                _mqtt->setServerAlert({std::string(info.name), std::string(info.sensorName),
                                       std::string(info.deviceClass)},
                                      standingNow);
            }
        }
    });
    // The disk and retention: the storage alert's conditions every few seconds.
    _storageWatch = std::make_unique<StorageWatch>(
        _io.get_executor(), *_asyncDatabase, _dbPath, *_store,
        [this](std::optional<std::string> problem) {
            if (_alerts) _alerts->storageState(std::move(problem));
        },
        [](bool error, const std::string& line) { println(error ? std::cerr : std::cout, line); });
    _storageWatch->start();
    println(std::cout, "");
    println(std::cout, "Initializing RTL-SDR dongle...");

    asio::co_spawn(_io, _fileWatch->run(), asio::detached);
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

awaitable<void> Server::_applyHousehold() {
    if (std::exchange(_applying, true)) {
        _applyAgain = true;
        co_return;
    }
    do {
        _applyAgain = false;
        try {
            _effective = householdEnvironment(
                _environment, co_await _asyncDatabase->read([](db::ServerDatabase& d) {
                    return db::Settings(d).household();
                }));
        } catch (const std::exception& e) {
            println(std::cerr, std::string("Settings: cannot read them: ") + e.what());
            break;
        }
        if (_shuttingDown) break;
        *_listedMeters = meter::parseMeterIdList(_effective("QUILLABY_MQTT_METERS").value_or(""));
        _asyncDatabase->setListedMeters(*_listedMeters);
        if (_weather)
            _weather->setContactEmail(
                weather::WeatherConfig::fromEnvironment(_effective).contactEmail);
        if (_alerts) {
            const alerts::AlertConfig config = alerts::AlertConfig::fromEnvironment(_effective);
            for (const auto& warning : config.warnings) println(std::cerr, "[alerts] " + warning);
            println(std::cout, alerts::configLine(config));
            _alerts->reconfigure(config);
        }
        // A new broker, login, prefix or list: the client connects anew with them.
        if (const std::string key = mqttSettingsKey(_effective); key != _mqttKey) {
            _mqttKey = key;
            if (auto old = std::move(_mqtt)) co_await old->stop();
            if (_shuttingDown) break;
            _startBroker();
        } else if (_mqtt) {
            // The water unit goes with the meters' descriptions.
            co_await _mqtt->refresh();
        }
    } while (_applyAgain && !_shuttingDown);
    _applying = false;
}

awaitable<void> Server::_setUpRadio() {
    // Read at start; the owner's changes through the API reach the decoder from then on.
    std::set<std::int64_t> netIdmMeters;
    try {
        struct Read {
            std::set<std::int64_t> meters;
            std::vector<std::string> rejected;
        };
        auto read = [](db::ServerDatabase& d) {
            Read r;
            r.meters = db::Settings(d).netIdmMeters(&r.rejected);
            return r;
        };
        auto [meters, rejected] = co_await _asyncDatabase->read(std::move(read));
        netIdmMeters = std::move(meters);
        for (const std::string& item : rejected) {
            println(std::cerr, "netidm_meters: ignoring '" + item + "', not an ERT id");
        }
    } catch (const std::exception& e) {
        println(std::cerr, std::string("netidm_meters: cannot read the setting: ") + e.what());
    }

    _netIdm->set(std::move(netIdmMeters));

    auto bridge = std::make_unique<radio::LinuxUsbBridge>(
        _io.get_executor(), radio::LinuxUsbBridge::kLibraryName, kMaxSampleBlocks, _device);
    _bridge = bridge.get();
    _driver = std::make_unique<radio::Rtl2832uDriver>(std::move(bridge));
    std::string failure;
    try {
        std::optional<std::string> unsupported;
        try {
            _driver->init();
        } catch (const radio::UnsupportedTuner& e) {
            unsupported = e.what();
        }
        _status.radio.tuner = _tunerName();
        co_await _listDongles();
        if (unsupported) {
            _radioUnusable(*unsupported);
            co_return;
        }
        println(std::cout, "Tuner: " + *_status.radio.tuner + " found");
        _driver->setSampleRate();
        _driver->setFrequency();
        _driver->setAutoGain();

        _decoder = std::make_unique<DecoderWorker>(
            _io.get_executor(), [this](meter::Reading msg) { _onReading(std::move(msg)); },
            [](const std::string& error) { util::stderrLines().report("Decoder error: " + error); },
            withTestStall(liveMeterDecoderFactory(_netIdm), testDecoderStall(_environment)));
        co_await _decoder->start();

        // Subscribed before the stream starts: at full speed the first blocks, or an
        // unplugged dongle's error, can arrive before startStream's caller resumes, and
        // a lost error would leave the server running deaf.
        _driver->iqStream().subscribe({
            .onData =
                [this](radio::SampleBlockPtr block) {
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
        _alerts->radioListening();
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
        _status.radio.state = "failed";
        _status.radio.error = failure;
        // A collector hears through the other receivers: its meters can still fall silent,
        // and a missing dongle of its own is no alert.
        if (_collector) {
            _alerts->radioListening();
        } else {
            _alerts->radioDown(failure);
        }
        _stallWatch.stop();
        println(std::cerr, radioTroubleshooting(failure, _port, _device.describe()));
        // The first line names the error; the lines after it are advice for the console.
        _notifier.setRadioStatus("failed (" + failure.substr(0, failure.find('\n')) +
                                 "); serving stored data");
    }
}

std::optional<std::string> Server::_tunerName() const {
    const auto kind = _driver ? _driver->tuner() : std::nullopt;
    if (!kind) return std::nullopt;
    return std::string(radio::tunerName(*kind));
}

// A dongle whose tuner this server does not drive: nothing was programmed, and the console,
// the radio alert and the status all carry the one line that says what it is and what to do.
void Server::_radioUnusable(const std::string& line) {
    _radioFailed = true;
    _status.radio.state = "failed";
    _status.radio.error = line;
    _alerts->radioUnusable(line);
    _stallWatch.stop();
    println(std::cerr, line);
    println(std::cerr, "API is still running on port " + std::to_string(_port) +
                           " with existing database data.");
    _notifier.setRadioStatus("failed (" + line + "); serving stored data");
}

// With several dongles and none chosen (or a serial that several carry), one line names each
// with what tells them apart. The others' tuners are read through a bridge of their own that
// leaves a dongle held by another program or driver alone.
awaitable<void> Server::_listDongles() {
    if (!_bridge) co_return;
    std::vector<radio::DongleInfo> dongles = _bridge->dongles();
    const std::size_t used = _bridge->openedPosition();
    if (dongles.size() < 2 || used == 0) co_return;
    if (_device.position) co_return;
    if (_device.serial) {
        const auto& serial = dongles[used - 1].serial;
        const auto same =
            std::count_if(dongles.begin(), dongles.end(),
                          [&](const radio::DongleInfo& d) { return d.serial == serial; });
        if (same < 2) co_return;
    }
    for (radio::DongleInfo& d : dongles) {
        if (d.position == used) {
            d.tuner = _tunerName().value_or("none");
            continue;
        }
        radio::DeviceChoice choice;
        choice.position = d.position;
        radio::Rtl2832uDriver probe(std::make_unique<radio::LinuxUsbBridge>(
            _io.get_executor(), radio::LinuxUsbBridge::kLibraryName, 1, choice,
            radio::LinuxUsbBridge::KernelDriver::leave));
        try {
            const auto kind = probe.probeTuner();
            d.tuner = kind ? std::string(radio::tunerName(*kind)) : "none";
        } catch (const std::exception&) {
            d.tuner = "unknown (in use or not permitted)";
        }
        co_await probe.close();
    }
    println(std::cout, radio::dongleListLine(dongles, used));
}

void Server::_startTunnel() {
    auto endpoint = tunnel::tunnelEndpointFromEnvironment(_environment);
    if (const auto* off = std::get_if<std::string>(&endpoint)) {
        println(std::cout, *off);
        return;
    }
    auto limits = tunnel::tunnelLimitsFromEnvironment(_environment);
    if (const auto* off = std::get_if<std::string>(&limits)) {
        println(std::cout, *off);
        return;
    }
    tunnel::TunnelSupervisor::Options options;
    options.showQrCode = ::isatty(STDOUT_FILENO) == 1;
    options.limits = std::get<tunnel::FrpcLimits>(limits);
    options.qrText = [owner = _owner](const std::string& url) {
        return owner->remoteAccess == api::RemoteAccess::open ? url : api::viewerUrl(*owner, url);
    };
    // Work connections go to the API's tunnel listener, which marks them as remote.
    _tunnel = std::make_unique<tunnel::TunnelSupervisor>(
        _io.get_executor(), *_asyncDatabase, std::get<tunnel::TunnelEndpoint>(std::move(endpoint)),
        _hostId, _api->tunnelPort(), _tunnelStopping, std::move(options));
    _tunnel->launch();
}

void Server::_onReading(meter::Reading msg) {
    ++_status.readings.decoded;
    if (msg.signalDb) _signalBook.add(msg.ertId, *msg.signalDb);
    if (_collector) {
        // Stored once with the copies other receivers heard; listed once it is stored.
        _store->add(msg, {.receiver = {}, .typeKnown = true, .deduplicate = true});
        std::cout << readingLine(msg) << '\n' << std::flush;
        return;
    }
    handleReading(*_store, _recent, msg, std::cout);
    // A hidden meter is a neighbour's: stored, but not published.
    if (_mqtt && !_owner->hidden.contains(msg.ertId)) _mqtt->publish(msg);
}

const ServerStatus& Server::status() {
    if (_storageWatch) _storageWatch->lookAtDisk();
    collectStatus(_status, {_store.get(), _api.get(), _decoder.get(), _weather.get(), _tunnel.get(),
                            _mqtt.get(), _alerts.get(), _storageWatch.get(), _backups.get(),
                            _share.get(), _collector.get()});
    _status.radio.meters.clear();
    for (const auto& [ertId, name] : _household) {
        ServerStatus::MeterSignal m{ertId, name, std::nullopt, std::nullopt};
        if (const auto figures = _signalBook.figures(ertId)) {
            m.lastDb = figures->lastDb;
            m.medianDb = figures->medianDb;
        }
        _status.radio.meters.push_back(std::move(m));
    }
    return _status;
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

// The decoder is told to stop and then searches all it still holds; the readings it
// finds, and those still waiting for their transaction, are stored before the steps go on.
void Server::_addStoreLastReadingsSteps(std::vector<ShutdownStep>& steps) {
    steps.push_back({"stop the decoder worker", [this]() -> awaitable<void> {
                         if (_decoder) _decoder->stop();
                         co_return;
                     }});
    steps.push_back({"store the last readings", [this]() -> awaitable<void> {
                         if (_decoder) co_await _decoder->finished();
                         co_await _flushReadings();
                     }});
}

void Server::_addCloseDatabaseStep(std::vector<ShutdownStep>& steps) {
    steps.push_back({"close the database", [this]() -> awaitable<void> {
                         _closeDatabase();
                         co_return;
                     }});
}

// The order matters: the decoder hears "stop" first and its last readings are stored
// before the dongle is released (a wedged dongle can hang its release), the dongle goes
// before anything that serves the stored data, and the database is closed last, right
// before the exit.
std::vector<ShutdownStep> Server::_shutdownSteps() {
    std::vector<ShutdownStep> steps;
    _addStoreLastReadingsSteps(steps);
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
    steps.push_back({"stop the alerts", [this]() -> awaitable<void> {
                         if (_alerts) _alerts->stop();
                         if (_storageWatch) _storageWatch->stop();
                         co_return;
                     }});
    steps.push_back({"stop MQTT", [this]() -> awaitable<void> {
                         if (_share) _share->halt();
                         if (_mqtt) co_await _mqtt->stop();
                         // What the broker acknowledged while saying goodbye counts too.
                         if (_share) co_await _share->save();
                     }});
    steps.push_back({"stop the HTTP API", [this]() -> awaitable<void> {
                         if (_api) co_await _api->stop();
                     }});
    steps.push_back({"stop the backups", [this]() -> awaitable<void> {
                         if (_backups) _backups->stop();
                         co_return;
                     }});
    _addCloseDatabaseStep(steps);
    return steps;
}

awaitable<void> Server::shutdown(int exitCode) {
    if (_shuttingDown) co_return;
    _shuttingDown = true;
    _stallWatch.stop();
    if (_fileWatch) _fileWatch->stop();
    _notifier.stopping();
    println(std::cout, "\nShutting down...");
    co_await _exitThrough(_shutdownSteps(), exitCode);
}

awaitable<void> Server::_onStreamError(std::string error) {
    if (_shuttingDown) co_return;
    _shuttingDown = true;  // a signal now must not start the orderly shutdown beside this
    _stallWatch.stop();
    if (_fileWatch) _fileWatch->stop();
    _notifier.setRadioStatus("stream error (" + error + ")");
    _notifier.stopping();
    println(std::cerr, "IQ stream error: " + error + " — check dongle connection");
    _status.radio.state = "failed";
    _status.radio.error = error;
    std::vector<ShutdownStep> steps;
    steps.push_back({"close the dongle",
                     [this]() -> awaitable<void> {
                         if (_driver) co_await _driver->close();
                     },
                     true});
    // The decoder still holds the packets of the last moments before the failure, and
    // readings decoded before it may still wait for their transaction; exiting without them
    // would lose them silently.
    _addStoreLastReadingsSteps(steps);
    _addCloseDatabaseStep(steps);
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
    if (_fileWatch) _fileWatch->stop();
    // Work already queued (the last readings) is finished before the connections go.
    if (_asyncDatabase) _asyncDatabase->close();
}

void Server::_finish(int exitCode) {
    util::stderrLines().flushAll();
    _exitCode = exitCode;
    _io.stop();
}

}  // namespace quillaby::server
