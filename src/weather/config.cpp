#include "weather/config.h"

#include <cstdlib>

namespace quillaby::weather {
namespace {

// A base URL as configured, without the trailing slash that would double the paths' own.
void readUrl(const char* name, std::string& url) {
    if (const char* value = std::getenv(name)) {
        url = value;
        while (!url.empty() && url.back() == '/') url.pop_back();
    }
}

}  // namespace

WeatherConfig WeatherConfig::fromEnvironment() {
    WeatherConfig config;
    if (const char* weather = std::getenv("QUILLABY_WEATHER")) {
        config.enabled = std::string_view(weather) != "off";
    }
    readUrl("QUILLABY_NOAA_URL", config.noaaUrl);
    readUrl("QUILLABY_OPEN_METEO_URL", config.openMeteoUrl);
    readUrl("QUILLABY_OPEN_METEO_ARCHIVE_URL", config.openMeteoArchiveUrl);
    readUrl("QUILLABY_GEOIP_URL", config.geoipUrl);
    if (const char* email = std::getenv("QUILLABY_CONTACT_EMAIL"); email && *email) {
        config.contactEmail = email;
    }
    return config;
}

void writeLine(std::ostream& stream, std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    stream << text << std::flush;
}

}  // namespace quillaby::weather
