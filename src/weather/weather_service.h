#pragma once
// Weather for one address at a time: current conditions from the NOAA weather API into
// `weather`, daily maximum, minimum and mean temperatures from the Open-Meteo forecast and
// archive APIs into `daily_weather`. Every operation reports its own failures on the
// console and never fails towards its caller, except for the storage error of the backfill's
// look-up of missing days.
// Thread safety: none; one event loop uses it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/async/async_database.h"
#include "net/http_client.h"
#include "util/asio.h"
#include "util/time.h"
#include "weather/config.h"

namespace quillaby::weather {

struct CurrentConditions {
    double tempF;
    std::string condition;
    std::int64_t humidity;
    double windMph;
};

// What a status page shows about the weather besides the scheduler's state.
struct WeatherHealth {
    std::optional<std::string> lastSuccessAt;  // local time text of the last stored row
    std::optional<std::string> lastError;      // the last failure reported on the console
    std::optional<std::string> lastErrorAt;
};

inline constexpr std::string_view kForecastSource = "open-meteo-forecast";
inline constexpr std::string_view kArchiveSource = "open-meteo-archive";

class WeatherService {
  public:
    WeatherService(db::AsyncDatabase& database, net::HttpClient& client, WeatherConfig config,
                   Console console);

    // True when a row was stored in `weather`.
    awaitable<bool> fetchCurrentWeather(std::int64_t addressId, double lat, double lng);
    // True when yesterday's row was written to `daily_weather`.
    awaitable<bool> fetchYesterdayTemps(std::int64_t addressId, double lat, double lng);
    // Fills the missing days of the last 365 (up to yesterday); the number of rows written.
    // A storage error of the look-up of missing days reaches the caller.
    awaitable<int> backfillDailyTemps(std::int64_t addressId, double lat, double lng);

    const WeatherHealth& health() const { return _health; }

    // The request addresses, for the operations above and for tests.
    std::string forecastUrl(double lat, double lng, std::int64_t pastDays) const;
    std::string archiveUrl(double lat, double lng, std::string_view startDay,
                           std::string_view endDay) const;

    // The first run of decimal digits ("10 to 15 mph" gives 10), else 0.
    static double parseWindSpeed(std::string_view text);
    // null gives 0; {"value": x} gives x; a number gives itself; truncated toward zero.
    static std::int64_t parseHumidity(const nlohmann::json& value);

  private:
    // Tests reach the two fetches through their fixture.
    friend class WeatherTest;

    // Current conditions, or none for a non-200 answer, no forecast address or no period.
    // Throws for failures to get an answer, a 429 or 5xx status, and malformed answers.
    awaitable<std::optional<CurrentConditions>> _fetchNoaa(double lat, double lng);
    // Rows upserted for the wanted days found in the answer at `url`.
    awaitable<int> _fetchOpenMeteo(std::int64_t addressId, std::vector<std::string> wantedDays,
                                   std::string source, std::string url);
    // Local midnight of a day text, and of today.
    static util::TimePoint _parse(std::string_view day);
    static util::TimePoint _today();

    void _reportError(std::string line);
    void _recordSuccess();

    db::AsyncDatabase& _database;
    net::HttpClient& _client;
    WeatherConfig _config;
    Console _console;
    WeatherHealth _health;
};

// The latitude and longitude forms of the requests: four fixed decimals for NOAA (it
// redirects more precise points), the shortest text that reads back as the same real for
// Open-Meteo (40.0, 40.7128).
std::string fixedFourDecimals(double value);
std::string shortestReal(double value);

}  // namespace quillaby::weather
