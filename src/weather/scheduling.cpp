/*
 * Drives weather updates on one executor. start(), or refreshAddress on a disabled scheduler,
 * spawns _startWeather. That run reads the stored places, falls back to IP geolocation and a new
 * address when there are none, fires one current fetch and one backfill per place, and then spawns
 * two fixed-rate timer loops that spawn a _tick at each expiry. Every run goes through _spawn,
 * which holds the scheduler by a shared pointer and logs exceptions that escape. The runs share
 * _state and test it for stopped after their suspensions. Storage failures are kept apart from the
 * service's health and merged in status().
 */
#include "weather/scheduling.h"

#include <exception>
#include <iostream>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "weather/ip_location.h"

namespace quillaby::weather {
namespace {

std::string quotedLabel(const std::string& label) {
    return "\"" + label + "\"";
}

// Holds the scheduler for as long as one of its runs is suspended.
awaitable<void> keepAlive(std::shared_ptr<WeatherScheduler> /*self*/, awaitable<void> run) {
    // The unused shared-pointer parameter lives in the coroutine frame until this await completes,
    // and that is what keeps the scheduler alive.
    co_await std::move(run);
}

}  // namespace

std::shared_ptr<WeatherScheduler> WeatherScheduler::create(asio::any_io_executor executor,
                                                           db::AsyncDatabase& database,
                                                           WeatherConfig config, Console console) {
    // Plain new is used because the constructor is private. Ownership by a shared_ptr is needed
    // before _spawn calls shared_from_this.
    return std::shared_ptr<WeatherScheduler>(
        new WeatherScheduler(std::move(executor), database, std::move(config), console));
}

Console WeatherScheduler::defaultConsole() {
    return Console{std::cout, std::cerr};
}

// The members are declared with _config and _client before _service, so _service gets an
// initialized client reference and a copy of the moved-in configuration.
WeatherScheduler::WeatherScheduler(asio::any_io_executor executor, db::AsyncDatabase& database,
                                   WeatherConfig config, Console console)
    : _executor(executor),
      _database(database),
      _config(std::move(config)),
      _console(console),
      _client(executor),
      _service(database, _client, _config, console),
      _conditionsTimer(executor),
      _dailyTimer(executor) {}

void WeatherScheduler::start() {
    // Only an idle scheduler with weather enabled starts. A second call, or a call after stop(),
    // returns at once because the state has left idle.
    if (_state != State::idle || !_config.enabled) return;
    _state = State::starting;
    _spawn(_startWeather());
}

void WeatherScheduler::stop() {
    if (_state == State::stopped) return;
    // The state is set before the cancellations, so runs resumed by them already see stopped and
    // return.
    _state = State::stopped;
    _conditionsTimer.cancel();
    _dailyTimer.cancel();
    _client.stop();
}

void WeatherScheduler::refreshAddress(std::int64_t addressId) {
    if (!_config.enabled) return;
    // Weather disabled by a failed geolocation restarts the whole start sequence, because the new
    // address may be the first place with coordinates. An idle or starting scheduler ignores the
    // call.
    if (_state == State::disabled) {
        _state = State::starting;
        _spawn(_startWeather());
        return;
    }
    if (_state == State::running) _spawn(_refreshAddress(addressId));
}

awaitable<std::optional<Location>> WeatherScheduler::locate() {
    // Held alive across the request, like the scheduler's own runs.
    const auto self = shared_from_this();
    co_return co_await fetchIpLocation(_client, _config, _console.err);
}

awaitable<void> WeatherScheduler::_refreshAddress(std::int64_t addressId) {
    const auto places = co_await _addresses();
    // Nothing is fetched when the read failed (already reported) or stop() ran during it. An id
    // that is not among the addresses with coordinates matches nothing.
    if (!places || _state == State::stopped) co_return;
    for (const db::AddressEntry& place : *places) {
        if (place.id != addressId) continue;
        writeLine(_console.out,
                  "[weather] Fetching conditions for " + quotedLabel(place.label) + "...");
        _spawn(_firstCurrent(place));
        _spawn(_firstBackfill(place));
    }
}

WeatherScheduler::Status WeatherScheduler::status() const {
    const WeatherHealth& health = _service.health();
    Status status{_state, health.lastSuccessAt, health.lastError, health.lastErrorAt};
    // Local time texts compare in time order: the later of the two failures is the last.
    if (_lastStorageErrorAt &&
        (!status.lastErrorAt || *_lastStorageErrorAt >= *status.lastErrorAt)) {
        // A tie goes to the storage error because the comparison is >=.
        status.lastError = _lastStorageError;
        status.lastErrorAt = _lastStorageErrorAt;
    }
    return status;
}

void WeatherScheduler::_spawn(awaitable<void> run) {
    // The completion handler captures only the error stream, not the scheduler, so it does not
    // extend the scheduler's life beyond the run itself.
    asio::co_spawn(_executor, keepAlive(shared_from_this(), std::move(run)),
                   [err = &_console.err](std::exception_ptr error) {
                       if (!error) return;
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                           writeLine(*err, std::string("[weather] Unexpected error: ") + e.what());
                       }
                   });
}

void WeatherScheduler::_storageError(const std::exception& e) {
    // After stop, storage failures are neither printed nor recorded, so they do not change
    // status().
    if (_state == State::stopped) return;
    std::string line = std::string("[weather] Storage error: ") + e.what();
    writeLine(_console.err, line);
    _lastStorageError = std::move(line);
    _lastStorageErrorAt = util::localTimeText(util::now());
}

awaitable<std::optional<std::vector<db::AddressEntry>>> WeatherScheduler::_addresses() {
    try {
        // Any exception from the read is reported and becomes nullopt. Callers can therefore tell
        // no places (an empty list) from an unreadable list (nullopt).
        co_return co_await _database.read(
            [](db::ServerDatabase& d) { return d.addressesWithCoords(); });
    } catch (const std::exception& e) {
        _storageError(e);
    }
    co_return std::nullopt;
}

awaitable<void> WeatherScheduler::_startWeather() {
    std::optional<std::vector<db::AddressEntry>> places = co_await _addresses();
    if (_state == State::stopped) co_return;
    // Geolocation is tried only when the read succeeded and found nothing. A failed read skips
    // straight to the timers.
    if (places && places->empty()) {
        writeLine(_console.out,
                  "[weather] No addresses with coordinates — trying IP geolocation...");
        const std::optional<Location> location =
            co_await fetchIpLocation(_client, _config, _console.err);
        if (_state == State::stopped) co_return;
        if (!location) {
            writeLine(_console.err, "[weather] IP geolocation failed — weather disabled.");
            // The timers are not started in this state, and refreshAddress is the only call that
            // leaves it.
            _state = State::disabled;
            co_return;
        }
        try {
            // Named before the co_await: g++ 12 destroys a capturing lambda written inside
            // a co_await expression twice.
            auto insert = [loc = *location](db::ServerDatabase& d) {
                return d.insertAddress("Server Location", "", loc.city, loc.state, "", loc.lat,
                                       loc.lng);
            };
            // The write returns the new row's id, which is used only in the console line below.
            const std::int64_t id = co_await _database.write(std::move(insert));
            writeLine(_console.out, "[weather] IP location: " + location->city + ", " +
                                        location->state + " (" + fixedFourDecimals(location->lat) +
                                        ", " + fixedFourDecimals(location->lng) +
                                        ") — saved as address #" + std::to_string(id));
            // The list is read again so that the new address comes back as an ordinary entry with
            // its stored id and label.
            places = co_await _addresses();
        } catch (const std::exception& e) {
            _storageError(e);
            // A failed insert or reread leaves no places, so no first fetches run, but the timers
            // below still start.
            places.reset();
        }
        if (_state == State::stopped) co_return;
    }
    if (places) {
        for (const db::AddressEntry& place : *places) {
            writeLine(_console.out,
                      "[weather] Fetching conditions for " + quotedLabel(place.label) + "...");
            _spawn(_firstCurrent(place));
            _spawn(_firstBackfill(place));
        }
    }
    // The first fetches above stand in for a tick at time zero; the timers start even when
    // the places could not be read, so that the next tick tries again.
    _state = State::running;
    // The second loop passes true, so its ticks fetch yesterday's temperatures instead of current
    // conditions.
    _spawn(_repeat(_conditionsTimer, _config.conditionsPeriod, false));
    _spawn(_repeat(_dailyTimer, _config.dailyPeriod, true));
}

awaitable<void> WeatherScheduler::_firstCurrent(db::AddressEntry place) {
    // fetchCurrentWeather reports its own failures and returns false. stored is true only when a
    // reading was written.
    const bool stored = co_await _service.fetchCurrentWeather(place.id, place.lat, place.lng);
    if (stored && _state != State::stopped) {
        writeLine(_console.out,
                  "[weather] Current conditions updated for " + quotedLabel(place.label));
    }
}

awaitable<void> WeatherScheduler::_firstBackfill(db::AddressEntry place) {
    // The backfill's database read of missing days can throw out of the service, so it is caught
    // here as a storage error. Its network and answer failures are absorbed inside the service.
    try {
        const int written = co_await _service.backfillDailyTemps(place.id, place.lat, place.lng);
        if (written > 0 && _state != State::stopped) {
            writeLine(_console.out, "[weather] Backfilled " + std::to_string(written) +
                                        " daily temp records for " + quotedLabel(place.label));
        }
    } catch (const std::exception& e) {
        _storageError(e);
    }
}

awaitable<void> WeatherScheduler::_repeat(asio::steady_timer& timer, Duration period, bool daily) {
    // Fixed rate from the start: a tick begins on schedule even while the previous one of the
    // same timer still runs, and a slow tick does not shift the ones after it.
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
        timer.expires_at(next);
        const auto [ec] = co_await timer.async_wait(use_tuple);
        // The wait hands back its error code instead of throwing. A cancelled wait from stop()
        // therefore ends the loop here.
        if (ec || _state == State::stopped) co_return;
        next += period;
        // Each tick runs as its own coroutine, so the loop goes straight back to waiting.
        _spawn(_tick(daily));
    }
}

awaitable<void> WeatherScheduler::_tick(bool daily) {
    // The addresses are reread on every tick, so places added since start are included even
    // without a refresh.
    const std::optional<std::vector<db::AddressEntry>> places = co_await _addresses();
    if (!places) co_return;
    for (const db::AddressEntry& place : *places) {
        // Places are fetched one after another, and a stop between two places ends the tick before
        // the next request.
        if (_state == State::stopped) co_return;
        if (daily) {
            co_await _service.fetchYesterdayTemps(place.id, place.lat, place.lng);
        } else {
            co_await _service.fetchCurrentWeather(place.id, place.lat, place.lng);
        }
    }
}

}  // namespace quillaby::weather
