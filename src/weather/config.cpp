#include "weather/config.h"

#include <utility>

#include "util/remote_text.h"

namespace quillaby::weather {
namespace {

// A base URL as configured, without the trailing slash that would double the paths' own.
void readUrl(const util::Environment& env, std::string_view name, std::string& url) {
    if (auto value = env(name)) {
        url = std::move(*value);
        while (!url.empty() && url.back() == '/') url.pop_back();
    }
}

}  // namespace

WeatherConfig WeatherConfig::fromEnvironment(const util::Environment& env) {
    WeatherConfig config;
    if (const auto weather = env("QUILLABY_WEATHER")) config.enabled = *weather != "off";
    readUrl(env, "QUILLABY_NOAA_URL", config.noaaUrl);
    readUrl(env, "QUILLABY_OPEN_METEO_URL", config.openMeteoUrl);
    readUrl(env, "QUILLABY_OPEN_METEO_ARCHIVE_URL", config.openMeteoArchiveUrl);
    readUrl(env, "QUILLABY_GEOIP_URL", config.geoipUrl);
    if (auto email = env("QUILLABY_CONTACT_EMAIL"); email && !email->empty()) {
        config.contactEmail = std::move(*email);
    }
    return config;
}

void writeLine(std::ostream& stream, std::string_view line) {
    // Every weather line may carry a service's text (a city, an error from its answer).
    std::string text = util::printable(line);
    text.push_back('\n');
    stream << text << std::flush;
}

}  // namespace quillaby::weather
