// The dashboard in a real headless chromium whose time zone is not the server's: every time,
// day boundary, "today so far", "from ..." and "... ago" is the server's, as a browser in the
// server's own zone shows it; and the page's clock across a daylight-saving change.
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_harness.h"
#include "browser.h"
#include "db/sqlite.h"
#include "util/time.h"

namespace quillaby::web {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using quillaby::testing::Browser;

constexpr std::int64_t kMeter = 50000101;

// Eight days of readings every 15 minutes up to ten minutes ago, in the server's local time.
void buildWeek(db::ServerDatabase& database) {
    db::Connection& c = database.connection();
    db::Transaction transaction(c);
    db::Statement meter(c,
                        "INSERT INTO meters(ert_id, name, kind, protocol, added_at) "
                        "VALUES (?, 'Meter', 'electric', 'SCM', '2024-01-01T00:00:00.000')");
    meter.bindAll(kMeter);
    meter.run();
    const std::int64_t id = c.lastInsertRowId();
    db::Statement reading(c,
                          "INSERT INTO readings(meter_id, consumption, timestamp, protocol) "
                          "VALUES (?,?,?,'SCM')");
    const auto last = std::chrono::time_point_cast<std::chrono::seconds>(util::now()) - 10min;
    std::int64_t counter = 1000;
    for (auto t = last - std::chrono::days(8); t <= last; t += 15min) {
        counter += 5 + util::toLocal(t).hour;
        reading.bindAll(id, counter, util::localTimeText(t));
        reading.run();
        reading.reset();
    }
    transaction.commit();
}

struct Zones {
    const char* server;
    const char* browser;
};

class ServerClock : public ::testing::TestWithParam<Zones> {
  protected:
    void SetUp() override {
        const auto program = Browser::find();
        if (!program)
            GTEST_SKIP() << "chromium is not installed (scripts/setup-deps.sh installs it)";
        // The server's zone is this process's: set before the server reads any time.
        if (const char* tz = std::getenv("TZ")) _savedTz = tz;
        ::setenv("TZ", GetParam().server, 1);
        ::tzset();
        server = std::make_unique<api::testing::ApiHarness>();
        buildWeek(server->database());
        server->start(api::StatusPages{
            .json = {}, .metrics = {}, .alerts = [] { return std::string(R"({"alerts":[]})"); }});
        browser = std::make_unique<Browser>(*program);
        page.emplace(browser->newPage());
        page->resize(1280, 900);
    }
    void TearDown() override {
        if (browser) {
            for (const auto& problem : browser->takeProblems())
                ADD_FAILURE() << "page reported: " << problem;
        }
        page.reset();
        browser.reset();
        server.reset();
        if (_savedTz)
            ::setenv("TZ", _savedTz->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

    // Every time text of the week's dashboard as a browser in `zone` shows it.
    Json timesShownIn(const std::string& zone) {
        page->call("Emulation.setTimezoneOverride", {{"timezoneId", zone}});
        page->navigate("about:blank");
        page->navigate(base() + "/#meter=" + std::to_string(kMeter) + "&period=7d");
        EXPECT_TRUE(page->waitFor("document.body.dataset.state === 'ready'", 15s))
            << page->evaluate("document.body.dataset.state");
        EXPECT_TRUE(
            page->waitFor("document.getElementById('meter-list').innerText.includes('ago')"));
        return page->evaluate(R"((async () => {
            for (const id of ['daily-numbers', 'hourly-numbers']) document.getElementById(id).open = true;
            await new Promise((done) => setTimeout(done, 300));
            const chart = (id) => Chart.getChart(document.getElementById(id)).data.labels;
            return {
              browser: Intl.DateTimeFormat().resolvedOptions().timeZone,
              host: document.getElementById('host').innerText,
              period: document.querySelector('[data-total=period]').innerText,
              list: document.getElementById('meter-list').innerText,
              daily: document.getElementById('daily-table').innerText,
              hourly: document.getElementById('hourly-table').innerText,
              dailyLabels: chart('daily-chart'),
              hourlyLabels: chart('hourly-chart'),
            };
        })())");
    }

    std::optional<std::string> _savedTz;
    std::unique_ptr<api::testing::ApiHarness> server;
    std::unique_ptr<Browser> browser;
    std::optional<Browser::Page> page;
};

TEST_P(ServerClock, ABrowserElsewhereShowsWhatOneInTheServersZoneShows) {
    // "from Dec 9, 4:14 PM" names the minute: both views within the same one.
    while (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
                   .time_since_epoch()
                   .count() %
               60 >
           30)
        std::this_thread::sleep_for(1s);
    Json home = timesShownIn(GetParam().server);
    Json away = timesShownIn(GetParam().browser);
    EXPECT_EQ(home["browser"], GetParam().server);
    EXPECT_EQ(away["browser"], GetParam().browser);
    // Only the note differs.
    const std::string note = std::string(" · times are the server's (") + GetParam().server + ")";
    EXPECT_EQ(home["host"].get<std::string>().find("times are"), std::string::npos) << home["host"];
    EXPECT_TRUE(away["host"].get<std::string>().ends_with(note)) << away["host"];
    // The reading of ten minutes ago is ten minutes old in both, never hours away (the two
    // views are seconds apart: the minutes may round differently).
    for (Json* view : {&home, &away}) {
        EXPECT_TRUE(std::regex_search((*view)["list"].get<std::string>(),
                                      std::regex("· 1[01] min\\. ago$")))
            << (*view)["list"];
        for (const char* shown : {"browser", "host", "list"}) view->erase(shown);
        // The window starts seconds apart too: its first, partial hour's estimate may move.
        std::string hourly = (*view)["hourly"].get<std::string>();
        const auto rows = hourly.find('\n', hourly.find('\n') + 1);
        hourly.erase(rows, hourly.find('\n', rows + 1) - rows);
        (*view)["hourly"] = hourly;
    }
    EXPECT_EQ(away, home);
    // The server's today is "so far", once, on its last day.
    const std::string daily = home["daily"].get<std::string>();
    EXPECT_EQ(daily.find("today so far"), daily.rfind("today so far")) << daily;
    EXPECT_NE(daily.find("today so far"), std::string::npos) << daily;
}

INSTANTIATE_TEST_SUITE_P(EightHoursApart, ServerClock,
                         ::testing::Values(Zones{"UTC", "America/Los_Angeles"},
                                           Zones{"America/Los_Angeles", "UTC"},
                                           Zones{"Asia/Tokyo", "America/New_York"}));

// The page's own clock functions in a browser in Berlin for a server in New York, over the
// night in March when New York's clocks go forward (Berlin's go three weeks later), and with
// only a fixed offset when the server knows no zone name.
TEST(ServerClockAcrossDst, HoursDaysAndPeriodsFollowTheServersRules) {
    const auto program = Browser::find();
    if (!program) GTEST_SKIP() << "chromium is not installed (scripts/setup-deps.sh installs it)";
    api::testing::ApiHarness server;
    // The settings page reads the status for its storage card as it loads.
    server.start(
        api::StatusPages{.json = [] { return std::string("{}"); }, .metrics = {}, .alerts = {}});
    Browser browser(*program);
    Browser::Page page = browser.newPage();
    page.call("Emulation.setTimezoneOverride", {{"timezoneId", "Europe/Berlin"}});
    page.navigate("http://127.0.0.1:" + std::to_string(server.port()) + "/ui/settings.html");
    const Json got = page.evaluate(R"((async () => {
        const f = await import('./format.js');
        f.setServerClock({ time_zone: 'America/New_York', utc_offset: -18000 });
        const t = (text) => f.parseLocal(text);
        const hours = ['2026-03-08T00:00:00', '2026-03-08T01:00:00', '2026-03-08T03:00:00',
                       '2026-03-08T04:00:00'].map(t);
        const start = f.periodStart(7, t('2026-03-10T12:00:00'));
        const named = {
          instants: hours.map((h) => h.toISOString()),
          labels: hours.map(f.dayHour),
          lateDay: f.dayKey(t('2026-03-08T23:30:00')),
          hourOf: f.hourStart(t('2026-03-08T03:40:00')).toISOString(),
          start: start.toISOString(),
          startDay: f.dayKey(start),
          from: f.clock(start),
          note: f.serverZoneNote(),
        };
        f.setServerClock({ time_zone: null, utc_offset: -18000 });
        const fixed = { instant: t('2026-07-01T12:00:00').toISOString(), note: f.serverZoneNote() };
        f.setServerClock({ time_zone: 'Nowhere/Such_Place', utc_offset: 3600 });
        const unknown = t('2026-07-01T12:00:00').toISOString();
        return { named, fixed, unknown };
    })())");
    EXPECT_EQ(got["named"]["instants"],
              Json::parse(R"(["2026-03-08T05:00:00.000Z","2026-03-08T06:00:00.000Z",
                              "2026-03-08T07:00:00.000Z","2026-03-08T08:00:00.000Z"])"));
    EXPECT_EQ(got["named"]["labels"],
              Json::parse(R"(["Sun 12 AM","Sun 1 AM","Sun 3 AM","Sun 4 AM"])"));
    EXPECT_EQ(got["named"]["lateDay"], "2026-03-08");  // already the 9th in Berlin
    EXPECT_EQ(got["named"]["hourOf"], "2026-03-08T07:00:00.000Z");
    // Seven dates back at the same clock time: 12:00 EST, 167 hours before 12:00 EDT.
    EXPECT_EQ(got["named"]["start"], "2026-03-03T17:00:00.000Z");
    EXPECT_EQ(got["named"]["startDay"], "2026-03-03");
    EXPECT_EQ(got["named"]["from"], "12:00 PM");
    EXPECT_EQ(got["named"]["note"], "times are the server's (America/New_York)");
    EXPECT_EQ(got["fixed"]["instant"], "2026-07-01T17:00:00.000Z");
    EXPECT_EQ(got["fixed"]["note"], "times are the server's (UTC\u221205:00)");
    EXPECT_EQ(got["unknown"], "2026-07-01T11:00:00.000Z");
    for (const auto& problem : browser.takeProblems())
        ADD_FAILURE() << "page reported: " << problem;
}

}  // namespace
}  // namespace quillaby::web
