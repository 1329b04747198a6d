/*
 * Builds canned responses and request handlers that imitate the JSON of the geolocation, NOAA and
 * Open-Meteo services the weather code calls, for use with FakeWebServer. The ip-api helpers
 * return fixed bodies, while noaaService and openMeteoService return handlers that route on the
 * request path and compute their answers from the path and query. Open-Meteo temperatures come
 * from meanTempOf, which derives them from the date alone so tests can predict exact values; daily
 * lays them out as forecast or archive documents and nulls days from a cut-off on. Documents are
 * built with ordered_json, so keys are serialised in the order written.
 */
#include "services.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "util/time.h"

namespace quillaby::testing::weather {
namespace {

using Json = nlohmann::ordered_json;

// Parses "YYYY-MM-DD" into year, month and day; every other field, and any field sscanf cannot
// read, stays zero.
util::LocalTime dateOf(const std::string& day) {
    util::LocalTime t{};
    std::sscanf(day.c_str(), "%d-%d-%d", &t.year, &t.month, &t.day);
    return t;
}

// Today's local date at midnight, the anchor for forecast ranges and for the archive cut-off.
util::LocalTime today() {
    util::LocalTime t = util::toLocal(util::now());
    t.hour = t.minute = t.second = t.micros = 0;
    return t;
}

// Counts the digits after the first '.', so "40.12345" gives 5 and "40" gives 0; noaaService uses
// it to spot points with more than four decimals.
int decimalsOf(const std::string& number) {
    const std::size_t point = number.find('.');
    return point == std::string::npos ? 0 : static_cast<int>(number.size() - point - 1);
}

// Error document in the service's problem shape; correlationId, type and instance are fixed, and
// only status, title and detail vary.
Json problem(int status, const std::string& title, const std::string& detail) {
    return Json{{"correlationId", "1a2b3c"},
                {"title", title},
                {"type", "https://api.weather.gov/problems/InvalidPoint"},
                {"status", status},
                {"detail", detail},
                {"instance", "https://api.weather.gov/requests/1a2b3c"}};
}

// Builds a daily document for every day from first to last inclusive. Iterating over day numbers
// crosses month and year ends correctly, and each day's text is rebuilt as first plus the offset.
// A first after last yields empty arrays. latitude and longitude echo the query, and std::stod
// throws when either is absent or not numeric.
FakeResponse daily(const std::string& path, const FakeRequest& request, util::LocalTime first,
                   util::LocalTime last, int nullFrom) {
    Json times = Json::array(), max = Json::array(), min = Json::array(), mean = Json::array();
    for (std::int64_t d = util::dayNumber(first); d <= util::dayNumber(last); ++d) {
        const std::string day = util::dayText(util::addDays(first, d - util::dayNumber(first)));
        times.push_back(day);
        // Days at or past nullFrom get nulls. The forecast passes INT32_MAX, so nothing is nulled;
        // the archive passes today's number minus the lag, so with a lag of 5 and today numbered
        // N, day N-6 has values and N-5 onward are null.
        if (d >= nullFrom) {
            max.push_back(nullptr);
            min.push_back(nullptr);
            mean.push_back(nullptr);
        } else {
            // max and min sit exactly 10 degrees above and below the mean.
            const double m = meanTempOf(day);
            max.push_back(m + 10);
            min.push_back(m - 10);
            mean.push_back(m);
        }
    }
    (void)path;
    Json answer{{"latitude", std::stod(request.param("latitude"))},
                {"longitude", std::stod(request.param("longitude"))},
                {"generationtime_ms", 0.123},
                {"utc_offset_seconds", 0},
                {"timezone", "GMT"},
                {"timezone_abbreviation", "GMT"},
                {"elevation", 180.0},
                {"daily_units",
                 {{"time", "iso8601"},
                  {"temperature_2m_max", "°F"},
                  {"temperature_2m_min", "°F"},
                  {"temperature_2m_mean", "°F"}}},
                {"daily",
                 {{"time", times},
                  {"temperature_2m_max", max},
                  {"temperature_2m_min", min},
                  {"temperature_2m_mean", mean}}}};
    return json(200, answer.dump());
}

}  // namespace

// Only status and body are set; the default Content-Type of application/json and hang false are
// kept.
FakeResponse json(unsigned status, std::string body) {
    FakeResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

FakeResponse ipApiSuccess(const std::string& city, const std::string& region, double lat,
                          double lon) {
    return json(200, Json{{"status", "success"},
                          {"regionName", region},
                          {"city", city},
                          {"lat", lat},
                          {"lon", lon}}
                         .dump());
}

FakeResponse ipApiFailure() {
    return json(200, R"({"status":"fail","message":"private range"})");
}

// Returns one forecast period as JSON text for noaaService to embed. Temperature and shortForecast
// vary; the rest is fixed. Humidity and wind are spliced in as parsed JSON only when non-empty, so
// a test can omit them or give them any shape; text that is not valid JSON makes parse throw.
std::string noaaPeriod(double temperature, const std::string& shortForecast,
                       const std::string& humidityJson, const std::string& windJson) {
    Json period{{"number", 1},
                {"name", "This Afternoon"},
                {"startTime", "2024-05-01T13:00:00-05:00"},
                {"endTime", "2024-05-01T18:00:00-05:00"},
                {"isDaytime", true},
                {"temperature", temperature},
                {"temperatureUnit", "F"},
                {"temperatureTrend", nullptr},
                {"probabilityOfPrecipitation", {{"unitCode", "wmoUnit:percent"}, {"value", 20}}}};
    if (!humidityJson.empty()) period["relativeHumidity"] = Json::parse(humidityJson);
    if (!windJson.empty()) period["windSpeed"] = Json::parse(windJson);
    // Assigned after the optional fields so, with insertion order kept, they sit between the fixed
    // fields and these.
    period["windDirection"] = "SW";
    period["shortForecast"] = shortForecast;
    period["detailedForecast"] = "A chance of showers. Partly sunny.";
    return period.dump();
}

Handler noaaService(std::string selfBase, std::string period) {
    return [selfBase, period](const FakeRequest& request) -> FakeResponse {
        if (request.path.starts_with("/points/")) {
            // 8 is the length of "/points/", leaving "LAT,LNG".
            const std::string point = request.path.substr(8);
            const std::size_t comma = point.find(',');
            const std::string lat = point.substr(0, comma);
            // With no comma, find gives npos, npos + 1 wraps to 0, and lng becomes the whole
            // point, the same text as lat.
            const std::string lng = point.substr(comma + 1);
            // Truncating lat to 7 characters and lng to 8 maps 40.123456,-88.1234567 to
            // /points/40.1234,-88.1234, four decimals for a two-digit positive latitude and a
            // two-digit negative longitude.
            if (decimalsOf(lat) > 4 || decimalsOf(lng) > 4) {
                FakeResponse moved = json(301, problem(301, "Adjusting Precision",
                                                       "The precision of latitude/longitude "
                                                       "points is limited to 4 decimal digits")
                                                   .dump());
                moved.headers.emplace_back("Location",
                                           "/points/" + lat.substr(0, 7) + "," + lng.substr(0, 8));
                return moved;
            }
            // A negative latitude gets the 404 the service gives outside its coverage.
            if (std::stod(lat) < 0) {
                return json(404, problem(404, "Data Unavailable For Requested Point",
                                         "Unable to provide data for requested point " + point)
                                     .dump());
            }
            // The forecast URLs point back at this server through selfBase, so a client following
            // them stays here; the grid values match the one forecast path answered below.
            const Json answer{
                {"@context", Json::array()},
                {"id", selfBase + request.path},
                {"type", "Feature"},
                {"properties",
                 {{"gridId", "ILX"},
                  {"gridX", 51},
                  {"gridY", 63},
                  {"forecast", selfBase + "/gridpoints/ILX/51,63/forecast"},
                  {"forecastHourly", selfBase + "/gridpoints/ILX/51,63/forecast/hourly"}}}};
            return json(200, answer.dump());
        }
        if (request.path == "/gridpoints/ILX/51,63/forecast") {
            // period is pasted in as raw text, so it must already be serialised JSON such as
            // noaaPeriod returns.
            return json(200, R"({"type":"Feature","properties":{"units":"us","periods":[)" +
                                 period + "]}}");
        }
        return json(404, problem(404, "Not Found", "no such path").dump());
    };
}

// 40 plus the day number mod 30, so a non-negative day number gives a mean from 40 to 69, and
// consecutive days differ by one degree until the cycle wraps.
double meanTempOf(const std::string& day) {
    return 40.0 + static_cast<double>(util::dayNumber(dateOf(day)) % 30);
}

// today is read on each request, not when the handler is built.
Handler openMeteoService(int archiveLagDays) {
    return [archiveLagDays](const FakeRequest& request) -> FakeResponse {
        const util::LocalTime now = today();
        if (request.path == "/v1/forecast") {
            // The range runs from past_days before today to forecast_days - 1 after it: past_days
            // 3 and forecast_days 1 give four days ending today. std::stoi throws when either
            // parameter is missing.
            const int past = std::stoi(request.param("past_days"));
            const int ahead = std::stoi(request.param("forecast_days"));
            return daily(request.path, request, util::addDays(now, -past),
                         util::addDays(now, ahead - 1), INT32_MAX);
        }
        // The archive range comes straight from start_date and end_date.
        if (request.path == "/v1/archive") {
            return daily(request.path, request, dateOf(request.param("start_date")),
                         dateOf(request.param("end_date")),
                         static_cast<int>(util::dayNumber(now)) - archiveLagDays);
        }
        return json(404, R"({"error":true,"reason":"Not Found"})");
    };
}

}  // namespace quillaby::testing::weather
