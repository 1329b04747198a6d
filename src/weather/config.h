#pragma once
// Where the weather comes from and how long each request may take. The service URLs and the
// NOAA contact come from the environment; the limits and periods are fixed in production
// and shortened by tests.
#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

#include "util/environment.h"

namespace quillaby::weather {

using Duration = std::chrono::steady_clock::duration;

struct WeatherConfig {
    // QUILLABY_WEATHER=off: the weather is not started at all and prints nothing.
    bool enabled = true;
    std::string noaaUrl = "https://api.weather.gov";
    std::string openMeteoUrl = "https://api.open-meteo.com";
    std::string openMeteoArchiveUrl = "https://archive-api.open-meteo.com";
    // Empty: no geolocation, so weather runs only for stored addresses with coordinates.
    std::string geoipUrl = "http://ip-api.com";
    std::string contactEmail = "quillaby-server@example.com";

    Duration geoipLimit = std::chrono::seconds(8);
    Duration noaaLimit = std::chrono::seconds(10);
    Duration openMeteoLimit = std::chrono::seconds(12);
    Duration conditionsPeriod = std::chrono::seconds(1800);
    Duration dailyPeriod = std::chrono::seconds(86400);

    // The defaults above, overridden by QUILLABY_NOAA_URL, QUILLABY_OPEN_METEO_URL,
    // QUILLABY_OPEN_METEO_ARCHIVE_URL, QUILLABY_GEOIP_URL, QUILLABY_CONTACT_EMAIL and
    // QUILLABY_WEATHER.
    static WeatherConfig fromEnvironment(const util::Environment& env);
};

// The two console streams, one complete line per write so lines of overlapping fetches
// never mix.
struct Console {
    std::ostream& out;
    std::ostream& err;
};
void writeLine(std::ostream& stream, std::string_view line);

}  // namespace quillaby::weather
