/*
 * Asks the configured geolocation service for an approximate position and returns it as a
 * Location, or none. Every failure path ends in none: an empty URL, a status other than 200, a
 * status member other than "success", or a throw from the request, parseObject, the field readers
 * or checkCoordinates. Caught exceptions are logged to err, except an HttpError of kind stopped.
 */
#include "weather/ip_location.h"

#include <nlohmann/json.hpp>

#include "weather/json_fields.h"

namespace quillaby::weather {

awaitable<std::optional<Location>> fetchIpLocation(net::HttpClient& client,
                                                   const WeatherConfig& config, std::ostream& err) {
    // An empty URL turns geolocation off, and no request is made.
    if (config.geoipUrl.empty()) co_return std::nullopt;
    try {
        const net::HttpResponse response = co_await client.get(
            config.geoipUrl + "/json?fields=status,lat,lon,city,regionName", {}, config.geoipLimit);
        if (response.status != 200) co_return std::nullopt;
        const nlohmann::json answer = parseObject(response.body);
        const auto status = answer.find("status");
        // A 200 answer is accepted only when its status member is the string "success"; anything
        // else gives none without a message.
        if (status == answer.end() || !status->is_string() || *status != "success") {
            co_return std::nullopt;
        }
        Location location{optionalText(answer, "city"), number(answer, "lat"),
                          number(answer, "lon"), optionalText(answer, "regionName")};
        checkCoordinates(location.lat, location.lng);
        co_return location;
    } catch (const net::HttpError& e) {
        // A stopped request gives none quietly, without writing a line to err.
        if (e.kind() != net::HttpError::Kind::stopped) {
            writeLine(err, std::string("[location] IP geolocation failed: ") + e.what());
        }
    } catch (const std::exception& e) {
        writeLine(err, std::string("[location] IP geolocation failed: ") + e.what());
    }
    co_return std::nullopt;
}

}  // namespace quillaby::weather
