// The weather of the real binary against local stand-ins of its web services: which places
// it serves, its console lines, what it stores, and that the API does not wait for it.
#include <signal.h>

#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/server_database.h"
#include "server_fixture.h"
#include "services.h"
#include "util/time.h"

namespace quillaby::testing {
namespace {

using namespace quillaby::testing::weather;
using Stream = Process::Stream;
using ::testing::ElementsAre;

// Fixture for one server run per test: fake NOAA and Open-Meteo services serve TLS with a
// certificate from a test CA, the server is pointed at them through env(), and tests read its
// console with weatherLines(), stop it with stop(), then check the database with scalar().
class WeatherProcess : public ::testing::Test {
  protected:
    // Writes the CA certificate where SSL_CERT_FILE in env() points, and swaps NOAA's default 500
    // handler for a working one; a test can still replace it before run.start().
    WeatherProcess() {
        std::ofstream(run.dir.file("ca.pem")) << ca.certificatePem();
        noaa.setHandler(
            noaaService(noaa.baseUrl(),
                        noaaPeriod(71, "Partly Sunny", R"({"value":64.9})", R"("10 to 15 mph")")));
    }

    // Every weather and geolocation URL goes to a local fake, so no test reaches the real
    // services.
    std::map<std::string, std::string> env(const std::string& geoipUrl) {
        return {{"QUILLABY_WEATHER", "on"},
                {"SSL_CERT_FILE", run.dir.file("ca.pem")},
                {"QUILLABY_NOAA_URL", noaa.baseUrl()},
                {"QUILLABY_OPEN_METEO_URL", meteo.baseUrl()},
                {"QUILLABY_OPEN_METEO_ARCHIVE_URL", meteo.baseUrl() + "/"},
                {"QUILLABY_GEOIP_URL", geoipUrl},
                {"QUILLABY_CONTACT_EMAIL", "ops@example.net"}};
    }

    // The next `count` lines of standard output that come from the weather, in order.
    std::vector<std::string> weatherLines(std::size_t count,
                                          std::chrono::milliseconds limit = 30s) {
        // Non-weather lines read here are consumed and gone, so a later read of standard output
        // will not see them.
        std::vector<std::string> found;
        const auto until = std::chrono::steady_clock::now() + limit;
        // Each readLine waits at most 1 s, so the overall limit is checked often. If the limit
        // passes first, fewer than `count` lines come back and the matcher shows what arrived.
        while (found.size() < count && std::chrono::steady_clock::now() < until) {
            auto line = run.process->readLine(Stream::Out, 1s);
            if (line && line->starts_with("[weather]")) found.push_back(*line);
        }
        return found;
    }

    // Opens the database file afresh and returns the first column of the first row. Tests call it
    // after stop(), once the server has exited.
    std::int64_t scalar(const std::string& sql) {
        db::ServerDatabase database(run.dir.file("test.db"));
        database.open();
        db::Statement st(database.connection(), sql);
        st.step();
        return st.column(0).getInt64();
    }

    void stop() {
        // SIGTERM must end the server within 10 s with exit status 0.
        run.process->signal(SIGTERM);
        EXPECT_EQ(run.process->wait(10s), 0);
    }

    ServerRun run;
    TestCa ca{"Quillaby Test CA"};
    // Members are built in declaration order: the identity needs ca, and the NOAA and Open-Meteo
    // fakes need the identity, so this order must hold.
    TlsIdentity identity = ca.issue({"IP:127.0.0.1"});
    // Answers 500 until the constructor installs the working NOAA handler.
    FakeWebServer noaa{[](const FakeRequest&) { return json(500, "{}"); }, identity};
    FakeWebServer meteo{openMeteoService(), identity};
    // Serves plain HTTP, with no identity, and always gives the same Springfield location.
    FakeWebServer geo{[](const FakeRequest&) {
        return ipApiSuccess("Springfield", "Illinois", 39.78172, -89.65012);
    }};
};

TEST_F(WeatherProcess, StoredAddressesWithCoordinatesWhileAServiceHangs) {
    {
        // Of the three addresses, 'Nowhere' has no coordinates, so only Home and Cabin are
        // fetched, in the order they were added.
        db::ServerDatabase database(run.dir.file("test.db"));
        database.open();
        database.connection().exec(
            "INSERT INTO addresses(label, lat, lng, added_at) VALUES "
            "('Home', 39.7817, -89.6501, '2024-01-01T09:00:00.000'), "
            "('Nowhere', NULL, NULL, '2024-01-01T09:30:00.000'), "
            "('Cabin', 40.0, -105.25, '2024-01-01T10:00:00.000')");
    }
    // NOAA never answers for the cabin.
    const Handler real = noaaService(noaa.baseUrl(), noaaPeriod(71, "Partly Sunny", "", ""));
    // Wraps the working handler: only the Cabin's points lookup hangs, and every other request is
    // answered as before.
    noaa.setHandler([real](const FakeRequest& r) {
        if (r.path == "/points/40.0000,-105.2500") {
            FakeResponse silent;
            silent.hang = true;
            return silent;
        }
        return real(r);
    });
    run.start({}, env(geo.baseUrl()));

    // The two fetch lines come in order. Their results arrive in any order, and Cabin's "updated"
    // line never comes, so only three more lines are awaited.
    EXPECT_THAT(weatherLines(2), ElementsAre("[weather] Fetching conditions for \"Home\"...",
                                             "[weather] Fetching conditions for \"Cabin\"..."));
    const auto rest = weatherLines(3);
    EXPECT_THAT(std::set<std::string>(rest.begin(), rest.end()),
                ::testing::UnorderedElementsAre(
                    "[weather] Current conditions updated for \"Home\"",
                    "[weather] Backfilled 365 daily temp records for \"Home\"",
                    "[weather] Backfilled 365 daily temp records for \"Cabin\""));

    // The cabin's request is still open; the API answers all the same.
    bool cabinAsked = false;
    // Confirms the hanging request was actually made, so the healthy API proves it does not wait
    // on it.
    for (const auto& r : noaa.requests()) cabinAsked |= r.path == "/points/40.0000,-105.2500";
    EXPECT_TRUE(cabinAsked);
    const HttpResponse health = httpRequest(run.port, "GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_THAT(health.body, ::testing::HasSubstr("\"ok\":true"));

    // The hung Cabin request ends in a timeout error on standard error within 20 s.
    run.process->readUntil(Stream::Err,
                           "[weather] Current fetch error: GET " + noaa.baseUrl() +
                               " timed out after 10 s without a complete answer",
                           20s);
    stop();
    // Only Home stored current conditions. 730 is 365 backfilled days for each of Home and Cabin,
    // and address 2 ('Nowhere') has none.
    EXPECT_EQ(scalar("SELECT count(*) FROM weather"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM daily_weather"), 730);
    EXPECT_EQ(scalar("SELECT count(*) FROM daily_weather WHERE address_id = 2"), 0);
}

TEST_F(WeatherProcess, EmptyTableIsFilledByGeolocation) {
    constexpr std::int64_t kErt = 50000000;
    {
        db::ServerDatabase database(run.dir.file("test.db"));
        database.open();
        // A meter of the address the server is about to create, read twice yesterday.
        const util::LocalTime yesterday = util::addDays(util::toLocal(util::now()), -1);
        // Pins the clock to 10:00 and then 14:00 yesterday, so the two readings carry yesterday's
        // times.
        for (int hour : {10, 14}) {
            util::setClockForTesting(
                [t = util::fromLocal({yesterday.year, yesterday.month, yesterday.day, hour, 0, 0,
                                      0})] { return t; });
            database.insertReading(kErt, 7, "SCM", 1000 + hour);
        }
        // Restores the real clock before anything else reads it.
        util::setClockForTesting({});
        // No address exists yet; address 1 is the one the server will create from geolocation.
        database.connection().exec("UPDATE meters SET address_id = 1");
    }
    run.start({}, env(geo.baseUrl()));

    EXPECT_THAT(
        weatherLines(3),
        ElementsAre("[weather] No addresses with coordinates — trying IP geolocation...",
                    "[weather] IP location: Springfield, Illinois (39.7817, -89.6501) — saved as "
                    "address #1",
                    "[weather] Fetching conditions for \"Server Location\"..."));
    const auto rest = weatherLines(2);
    EXPECT_THAT(rest, ::testing::UnorderedElementsAre(
                          "[weather] Current conditions updated for \"Server Location\"",
                          "[weather] Backfilled 365 daily temp records for \"Server Location\""));

    const HttpResponse dashboard = httpRequest(
        run.port, "GET", "/api/meters/" + std::to_string(kErt) + "/dashboard?period=7d");
    ASSERT_EQ(dashboard.status, 200);
    const auto body = nlohmann::json::parse(dashboard.body);
    // These values come from the NOAA period installed in the constructor.
    EXPECT_EQ(body["current_weather"]["temp_f"], 71.0);
    EXPECT_EQ(body["current_weather"]["humidity"], 64);
    EXPECT_EQ(body["current_weather"]["wind_mph"], 10.0);
    const std::string yesterday = util::dayText(util::addDays(util::toLocal(util::now()), -1));
    bool shown = false;
    for (const auto& day : body["daily"]) {
        if (day["day"] != yesterday) continue;
        shown = true;
        // The fake Open-Meteo gives each day a fixed mean temperature, with the maximum 10 above
        // it.
        EXPECT_EQ(day["avg_temp_f"], meanTempOf(yesterday));
        EXPECT_EQ(day["max_temp_f"], meanTempOf(yesterday) + 10);
    }
    EXPECT_TRUE(shown) << dashboard.body;

    stop();
    EXPECT_EQ(
        scalar("SELECT count(*) FROM addresses WHERE id = 1 AND label = 'Server Location' "
               "AND city = 'Springfield' AND state = 'Illinois' AND street = '' AND zip = ''"),
        1);
    // 92 forecast days plus 273 archive days make the 365 days that were backfilled.
    EXPECT_EQ(scalar("SELECT count(*) FROM daily_weather WHERE source = 'open-meteo-forecast'"),
              92);
    EXPECT_EQ(scalar("SELECT count(*) FROM daily_weather WHERE source = 'open-meteo-archive'"),
              273);
    // Geolocation is asked exactly once.
    EXPECT_EQ(geo.requests().size(), 1u);
}

TEST_F(WeatherProcess, EmptyTableWithoutNetworkDisablesTheWeather) {
    // A port with no listener, so the geolocation connection is refused.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(freePort());
    run.start({}, env(nowhere));
    EXPECT_THAT(weatherLines(1),
                ElementsAre("[weather] No addresses with coordinates — trying IP geolocation..."));
    run.process->readUntil(Stream::Err, "[location] IP geolocation failed: cannot connect to " +
                                            nowhere + ": Connection refused");
    EXPECT_EQ(run.process->readLine(Stream::Err),
              "[weather] IP geolocation failed — weather disabled.");
    stop();
    // The sum of the three row counts is zero, so nothing was stored.
    EXPECT_EQ(scalar("SELECT (SELECT count(*) FROM addresses) + (SELECT count(*) FROM weather) + "
                     "(SELECT count(*) FROM daily_weather)"),
              0);
    // With weather disabled, neither weather service is ever asked.
    EXPECT_TRUE(noaa.requests().empty());
    EXPECT_TRUE(meteo.requests().empty());
}

}  // namespace
}  // namespace quillaby::testing
