#pragma once
// The server's own position by IP geolocation, for a server that has no address with
// coordinates yet.
#include <optional>
#include <string>

#include "net/http_client.h"
#include "util/asio.h"
#include "weather/config.h"

namespace quillaby::weather {

struct Location {
    std::string city;  // empty when the service names none
    double lat = 0;
    double lng = 0;
    std::string state;  // the service's region name; empty when it names none
};

// Never fails: a failure to get an answer or a malformed answer writes one "[location]" line
// to `err`; a non-200 answer, a "status" other than "success", an empty service URL and a
// stopped client give no value quietly.
awaitable<std::optional<Location>> fetchIpLocation(net::HttpClient& client,
                                                   const WeatherConfig& config, std::ostream& err);

}  // namespace quillaby::weather
