#pragma once
// Keeps the weather current for the life of the process: picks the places (stored addresses
// with coordinates, or the server's own position by IP geolocation), runs a first fetch of
// current conditions and a backfill of daily temperatures for each, then refreshes current
// conditions every 30 minutes and yesterday's temperatures every 24 hours.
// A weather failure never reaches the caller: network failures are absorbed by the service,
// storage errors are reported on the console and the run goes on with the next place or tick.
// Thread safety: none; one event loop uses it.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "db/async/async_database.h"
#include "net/http_client.h"
#include "util/asio.h"
#include "weather/config.h"
#include "weather/ip_location.h"
#include "weather/weather_service.h"

namespace quillaby::weather {

class WeatherScheduler : public std::enable_shared_from_this<WeatherScheduler> {
  public:
    enum class State { idle, starting, running, disabled, stopped };

    struct Status {
        State state;
        std::optional<std::string> lastSuccessAt;
        std::optional<std::string> lastError;
        std::optional<std::string> lastErrorAt;
    };

    // Shared, because the runs it launches keep it alive until they end.
    static std::shared_ptr<WeatherScheduler> create(asio::any_io_executor executor,
                                                    db::AsyncDatabase& database,
                                                    WeatherConfig config,
                                                    Console console = defaultConsole());

    // Launches the first run and the timers without waiting for them. Once only; a disabled
    // configuration starts nothing.
    void start();
    // Cancels the timers and every request in flight; nothing more is fetched or written
    // afterwards. Again: nothing.
    void stop();

    // An address was added or its coordinates changed: fetch its weather now (current and
    // backfill) instead of at the next tick. Weather that was disabled for want of a place
    // starts. Nothing when weather is off or stopped.
    void refreshAddress(std::int64_t addressId);

    // This server's place by IP geolocation (for the owner to store as an address); none when
    // the service does not say, with its "[location]" line on standard error.
    awaitable<std::optional<Location>> locate();

    Status status() const;
    static Console defaultConsole();

  private:
    WeatherScheduler(asio::any_io_executor executor, db::AsyncDatabase& database,
                     WeatherConfig config, Console console);

    awaitable<void> _startWeather();
    awaitable<void> _refreshAddress(std::int64_t addressId);
    awaitable<std::optional<std::vector<db::AddressEntry>>> _addresses();
    awaitable<void> _firstCurrent(db::AddressEntry place);
    awaitable<void> _firstBackfill(db::AddressEntry place);
    awaitable<void> _repeat(asio::steady_timer& timer, Duration period, bool daily);
    awaitable<void> _tick(bool daily);
    void _storageError(const std::exception& e);
    void _spawn(awaitable<void> run);

    asio::any_io_executor _executor;
    db::AsyncDatabase& _database;
    WeatherConfig _config;
    Console _console;
    net::HttpClient _client;
    WeatherService _service;
    asio::steady_timer _conditionsTimer;
    asio::steady_timer _dailyTimer;
    State _state = State::idle;
    std::optional<std::string> _lastStorageError;
    std::optional<std::string> _lastStorageErrorAt;
};

}  // namespace quillaby::weather
