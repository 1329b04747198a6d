// The HTTP(S) client, geolocation, the weather service and the scheduler against local
// stand-ins of the public services (HTTPS with a CA made for the test).
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "db/async/async_database.h"
#include "db_test_support.h"
#include "net/http_client.h"
#include "services.h"
#include "weather/ip_location.h"
#include "weather/scheduling.h"
#include "weather/weather_service.h"

namespace quillaby::weather {
namespace {

using namespace std::chrono_literals;
using namespace quillaby::testing::weather;
using db::testing::at;
using db::testing::FixedClock;
using db::testing::scalarInt;
using db::testing::scalarText;
using db::testing::ScopedTimeZone;
using net::HttpClient;
using net::HttpError;
using net::HttpResponse;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Kind = HttpError::Kind;

// Drives one coroutine to its end on the test's context. The completion handler keeps either the
// exception or the value, restart() lets a context that has already run dry run again, and run()
// returns once no work is left. A stored exception is rethrown here, so callers can catch
// HttpError or use EXPECT_THROW.
template <typename T>
T run(asio::io_context& io, awaitable<T> op) {
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result = std::move(value);
    });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

// A response flagged to hang; tests pair it with a time limit or with stop() and expect the client
// to end the exchange itself.
FakeResponse hang(const FakeRequest&) {
    FakeResponse r;
    r.hang = true;
    return r;
}

// Splits captured output into lines without their newlines; a last line without a newline still
// counts, and an empty stream gives none.
std::vector<std::string> lines(const std::ostringstream& stream) {
    std::vector<std::string> out;
    std::istringstream in(stream.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

// A friend of WeatherService, so it lives outside the anonymous namespace.
class WeatherTest : public ::testing::Test {
  protected:
    // Each test gets a fresh database, a test CA whose certificate file is named in SSL_CERT_FILE
    // so the client trusts the fake HTTPS servers, and a config that sends every service to a
    // local server with a one-second limit.
    WeatherTest() : clock(at(2024, 6, 15, 10)), store(dir.file("w.db")) {
        store.open();
        std::ofstream(dir.file("ca.pem")) << ca.certificatePem();
        ::setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1);
        // noaa is built with hang and gets its real handler here, because that handler needs the
        // server's own base URL, which exists only after construction.
        noaa.setHandler(noaaService(noaa.baseUrl(), defaultPeriod()));
        config.noaaUrl = noaa.baseUrl();
        config.openMeteoUrl = meteo.baseUrl();
        config.openMeteoArchiveUrl = meteo.baseUrl();
        config.geoipUrl = geo.baseUrl();
        config.contactEmail = "ops@example.net";
        // This one-second limit is what the hang test reads back as "timed out after 1 s".
        config.geoipLimit = config.noaaLimit = config.openMeteoLimit = 1s;
    }

    // One forecast period: 71 F, humidity as a unit object holding 64.9, and wind as a range. The
    // row stored from it holds 64 and 10.0, so humidity is cut to an integer and the wind takes
    // the first number.
    static std::string defaultPeriod() {
        return noaaPeriod(71, "Partly Sunny", R"({"unitCode":"wmoUnit:percent","value":64.9})",
                          R"("10 to 15 mph")");
    }
    // Created on first call, so each test body can adjust config and servers first; service()
    // builds the client too, since the service is constructed with it.
    HttpClient& client() {
        if (!_client) _client = std::make_unique<HttpClient>(io.get_executor());
        return *_client;
    }
    WeatherService& service() {
        if (!_service) _service = std::make_unique<WeatherService>(adb, client(), config, console);
        return *_service;
    }
    // Counts all rows of the named table.
    std::int64_t rows(const std::string& table) {
        return scalarInt(store.connection(), "SELECT count(*) FROM " + table);
    }
    // Keeps only the Open-Meteo requests to one path, so forecast and archive calls can be counted
    // apart.
    std::vector<FakeRequest> meteoRequests(const std::string& path) {
        std::vector<FakeRequest> found;
        for (auto& r : meteo.requests()) {
            if (r.path == path) found.push_back(r);
        }
        return found;
    }
    // Stores every day of the backfill's year except the given ones (days before today).
    void storeYearExcept(std::int64_t addressId, std::vector<int> missingDaysBack) {
        // today is 15 June 2024, the fixture's clock date: day 1 back is 14 June and day 365 back
        // is 16 June 2023.
        const util::LocalTime today{2024, 6, 15, 0, 0, 0, 0};
        for (int back = 1; back <= 365; ++back) {
            if (std::find(missingDaysBack.begin(), missingDaysBack.end(), back) !=
                missingDaysBack.end())
                continue;
            store.upsertDailyWeather(addressId, util::dayText(util::addDays(today, -back)), 50, 60,
                                     40, "open-meteo-archive");
        }
    }
    // The date n days before 15 June 2024, so daysBack(93) is 14 March 2024.
    static std::string daysBack(int n) {
        return util::dayText(util::addDays({2024, 6, 15, 0, 0, 0, 0}, -n));
    }

    // Declaration order sets construction: dir before store, which opens a file in it; store
    // before adb, which uses its path; and ca before identity and the servers that present it.
    quillaby::testing::TempDir dir;
    FixedClock clock;
    db::ServerDatabase store;
    db::AsyncDatabase adb{store.path()};
    TestCa ca{"Quillaby Test CA"};
    TlsIdentity identity = ca.issue({"IP:127.0.0.1", "DNS:localhost"});
    FakeWebServer noaa{hang, identity};
    FakeWebServer meteo{openMeteoService(), identity};
    // geo answers with a successful location unless a test sets another handler.
    FakeWebServer geo{[](const FakeRequest&) {
        return ipApiSuccess("Springfield", "Illinois", 39.78172, -89.65012);
    }};
    // _client and _service are declared after io, so they are destroyed before it, and the
    // service, declared last, goes before the client it was built with.
    asio::io_context io;
    std::ostringstream out;
    std::ostringstream err;
    // Console writes progress messages to out and errors to err, which the tests read back line by
    // line.
    Console console{out, err};
    WeatherConfig config;

  private:
    std::unique_ptr<HttpClient> _client;
    std::unique_ptr<WeatherService> _service;

  protected:
    // Lets tests call the service's private _fetchOpenMeteo through the friendship, with the
    // wanted days, source label and URL given directly; the result is the number of days stored.
    awaitable<int> fetchOpenMeteo(std::int64_t addressId, std::vector<std::string> wantedDays,
                                  std::string source, std::string url) {
        return service()._fetchOpenMeteo(addressId, std::move(wantedDays), std::move(source),
                                         std::move(url));
    }
};

namespace {

// --- the HTTP(S) client ---

TEST_F(WeatherTest, HttpsGetSendsHeadersHostAndServerName) {
    FakeWebServer server([](const FakeRequest&) { return json(200, R"({"ok":true})"); }, identity);
    // The escaped comma in the query must reach the server as written, not decoded.
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/a/b?x=1%2C2";
    const HttpResponse response =
        run(io, client().get(url, {{"User-Agent", "ua"}, {"Accept", "text/x"}}, 5s));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, R"({"ok":true})");
    ASSERT_EQ(server.requests().size(), 1u);
    const FakeRequest seen = server.requests()[0];
    EXPECT_EQ(seen.target, "/a/b?x=1%2C2");
    // serverName is the name the client sent in the TLS handshake. Here it is the host from the
    // URL, while the NOAA test shows that no name is sent for an IP address.
    EXPECT_EQ(seen.serverName, "localhost");
    // The Host header carries the port because the URL names one.
    EXPECT_EQ(seen.headers.at("host"), "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(seen.headers.at("user-agent"), "ua");
    EXPECT_EQ(seen.headers.at("accept"), "text/x");
}

// Each failure has its own server: a certificate from a CA the client does not trust, a trusted
// certificate for another name, a server that never answers, a body one byte over the 1048576-byte
// cap, a port with no listener, a name under the reserved .invalid domain, and a scheme other than
// http or https.
TEST_F(WeatherTest, HttpFailuresHaveAKindAndAText) {
    TestCa stranger("Stranger CA");
    const auto ok = [](const FakeRequest&) { return json(200, "{}"); };
    FakeWebServer untrusted(ok, stranger.issue({"IP:127.0.0.1"}));
    FakeWebServer wrongHost(ok, ca.issue({"DNS:wrong.example"}));
    FakeWebServer hanging(hang, identity);
    FakeWebServer huge(
        [](const FakeRequest&) { return json(200, std::string(1024 * 1024 + 1, 'x')); });
    const std::string closed = "http://127.0.0.1:" + std::to_string(quillaby::testing::freePort());
    struct Case {
        std::string name;
        std::string url;
        Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {"untrusted certificate", untrusted.baseUrl() + "/", Kind::tls,
         "certificate rejected: unable to get local issuer certificate"},
        {"wrong host name", wrongHost.baseUrl() + "/", Kind::tls,
         "certificate rejected: IP address mismatch"},
        {"time-out", hanging.baseUrl() + "/", Kind::timeout, "timed out after 300 ms"},
        {"over the size cap", huge.baseUrl() + "/", Kind::size, "larger than 1048576 bytes"},
        {"refused", closed + "/", Kind::connect, "cannot connect to " + closed},
        {"unknown host", "http://nonexistent.invalid/", Kind::dns,
         "cannot resolve host 'nonexistent.invalid'"},
        {"not a URL", "ftp://127.0.0.1/", Kind::url, "not an http:// or https:// URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // 300 ms keeps the time-out case short, and its message states that limit.
            run(io, client().get(c.url, {}, 300ms));
            ADD_FAILURE() << "no error";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_THAT(e.what(), HasSubstr(c.text));
        }
    }
    // The server's own statuses are answers, not failures.
    FakeWebServer busy([](const FakeRequest&) { return json(429, "{}"); });
    EXPECT_EQ(run(io, client().get(busy.baseUrl() + "/", {}, 1s)).status, 429u);
}

// The 60 s limit means only stop() can end the exchange within the test. The loop runs the context
// in small steps until the server has the request, so the stop meets the exchange in flight.
TEST_F(WeatherTest, StopEndsAnExchangeInFlightAndRefusesNewOnes) {
    FakeWebServer hanging(hang);
    std::exception_ptr error;
    asio::co_spawn(io, client().get(hanging.baseUrl() + "/", {}, 60s),
                   [&](std::exception_ptr e, HttpResponse) { error = e; });
    while (hanging.requests().empty()) io.run_one_for(20ms);
    client().stop();
    io.run();  // returns only once nothing is left: no socket, no deadline
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), Kind::stopped);
    }
    // Once stopped, the client refuses new requests without connecting, as the unchanged count of
    // one request shows.
    EXPECT_THROW(run(io, client().get(hanging.baseUrl() + "/", {}, 1s)), HttpError);
    EXPECT_EQ(hanging.requests().size(), 1u);
}

// --- IP geolocation ---

TEST_F(WeatherTest, GeolocationAnswers) {
    struct Case {
        std::string name;
        FakeResponse answer;
        std::optional<Location> expected;
        std::string errLine;
    };
    // A failed status or an HTTP error gives no location and writes no line. A malformed or
    // implausible answer also gives no location but writes one line to err. Integer coordinates
    // read as doubles, and a missing or null city or region becomes empty text.
    const Case cases[] = {
        {"success", ipApiSuccess("Springfield", "Illinois", 39.78172, -89.65012),
         Location{"Springfield", 39.78172, -89.65012, "Illinois"}, ""},
        {"no city, integer lat", json(200, R"({"status":"success","lat":40,"lon":-105.25})"),
         Location{"", 40.0, -105.25, ""}, ""},
        {"null region",
         json(200, R"({"status":"success","lat":1,"lon":2,"city":"X","regionName":null})"),
         Location{"X", 1, 2, ""}, ""},
        {"status fail", ipApiFailure(), std::nullopt, ""},
        {"another status", json(503, "{}"), std::nullopt, ""},
        {"malformed", json(200, "{\"status\":"), std::nullopt,
         "[location] IP geolocation failed: the answer is not valid JSON"},
        {"lat missing", json(200, R"({"status":"success","lon":2})"), std::nullopt,
         "[location] IP geolocation failed: \"lat\" is missing"},
        {"city not a text", json(200, R"({"status":"success","lat":1,"lon":2,"city":5})"),
         std::nullopt, "[location] IP geolocation failed: \"city\" is not a text"},
        {"latitude out of range", json(200, R"({"status":"success","lat":1e308,"lon":2})"),
         std::nullopt, "[location] IP geolocation failed: implausible coordinates (1e+308, 2)"},
        {"longitude out of range", json(200, R"({"status":"success","lat":-90,"lon":-180.5})"),
         std::nullopt, "[location] IP geolocation failed: implausible coordinates (-90, -180.5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // err is cleared every round so each case is judged on its own output. In the last case
        // the latitude is exactly -90, so the refusal can only come from the longitude of -180.5.
        err.str("");
        geo.setHandler([answer = c.answer](const FakeRequest&) { return answer; });
        const auto location = run(io, fetchIpLocation(client(), config, err));
        ASSERT_EQ(location.has_value(), c.expected.has_value());
        if (location) {
            EXPECT_EQ(location->city, c.expected->city);
            EXPECT_EQ(location->state, c.expected->state);
            EXPECT_DOUBLE_EQ(location->lat, c.expected->lat);
            EXPECT_DOUBLE_EQ(location->lng, c.expected->lng);
        }
        EXPECT_EQ(err.str(), c.errLine.empty() ? "" : c.errLine + "\n");
    }
    // Every request asks for just the five fields the parser reads.
    EXPECT_EQ(geo.requests().back().target, "/json?fields=status,lat,lon,city,regionName");
}

// --- NOAA ---

TEST_F(WeatherTest, CurrentConditionsTakeTwoRequestsAndStoreOneRow) {
    // The points path rounds to four decimals, 39.74561 to 39.7456 and -97.08923 to -97.0892, and
    // the second request follows the forecast URL from the points answer.
    EXPECT_TRUE(run(io, service().fetchCurrentWeather(3, 39.74561, -97.08923)));
    const auto requests = noaa.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/points/39.7456,-97.0892");
    EXPECT_EQ(requests[1].target, "/gridpoints/ILX/51,63/forecast");
    for (const auto& r : requests) {
        // Both requests carry the User-Agent built from the contact address in config, and both
        // ask for GeoJSON.
        EXPECT_EQ(r.headers.at("user-agent"), "(Quillaby server, ops@example.net)");
        EXPECT_EQ(r.headers.at("accept"), "application/geo+json");
        EXPECT_EQ(r.serverName, "");  // an address, not a name
    }
    // 71 F from the period is stored as 71.0, humidity 64.9 as 64, and wind "10 to 15 mph" as
    // 10.0.
    EXPECT_EQ(scalarText(store.connection(),
                         "SELECT address_id || '|' || temp_f || '|' || condition || '|' || "
                         "humidity || '|' || wind_mph FROM weather"),
              "3|71.0|Partly Sunny|64|10.0");
    EXPECT_EQ(err.str(), "");
}

TEST_F(WeatherTest, HumidityAndWindForms) {
    const std::pair<const char*, std::int64_t> humidity[] = {
        {R"({"unitCode":"wmoUnit:percent","value":64.9})", 64},
        {R"({"value":null})", 0},
        {"{}", 0},
        {"55", 55},
        {"-3.7", -3},
        {"null", 0}};
    for (const auto& [text, expected] : humidity) {
        // Humidity comes as an object with a value, a bare number or null. A missing or null value
        // reads 0 and a fraction is cut toward zero, so -3.7 gives -3; a number written as text
        // throws.
        EXPECT_EQ(WeatherService::parseHumidity(nlohmann::json::parse(text)), expected) << text;
    }
    EXPECT_ANY_THROW(WeatherService::parseHumidity(nlohmann::json::parse(R"("64")")));
    EXPECT_ANY_THROW(WeatherService::parseHumidity(nlohmann::json::parse(R"({"value":"64"})")));

    const std::pair<const char*, double> wind[] = {
        {"10 to 15 mph", 10}, {"5 mph", 5}, {"7.5 mph", 7},
        {"calm", 0},          {"", 0},      {"gusts 045", 45}};
    // The wind is the first number in the text without its fraction: "7.5 mph" gives 7 and "gusts
    // 045" gives 45, and text with no number gives 0.
    for (const auto& [text, expected] : wind) {
        EXPECT_EQ(WeatherService::parseWindSpeed(text), expected) << text;
    }
}

// Each case replaces one answer (the points document, the forecast document or the forecast's
// status) and keeps the rest real. Answers meaning no data for the point, such as a 404 or an
// empty list of periods, stay quiet, while broken or implausible answers write exactly one line.
// No case stores a row or calls Open-Meteo.
TEST_F(WeatherTest, CurrentConditionsThatStoreNothing) {
    struct Case {
        std::string name;
        double lat;
        std::string pointsJson;    // replaces the points document when given
        std::string forecastJson;  // replaces the forecast document when given
        unsigned forecastStatus;
        std::string errText;  // empty: quietly
    };
    const Case cases[] = {
        {"a point outside the US (404)", -33.8688, "", "", 200, ""},
        {"forecast null", 39.7, R"({"properties":{"forecast":null}})", "", 200, ""},
        {"forecast absent", 39.7, R"({"properties":{}})", "", 200, ""},
        {"empty periods", 39.7, "", R"({"properties":{"periods":[]}})", 200, ""},
        {"forecast not found", 39.7, "", "", 404, ""},
        {"properties absent", 39.7, R"({"type":"Feature"})", "", 200, "\"properties\" is missing"},
        {"periods absent", 39.7, "", R"({"properties":{}})", 200, "\"periods\" is missing"},
        {"malformed JSON", 39.7, "", R"({"properties":{"periods":[)", 200,
         "the answer is not valid JSON"},
        {"temperature null", 39.7, "",
         R"({"properties":{"periods":[{"temperature":null,"shortForecast":"Fog"}]}})", 200,
         "\"temperature\" is not a number"},
        {"server error", 39.7, "", "", 503, "HTTP 503 Service Unavailable from https://127.0.0.1:"},
        {"temperature implausibly high", 39.7, "",
         R"({"properties":{"periods":[{"temperature":1e308}]}})", 200,
         "implausible temperature 1e+308 F"},
        {"temperature implausibly low", 39.7, "",
         R"({"properties":{"periods":[{"temperature":-140}]}})", 200,
         "implausible temperature -140 F"},
        // Same address, another port: another service, which must not get our contact.
        {"forecast on another host", 39.7,
         R"({"properties":{"forecast":")" + meteo.baseUrl() + R"(/gridpoints/X/1,1/forecast"}})",
         "", 200, "\"forecast\" leads to another host (127.0.0.1:"},
        {"forecast over plain http", 39.7,
         R"({"properties":{"forecast":"http://127.0.0.1:)" + noaa.baseUrl().substr(18) +
             R"(/gridpoints/X/1,1/forecast"}})",
         "", 200, "\"forecast\" leads to another host"},
    };
    const Handler real = noaaService(noaa.baseUrl(), defaultPeriod());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        err.str("");
        noaa.setHandler([&c, real](const FakeRequest& r) {
            // The two requests are told apart by path: the forecast one ends in /forecast, and
            // anything else is the points request.
            const bool forecast = r.path.ends_with("/forecast");
            if (!forecast && !c.pointsJson.empty()) return json(200, c.pointsJson);
            if (forecast && c.forecastStatus != 200) return json(c.forecastStatus, "{}");
            if (forecast && !c.forecastJson.empty()) return json(200, c.forecastJson);
            return real(r);
        });
        EXPECT_FALSE(run(io, service().fetchCurrentWeather(1, c.lat, -70.0)));
        EXPECT_TRUE(meteo.requests().empty());
        if (c.errText.empty()) {
            EXPECT_EQ(err.str(), "");
        } else {
            EXPECT_THAT(err.str(), ::testing::StartsWith("[weather] Current fetch error: "));
            EXPECT_THAT(err.str(), HasSubstr(c.errText));
            // One failure gives one line, not one line per layer it passes through.
            EXPECT_EQ(lines(err).size(), 1u);
        }
    }
    EXPECT_EQ(rows("weather"), 0);
}

// With the 1 s limit a hang fails within about a second, and the message names the URL. 2 << 20 is
// 2097152 bytes, twice the 1048576-byte cap.
TEST_F(WeatherTest, CurrentConditionsSurviveAHangAndAnOversizedAnswer) {
    noaa.setHandler(hang);
    EXPECT_FALSE(run(io, service().fetchCurrentWeather(1, 39.7, -89.6)));
    EXPECT_THAT(err.str(), HasSubstr("[weather] Current fetch error: GET https://127.0.0.1:"));
    EXPECT_THAT(err.str(), HasSubstr("timed out after 1 s"));
    err.str("");
    noaa.setHandler([](const FakeRequest&) { return json(200, std::string(2 << 20, ' ')); });
    EXPECT_FALSE(run(io, service().fetchCurrentWeather(1, 39.7, -89.6)));
    EXPECT_THAT(err.str(), HasSubstr("is larger than 1048576 bytes"));
    // An absent wind speed reads as 0 mph, an absent humidity as 0.
    noaa.setHandler(noaaService(noaa.baseUrl(), noaaPeriod(50.5, "Fog", "", "")));
    EXPECT_TRUE(run(io, service().fetchCurrentWeather(1, 39.7, -89.6)));
    EXPECT_EQ(scalarText(store.connection(),
                         "SELECT temp_f || '|' || condition || '|' || humidity || '|' || wind_mph "
                         "FROM weather"),
              "50.5|Fog|0|0.0");
}

// --- Open-Meteo ---

TEST_F(WeatherTest, OpenMeteoStoresWantedDaysWithWhatTheyHave) {
    // Four days come back. 10 June is not wanted, 13 June has only nulls and is skipped, and the
    // mean list stops after two entries, so 12 June is stored with a null average; that makes 2
    // rows.
    meteo.setHandler([](const FakeRequest&) {
        return json(200, R"({"latitude":40.0,"daily":{
            "time":["2024-06-10","2024-06-11","2024-06-12","2024-06-13"],
            "temperature_2m_max":[90.1,80.5,70.0,null],
            "temperature_2m_min":[60.2,55.5,50.0,null],
            "temperature_2m_mean":[75.0,66.6]}})");
    });
    const std::string url = service().forecastUrl(40.0, -105.25, 5);
    EXPECT_EQ(run(io, fetchOpenMeteo(4, {"2024-06-11", "2024-06-12", "2024-06-13"},
                                     "open-meteo-forecast", url)),
              2);
    EXPECT_EQ(scalarText(store.connection(),
                         "SELECT group_concat(day || '|' || ifnull(avg_temp_f, 'null') || '|' || "
                         "max_temp_f || '|' || min_temp_f || '|' || source, ';') FROM "
                         "(SELECT * FROM daily_weather ORDER BY day)"),
              "2024-06-11|66.6|80.5|55.5|open-meteo-forecast;"
              "2024-06-12|null|70.0|50.0|open-meteo-forecast");
    // The daily fields are joined by a comma written as %2C, temperatures are asked for in
    // Fahrenheit and days in the place's time zone, and forecastUrl's 5 becomes past_days=5 with
    // one forecast day.
    EXPECT_EQ(meteo.requests()[0].target,
              "/v1/forecast?latitude=40.0&longitude=-105.25&daily=temperature_2m_max%2C"
              "temperature_2m_min%2Ctemperature_2m_mean&temperature_unit=fahrenheit&timezone=auto&"
              "past_days=5&forecast_days=1");
    EXPECT_EQ(err.str(), "");
}

// A 429 is written once, naming the URL without its query, and the request is not repeated. A time
// entry that is not text is an error, while a null daily block means no data and stays quiet.
// Nothing is stored in any round.
TEST_F(WeatherTest, OpenMeteoBusyIsReportedOnceAndNotRetried) {
    meteo.setHandler([](const FakeRequest&) {
        return json(429, R"({"error":true,"reason":"Daily API request limit exceeded."})");
    });
    EXPECT_FALSE(run(io, service().fetchYesterdayTemps(1, 40.7128, -74.006)));
    EXPECT_EQ(meteo.requests().size(), 1u);
    ASSERT_EQ(lines(err).size(), 1u);
    EXPECT_THAT(lines(err)[0],
                ::testing::StartsWith("[weather] Open-Meteo error: HTTP 429 Too Many Requests from "
                                      "https://127.0.0.1:"));
    EXPECT_THAT(lines(err)[0], ::testing::EndsWith("/v1/forecast"));
    err.str("");
    meteo.setHandler([](const FakeRequest&) { return json(200, R"({"daily":{"time":[1]}})"); });
    EXPECT_FALSE(run(io, service().fetchYesterdayTemps(1, 40.7128, -74.006)));
    EXPECT_EQ(err.str(), "[weather] Open-Meteo error: an element of \"time\" is not a text\n");
    err.str("");
    meteo.setHandler([](const FakeRequest&) { return json(200, R"({"daily":null})"); });
    EXPECT_FALSE(run(io, service().fetchYesterdayTemps(1, 40.7128, -74.006)));
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(rows("daily_weather"), 0);
}

TEST_F(WeatherTest, OpenMeteoRefusesImplausibleTemperatures) {
    meteo.setHandler([](const FakeRequest&) {
        return json(200, R"({"daily":{"time":["2024-06-13","2024-06-14"],
            "temperature_2m_max":[80.5,1e308],"temperature_2m_min":[55.5,50],
            "temperature_2m_mean":[66.6,60]}})");
    });
    // The implausible maximum for 14 June ends the fetch with an error, and the call reports 0
    // stored days, though 13 June, read first, is already in the table.
    EXPECT_EQ(run(io, fetchOpenMeteo(4, {"2024-06-13", "2024-06-14"}, "open-meteo-forecast",
                                     service().forecastUrl(40.0, -105.25, 2))),
              0);
    EXPECT_EQ(err.str(),
              "[weather] Open-Meteo error: implausible temperature for 2024-06-14 1e+308 F\n");
    EXPECT_EQ(scalarText(store.connection(), "SELECT group_concat(day) FROM daily_weather"),
              "2024-06-13");  // the day before it stays, as after any error
}

// Yesterday is asked of the forecast endpoint with past_days=1; with the clock at 15 June, it is
// stored as 14 June under the forecast source.
TEST_F(WeatherTest, YesterdayComesFromTheForecastWithOnePastDay) {
    EXPECT_TRUE(run(io, service().fetchYesterdayTemps(2, 40.7128, -74.006)));
    ASSERT_EQ(meteoRequests("/v1/forecast").size(), 1u);
    EXPECT_EQ(meteoRequests("/v1/forecast")[0].param("past_days"), "1");
    EXPECT_EQ(scalarText(store.connection(), "SELECT day || '|' || source FROM daily_weather"),
              "2024-06-14|open-meteo-forecast");
}

// --- backfill ---

TEST_F(WeatherTest, BackfillAsksOnlyForWhatIsMissing) {
    // The year is the 365 days before today. Missing days up to 92 back go in one forecast request
    // whose past_days reaches the oldest of them. Older missing days go in one archive request
    // that runs from the oldest to the newest of those. The return value is the number of days
    // filled.
    struct Case {
        std::string name;
        std::vector<int> missing;  // days before today
        std::string pastDays;      // empty: no forecast request
        std::string archiveStart;  // empty: no archive request
        std::string archiveEnd;
    };
    const Case cases[] = {
        {"nothing missing", {}, "", "", ""},
        {"only old days", {200, 300}, "", daysBack(300), daysBack(200)},
        {"recent and old", {5, 100}, "5", daysBack(100), daysBack(100)},
        {"yesterday only", {1}, "1", "", ""},
        {"the cutoff day is recent, the day before old",
         {92, 93},
         "92",
         daysBack(93),
         daysBack(93)},
    };
    // Each case starts on a new address, so rows stored by earlier cases never count.
    std::int64_t address = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++address;
        storeYearExcept(address, c.missing);
        meteo.clearRequests();
        EXPECT_EQ(run(io, service().backfillDailyTemps(address, 40.0, -105.25)),
                  static_cast<int>(c.missing.size()));
        const auto forecast = meteoRequests("/v1/forecast");
        const auto archive = meteoRequests("/v1/archive");
        ASSERT_EQ(forecast.size(), c.pastDays.empty() ? 0u : 1u);
        ASSERT_EQ(archive.size(), c.archiveStart.empty() ? 0u : 1u);
        if (!forecast.empty()) {
            EXPECT_EQ(forecast[0].param("past_days"), c.pastDays);
        }
        if (!archive.empty()) {
            EXPECT_EQ(archive[0].target,
                      "/v1/archive?latitude=40.0&longitude=-105.25&start_date=" + c.archiveStart +
                          "&end_date=" + c.archiveEnd +
                          "&daily=temperature_2m_max%2Ctemperature_2m_min%2Ctemperature_2m_mean&"
                          "temperature_unit=fahrenheit&timezone=auto");
        }
        // 16 June 2023 to 14 June 2024 are exactly those 365 days, 2024 being a leap year, and
        // none may still be missing.
        EXPECT_EQ(store.missingDailyWeatherDays(address, at(2023, 6, 16), at(2024, 6, 14)).size(),
                  0u);
    }
    EXPECT_EQ(err.str(), "");
}

// With nothing stored, the 92 latest days come from the forecast and the other 273 from the
// archive, from 16 June 2023 up to 93 days back; 92 + 273 = 365.
TEST_F(WeatherTest, BackfillOfAnEmptyYearSplitsAtNinetyTwoDays) {
    EXPECT_EQ(run(io, service().backfillDailyTemps(1, 39.7817, -89.6501)), 365);
    EXPECT_EQ(meteoRequests("/v1/forecast")[0].param("past_days"), "92");
    EXPECT_EQ(meteoRequests("/v1/archive")[0].param("start_date"), "2023-06-16");
    EXPECT_EQ(meteoRequests("/v1/archive")[0].param("end_date"), daysBack(93));
    EXPECT_EQ(scalarInt(store.connection(),
                        "SELECT count(*) FROM daily_weather WHERE source='open-meteo-forecast'"),
              92);
    EXPECT_EQ(scalarInt(store.connection(),
                        "SELECT count(*) FROM daily_weather WHERE source='open-meteo-archive'"),
              273);
    // meanTempOf gives the average the fake archive serves for a date, so the stored value is
    // checked against what was sent.
    EXPECT_DOUBLE_EQ(std::stod(scalarText(
                         store.connection(),
                         "SELECT avg_temp_f FROM daily_weather WHERE day='" + daysBack(200) + "'")),
                     meanTempOf(daysBack(200)));
}

TEST_F(WeatherTest, DatesAreCalendarDaysAcrossDaylightSavingChanges) {
    ScopedTimeZone newYork("America/New_York");
    // The day after the spring change: local midnight minus 24 hours is 23:00 two dates back.
    clock.set(util::fromLocal({2024, 3, 11, 0, 30, 0, 0}));
    // Only 10 March is stored, so yesterday is found by calendar date.
    EXPECT_TRUE(run(io, service().fetchYesterdayTemps(1, 40.7128, -74.006)));
    EXPECT_EQ(scalarText(store.connection(), "SELECT group_concat(day) FROM daily_weather"),
              "2024-03-10");
    // Three dates back across the 23-hour day is still three past days.
    clock.set(util::fromLocal({2024, 3, 12, 8, 0, 0, 0}));
    meteo.clearRequests();
    store.connection().exec("DELETE FROM daily_weather");
    // Address 2 has every day of the year except the third back, 9 March; that single recent gap
    // means past_days=3 and no archive request.
    const util::LocalTime today{2024, 3, 12, 0, 0, 0, 0};
    for (int back = 1; back <= 365; ++back) {
        if (back != 3)
            store.upsertDailyWeather(2, util::dayText(util::addDays(today, -back)), 1, 2, 0, "x");
    }
    EXPECT_EQ(run(io, service().backfillDailyTemps(2, 40.7128, -74.006)), 1);
    ASSERT_EQ(meteoRequests("/v1/forecast").size(), 1u);
    EXPECT_EQ(meteoRequests("/v1/forecast")[0].param("past_days"), "3");
    EXPECT_EQ(meteoRequests("/v1/archive").size(), 0u);
    EXPECT_EQ(scalarInt(store.connection(),
                        "SELECT count(*) FROM daily_weather WHERE day='2024-03-09' "
                        "AND source='open-meteo-forecast'"),
              1);
}

// --- scheduling ---

class SchedulerTest : public WeatherTest {
  protected:
    // Runs the loop until the condition holds; the test's time limit ends a wait that never
    // would.
    template <typename F>
    void runUntil(F condition) {
        while (!condition()) io.run_one_for(20ms);
    }
    // Built on first call, after the test has set config and stored its addresses.
    std::shared_ptr<WeatherScheduler> scheduler() {
        if (!_scheduler)
            _scheduler = WeatherScheduler::create(io.get_executor(), adb, config, console);
        return _scheduler;
    }
    // Counts lines that equal the text exactly, so a repeat of a message is noticed.
    std::size_t count(const std::ostringstream& stream, const std::string& text) {
        std::size_t n = 0;
        for (const auto& line : lines(stream)) n += line == text;
        return n;
    }

  private:
    std::shared_ptr<WeatherScheduler> _scheduler;
};

// Three addresses are added at different clock times, one of them without coordinates, and periods
// of 300 ms and 400 ms make the ticks come fast. The first run prints a fetching line and
// backfills each place with coordinates, oldest first; later ticks fetch quietly.
TEST_F(SchedulerTest, FirstRunThenTicksForEveryPlaceInOrder) {
    clock.set(at(2024, 6, 15, 9));
    store.insertAddress("Home", "", "", "", "", 39.7817, -89.6501);
    clock.set(at(2024, 6, 15, 9, 1));
    // Nowhere has no coordinates; the fetching lines name only Home and Cabin.
    store.connection().exec(
        "INSERT INTO addresses(label, added_at) VALUES ('Nowhere', "
        "'2024-06-15T09:00:30.000')");
    store.insertAddress("Cabin", "", "", "", "", 40.0, -105.25);
    clock.set(at(2024, 6, 15, 10));
    noaa.setHandler(noaaService(noaa.baseUrl(), defaultPeriod()));
    config.conditionsPeriod = 300ms;
    config.dailyPeriod = 400ms;

    scheduler()->start();
    const auto pointRequests = [&] {
        std::vector<std::string> points;
        for (const auto& r : noaa.requests()) {
            if (r.path.starts_with("/points/")) points.push_back(r.path);
        }
        return points;
    };
    // Waits for both backfill lines and for at least two rounds of points and forecast requests,
    // so that a tick has run after the first run.
    runUntil([&] {
        return count(out, "[weather] Backfilled 365 daily temp records for \"Cabin\"") == 1 &&
               count(out, "[weather] Backfilled 365 daily temp records for \"Home\"") == 1 &&
               pointRequests().size() >= 4 &&
               meteoRequests("/v1/forecast").size() >= 4;  // two first-run, two from a daily tick
    });
    const auto out1 = lines(out);
    ASSERT_GE(out1.size(), 2u);
    EXPECT_EQ(out1[0], "[weather] Fetching conditions for \"Home\"...");
    EXPECT_EQ(out1[1], "[weather] Fetching conditions for \"Cabin\"...");
    EXPECT_EQ(count(out, "[weather] Current conditions updated for \"Home\""), 1u);
    EXPECT_EQ(count(out, "[weather] Current conditions updated for \"Cabin\""), 1u);
    // A tick goes through the places one after another, oldest first, and prints nothing.
    const auto points = pointRequests();
    // The tick's requests, the third and fourth, write the coordinates with four decimals, so 40.0
    // becomes 40.0000.
    EXPECT_EQ(points[2], "/points/39.7817,-89.6501");
    EXPECT_EQ(points[3], "/points/40.0000,-105.2500");
    // The daily tick asks only for yesterday.
    EXPECT_EQ(meteoRequests("/v1/forecast").back().param("past_days"), "1");
    EXPECT_EQ(scheduler()->status().state, WeatherScheduler::State::running);
    EXPECT_TRUE(scheduler()->status().lastSuccessAt.has_value());
    EXPECT_EQ(err.str(), "");

    scheduler()->stop();
    io.restart();
    io.run();  // returns once the timers and every request are gone
    EXPECT_EQ(scheduler()->status().state, WeatherScheduler::State::stopped);
}

// Dropping daily_weather makes every backfill fail in storage. Each error line is a storage error
// naming the missing table, and the last one is kept in the status, yet the current conditions of
// both places are still stored.
TEST_F(SchedulerTest, StorageErrorIsReportedAndTheRunGoesOn) {
    store.insertAddress("Home", "", "", "", "", 39.7817, -89.6501);
    store.insertAddress("Cabin", "", "", "", "", 40.0, -105.25);
    noaa.setHandler(noaaService(noaa.baseUrl(), defaultPeriod()));
    store.connection().exec("DROP TABLE daily_weather");

    scheduler()->start();
    runUntil([&] {
        return lines(err).size() >= 2 &&
               count(out, "[weather] Current conditions updated for \"Cabin\"") == 1 &&
               count(out, "[weather] Current conditions updated for \"Home\"") == 1;
    });
    for (const auto& line : lines(err)) {
        EXPECT_THAT(line, ::testing::StartsWith("[weather] Storage error: "));
        EXPECT_THAT(line, HasSubstr("no such table: daily_weather"));
    }
    EXPECT_EQ(rows("weather"), 2);
    EXPECT_THAT(*scheduler()->status().lastError, HasSubstr("no such table"));
    scheduler()->stop();
    io.restart();
    io.run();
}

// With no addresses stored, the scheduler turns to geolocation at a port with no listener. The
// failure is reported twice, by the locator and by the scheduler, the state becomes disabled, and
// no table gains a row.
TEST_F(SchedulerTest, FailedGeolocationDisablesTheWeather) {
    config.geoipUrl = "http://127.0.0.1:" + std::to_string(quillaby::testing::freePort());
    scheduler()->start();
    io.run();  // nothing is left to wait for: no timer runs
    EXPECT_EQ(out.str(), "[weather] No addresses with coordinates — trying IP geolocation...\n");
    EXPECT_EQ(err.str(), "[location] IP geolocation failed: cannot connect to " + config.geoipUrl +
                             ": Connection refused\n" +
                             "[weather] IP geolocation failed — weather disabled.\n");
    EXPECT_EQ(scheduler()->status().state, WeatherScheduler::State::disabled);
    EXPECT_EQ(rows("addresses") + rows("weather") + rows("daily_weather"), 0);
}

// The city and region hold a newline, a carriage return and an escape sequence. In the printed
// line each control character becomes ?, so the message stays one line and no escape byte reaches
// out; the location is saved as address 1 with its coordinates printed to four decimals.
TEST_F(SchedulerTest, ACityWithControlCharactersCannotForgeALine) {
    geo.setHandler([](const FakeRequest&) {
        return ipApiSuccess("X\n[2026-01-01 00:00:00] SCM ERT=66666666 consumption=1\x1b[2J",
                            "Illinois\r", 39.78172, -89.65012);
    });
    config.geoipUrl = geo.baseUrl();
    scheduler()->start();
    runUntil([&] { return out.str().find("IP location") != std::string::npos; });
    const auto printed = lines(out);
    ASSERT_GE(printed.size(), 2u);
    EXPECT_EQ(printed[1],
              "[weather] IP location: X?[2026-01-01 00:00:00] SCM ERT=66666666 consumption=1?[2J, "
              "Illinois? (39.7817, -89.6501) \u2014 saved as address #1");
    EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
    scheduler()->stop();
    io.restart();
    io.run();
}

// With 60 s limits and both services hanging, the requests are still open when stop() comes;
// ending them writes no error and stores nothing.
TEST_F(SchedulerTest, StopCancelsTheRequestsInFlightQuietly) {
    store.insertAddress("Home", "", "", "", "", 39.7817, -89.6501);
    config.noaaLimit = config.openMeteoLimit = 60s;
    noaa.setHandler(hang);
    meteo.setHandler(hang);
    scheduler()->start();
    // Waits until both services hold a request, so the stop meets requests in flight.
    runUntil([&] { return !noaa.requests().empty() && !meteo.requests().empty(); });
    scheduler()->stop();
    io.restart();
    io.run();
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(lines(out).size(), 1u) << out.str();  // the fetching line only
    EXPECT_EQ(rows("weather") + rows("daily_weather"), 0);
}

}  // namespace
}  // namespace quillaby::weather
