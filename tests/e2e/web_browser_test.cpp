// The browser dashboard in a real headless chromium, against the API server with a year of
// readings: three meters (electric and gas at an address with weather, a water meter without
// one), the charts, totals checked against the API's own answers, bookmarkable views, the
// live readings, a phone-sized screen, and no script error anywhere.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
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

constexpr std::int64_t kElectric = 50000101;  // at the address with weather, priced
constexpr std::int64_t kGas = 50000102;       // at the same address, not priced
constexpr std::int64_t kWater = 1500000103;   // no address, silent for three hours
constexpr double kElectricPrice = 0.15;

// Usage of one quarter hour: more by day than by night, more at weekends and in winter, so
// the charts, the heat map and the peaks have shape.
std::int64_t quarterUsage(int hour, int weekday, int dayOfYear, std::int64_t base) {
    const double daytime =
        (hour >= 7 && hour <= 22) ? 1.0 + 0.8 * std::sin((hour - 7) / 15.0 * M_PI) : 0.35;
    const double weekend = (weekday == 0 || weekday == 6) ? 1.3 : 1.0;
    const double season = 1.0 + 0.4 * std::cos(dayOfYear / 365.0 * 2 * M_PI);
    return static_cast<std::int64_t>(std::llround(base * daytime * weekend * season));
}

// A year and a day of readings every 15 minutes, weather for the address, a unit cost for
// electricity. Times are the server's local time texts, relative to the real clock, because
// the browser reads them against its own.
void buildYear(db::ServerDatabase& database) {
    db::Connection& c = database.connection();
    db::Transaction transaction(c);
    c.exec(
        "INSERT INTO addresses(label, city, lat, lng, added_at) VALUES "
        "('Home', 'Springfield', 39.78, -89.65, '2024-01-01T00:00:00.000')");
    const std::int64_t address = c.lastInsertRowId();
    struct MeterSpec {
        std::int64_t ert;
        const char* kind;
        const char* protocol;
        bool atAddress;
        std::int64_t base;
        std::chrono::minutes silentFor;
    } meters[] = {{kElectric, "electric", "SCM", true, 180, 5min},
                  {kGas, "gas", "SCM", true, 3, 5min},
                  {kWater, "unknown", "R900", false, 20, 180min}};
    const auto now = std::chrono::time_point_cast<std::chrono::minutes>(util::now());
    for (const auto& m : meters) {
        db::Statement meter(c,
                            "INSERT INTO meters(ert_id, name, kind, protocol, address_id, "
                            "added_at) VALUES (?,?,?,?,?,?)");
        meter.bindAll(m.ert, "Meter " + std::to_string(m.ert), m.kind, m.protocol);
        if (m.atAddress)
            meter.bind(5, address);
        else
            meter.bind(5, nullptr);
        meter.bind(6, "2024-01-01T00:00:00.000");
        meter.run();
        const std::int64_t meterId = c.lastInsertRowId();
        db::Statement reading(c,
                              "INSERT INTO readings(meter_id, consumption, timestamp, protocol) "
                              "VALUES (?,?,?,?)");
        std::int64_t counter = 1000000;
        const auto last = now - m.silentFor;
        for (auto t = last - std::chrono::days(366); t <= last; t += 15min) {
            const util::LocalTime local = util::toLocal(t);
            const auto day = std::chrono::floor<std::chrono::days>(t);
            const int weekday = static_cast<int>(std::chrono::weekday(day).c_encoding());
            const int dayOfYear = static_cast<int>((day.time_since_epoch().count() + 10) % 365);
            counter += quarterUsage(local.hour, weekday, dayOfYear, m.base);
            reading.bindAll(meterId, counter, util::localTimeText(t), m.protocol);
            reading.run();
            reading.reset();
        }
    }
    db::Statement daily(c,
                        "INSERT INTO daily_weather(address_id, day, avg_temp_f, max_temp_f, "
                        "min_temp_f, source, fetched_at) VALUES (?,?,?,?,?,'archive',?)");
    for (int back = 0; back <= 370; ++back) {
        const auto t = now - std::chrono::days(back);
        const double avg = 52 + 25 * std::sin((back + 100) / 365.0 * 2 * M_PI);
        daily.bindAll(address, util::dayText(t), avg, avg + 9, avg - 9, util::localTimeText(now));
        daily.run();
        daily.reset();
    }
    db::Statement weather(c,
                          "INSERT INTO weather(address_id, temp_f, condition, humidity, "
                          "wind_mph, fetched_at) VALUES (?, 61.0, 'Partly Cloudy', 55, 7.5, ?)");
    weather.bindAll(address, util::localTimeText(now - 10min));
    weather.run();
    transaction.commit();
    database.setSetting("unit_cost_electric", "0.15");
}

std::string alertsJson() {
    static const std::string json =
        Json{{"alerts",
              {{{"ert_id", kWater},
                {"kind", "leak"},
                {"since", util::localTimeText(util::now() - 3h)},
                {"message", "Water ran in every one of the last 24 hours: a leak?"}}}}}
            .dump();
    return json;
}

class WebBrowser : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const auto program = Browser::find();
        if (!program) return;
        server = std::make_unique<api::testing::ApiHarness>();
        buildYear(server->database());
        // The alerts route as the server core serves it: one leak standing at the water meter.
        server->start(
            api::StatusPages{.json = {}, .metrics = {}, .alerts = [] { return alertsJson(); }});
        browser = std::make_unique<Browser>(*program);
    }
    static void TearDownTestSuite() {
        browser.reset();
        server.reset();
    }

    void SetUp() override {
        if (!browser)
            GTEST_SKIP() << "chromium is not installed (scripts/setup-deps.sh installs it)";
        page.emplace(browser->newPage());
        page->resize(1280, 900);
    }
    void TearDown() override {
        if (!browser) return;
        for (const auto& problem : browser->takeProblems())
            ADD_FAILURE() << "page reported: " << problem;
        page.reset();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

    // Loads the page afresh at the given fragment and waits until it has settled.
    void open(const std::string& fragment, const std::string& settled = "ready") {
        page->navigate("about:blank");
        page->navigate(base() + "/" + fragment);
        ASSERT_TRUE(page->waitFor("document.body.dataset.state === '" + settled + "'", 15s))
            << "state " << page->evaluate("document.body.dataset.state");
    }

    Json api(const std::string& target) {
        const auto r =
            api::testing::httpRequest(server->port(), boost::beast::http::verb::get, target);
        EXPECT_EQ(r.result_int(), 200) << target;
        return Json::parse(r.body());
    }

    // Pixels of a canvas in the bar colour and in the temperature colour.
    Json chartPixels(const std::string& canvasId) {
        return page->evaluate(R"((() => {
            const canvas = document.getElementById(')" +
                              canvasId + R"(');
            const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
            const rgb = (name) => {
              const hex = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
              return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
            };
            const near = (i, c) => data[i + 3] > 128 && c.every((v, k) => Math.abs(data[i + k] - v) < 12);
            const bar = rgb('--bar'), temp = rgb('--temp');
            let bars = 0, temps = 0;
            for (let i = 0; i < data.length; i += 4) {
              if (near(i, bar)) bars++;
              else if (near(i, temp)) temps++;
            }
            const chart = Chart.getChart(canvas);
            return { bars, temps, datasets: chart.data.datasets.length,
                     points: chart.data.datasets[0].data.length };
        })())");
    }

    static inline std::unique_ptr<api::testing::ApiHarness> server;
    static inline std::unique_ptr<Browser> browser;
    std::optional<Browser::Page> page;
};

bool near(double a, double b) {
    return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b));
}

TEST_F(WebBrowser, MeterListShowsEveryMeterAndMarksTheSilentOne) {
    open("");
    // Each meter's last reading fills in as its own request answers.
    ASSERT_TRUE(
        page->waitFor("document.querySelectorAll('#meter-list a.meter').length === 3 && "
                      "![...document.querySelectorAll('#meter-list a.meter')].some("
                      "(a) => a.textContent.includes('no readings'))",
                      15s));
    const Json meters =
        page->evaluate(R"([...document.querySelectorAll('#meter-list a.meter')].map((a) => (
        { ert: Number(a.dataset.ert), text: a.textContent, silent: a.querySelector('.silent') !== null,
          href: a.getAttribute('href') })))");
    ASSERT_EQ(meters.size(), 3u) << meters.dump();
    const std::int64_t order[] = {kElectric, kGas, kWater};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(meters[i].dump());
        EXPECT_EQ(meters[i]["ert"], order[i]);
        EXPECT_EQ(meters[i]["silent"], order[i] == kWater);
        EXPECT_NE(meters[i]["text"].get<std::string>().find("Meter " + std::to_string(order[i])),
                  std::string::npos);
        EXPECT_EQ(meters[i]["href"], "#meter=" + std::to_string(order[i]) + "&period=7d");
    }
    // The last consumption, as the readings route gives it, in the browser's number format.
    const Json last = api("/api/meters/" + std::to_string(kElectric) + "/readings?limit=1");
    const std::string shown =
        page->evaluate("new Intl.NumberFormat(undefined, {maximumFractionDigits: 0}).format(" +
                       std::to_string(last[0]["consumption"].get<std::int64_t>()) + ")");
    EXPECT_NE(meters[0]["text"].get<std::string>().find(shown), std::string::npos);
    EXPECT_EQ(page->evaluate("document.getElementById('intro').hidden"), false);
}

TEST_F(WebBrowser, AStandingAlertIsABannerAndAMarkBesideItsMeter) {
    open("");
    ASSERT_TRUE(
        page->waitFor("document.querySelectorAll('#alerts .alert').length === 1 && "
                      "document.querySelector('#meter-list .alert-mark') !== null",
                      15s));
    EXPECT_EQ(page->evaluate("document.getElementById('alerts').hidden"), false);
    const std::string banner =
        page->evaluate("document.querySelector('#alerts .alert').textContent");
    EXPECT_NE(banner.find("Leak: Water ran in every one of the last 24 hours"), std::string::npos)
        << banner;
    const auto marked = [&] {
        return page->evaluate(R"([...document.querySelectorAll('#meter-list a.meter')]
            .filter((a) => a.querySelector('.alert-mark')).map((a) => Number(a.dataset.ert)))");
    };
    EXPECT_EQ(marked(), Json::array({kWater}));
    // The list is drawn anew with each poll of the latest readings; the mark comes back.
    page->evaluate("document.querySelectorAll('#meter-list a').forEach((a) => a.dataset.old = 1)");
    ASSERT_TRUE(page->waitFor("document.querySelector('#meter-list a[data-old]') === null", 15s));
    EXPECT_EQ(marked(), Json::array({kWater}));
}

TEST_F(WebBrowser, YearDashboardDrawsItsChartsAndAgreesWithTheApi) {
    open("#meter=" + std::to_string(kElectric) + "&period=1yr");
    const Json dash = api("/api/meters/" + std::to_string(kElectric) + "/dashboard?period=1yr");

    const Json daily = chartPixels("daily-chart");
    EXPECT_EQ(daily["points"], dash["daily"].size());
    EXPECT_GT(daily["bars"].get<int>(), 2000) << daily.dump();
    EXPECT_EQ(daily["datasets"], 2);
    EXPECT_GT(daily["temps"].get<int>(), 300) << daily.dump();
    // No hourly usage for a year: its chart stays away.
    EXPECT_EQ(page->evaluate("document.getElementById('hourly-panel').hidden"), true);

    const Json totals =
        page->evaluate(R"(Object.fromEntries([...document.querySelectorAll('[data-total]')]
        .map((c) => [c.dataset.total, { value: Number(c.dataset.value), text: c.textContent }])))");
    double periodUsage = 0, periodCost = 0;
    for (const auto& d : dash["daily"]) {
        periodUsage += d["delta"].get<double>();
        periodCost += d["cost"].get<double>();
    }
    ASSERT_GT(dash["totals"]["current"].get<double>(), 0);
    // Usage is spread over the time between readings, so a window that starts between two
    // readings holds a share of that step that grows with the clock: the page's request and
    // the test's, a moment apart, differ by that moment's share (0.01 kWh a minute here).
    const auto sameMoment = [](const Json& shown, double api) {
        return std::abs(shown.get<double>() - api) <= 0.001;
    };
    EXPECT_TRUE(sameMoment(totals["current"]["value"], dash["totals"]["current"].get<double>()))
        << totals.dump();
    EXPECT_TRUE(sameMoment(totals["period"]["value"], periodUsage)) << totals.dump();
    const auto money = [&](double v) {
        return page
            ->evaluate(
                "new Intl.NumberFormat(undefined, {minimumFractionDigits: 2, "
                "maximumFractionDigits: 2}).format(" +
                std::to_string(v) + ")")
            .get<std::string>();
    };
    EXPECT_NE(totals["current"]["text"].get<std::string>().find(
                  "cost " + money(dash["totals"]["current_cost"].get<double>())),
              std::string::npos)
        << totals.dump();
    EXPECT_NE(totals["period"]["text"].get<std::string>().find("cost " + money(periodCost)),
              std::string::npos)
        << totals.dump();
    EXPECT_TRUE(near(dash["unit_cost"].get<double>(), kElectricPrice));
    // The stored year leaves the year before it one partial day: no percentage against that.
    EXPECT_NE(totals["previous"]["text"].get<std::string>().find("only 1 day with readings"),
              std::string::npos)
        << totals.dump();

    // Heat map: a cell per weekday and hour, shaded where the API has a value.
    const Json heat =
        page->evaluate(R"(({ cells: document.querySelectorAll('.heat tbody td').length,
        shaded: [...document.querySelectorAll('.heat tbody td')].filter((td) => td.style.opacity !== '').length }))");
    EXPECT_EQ(heat["cells"], 7 * 24);
    EXPECT_EQ(heat["shaded"], dash["heatmap"].size());
    EXPECT_EQ(page->evaluate("document.querySelectorAll('#peaks li').length"),
              dash["peaks"].size());
    EXPECT_EQ(page->evaluate("document.getElementById('weather').hidden"), false);
    EXPECT_EQ(page->evaluate("document.querySelector('#periods [aria-current]').textContent"),
              "1yr");

    // The picture of the README: a desktop window showing this dashboard.
    const std::string png = page->screenshot();
    ASSERT_GT(png.size(), 1000u);
    std::ofstream(std::string(QUILLABY_BUILD_DIR) + "/web-dashboard.png", std::ios::binary) << png;
    if (const char* dir = std::getenv("QUILLABY_SCREENSHOT_DIR"))
        std::ofstream(std::string(dir) + "/web-dashboard.png", std::ios::binary) << png;
}

TEST_F(WebBrowser, MeterWithoutWeatherHasNoTemperatureLine) {
    open("#meter=" + std::to_string(kWater) + "&period=30d");
    const Json daily = chartPixels("daily-chart");
    EXPECT_EQ(daily["datasets"], 1);
    EXPECT_EQ(daily["temps"], 0) << daily.dump();
    EXPECT_GT(daily["bars"].get<int>(), 1000) << daily.dump();
    EXPECT_EQ(page->evaluate("document.getElementById('weather').hidden"), true);
    // Not priced: no cost anywhere in the totals.
    EXPECT_EQ(page->evaluate("document.getElementById('totals').textContent.includes('cost')"),
              false);
}

TEST_F(WebBrowser, WeekViewAddsHourlyBarsAndComparesWithThePreviousWeek) {
    open("#meter=" + std::to_string(kGas) + "&period=7d");
    const Json dash = api("/api/meters/" + std::to_string(kGas) + "/dashboard?period=7d");
    const Json hourly = chartPixels("hourly-chart");
    EXPECT_EQ(hourly["points"], dash["hourly"].size());
    EXPECT_GT(hourly["bars"].get<int>(), 1000) << hourly.dump();

    // The previous week: the dashboard has no figure for it, so the page estimates it from
    // the daily ranges of twice the period (each day's largest minus smallest reading).
    const std::string weekStart = page->evaluate(
        "(() => { const d = new Date(); d.setDate(d.getDate() - 7); return "
        "d.toLocaleDateString('sv'); })()");
    const Json whole = api("/api/meters/" + std::to_string(kGas) + "/daily?days=14");
    double previous = 0;
    for (const auto& d : whole) {
        if (d["day"].get<std::string>() < weekStart)
            previous +=
                (d["max_consumption"].get<double>() - d["min_consumption"].get<double>()) * 0.01;
    }
    const double shown =
        page->evaluate("Number(document.querySelector('[data-total=previous]').dataset.value)");
    EXPECT_NEAR(shown, previous, 1e-6);
    EXPECT_GT(previous, 0);
    const std::string note =
        page->evaluate("document.querySelector('[data-total=previous]').textContent");
    EXPECT_NE(note.find("change "), std::string::npos) << note;
}

TEST_F(WebBrowser, UnknownMeterInTheAddressSaysSo) {
    for (const std::string wanted : {"424242", "abc"}) {
        open("#meter=" + wanted + "&period=30d", "missing");
        EXPECT_EQ(page->evaluate("document.getElementById('dashboard').hidden"), true);
        const std::string message =
            page->evaluate("document.getElementById('message').textContent");
        EXPECT_NE(message.find("No meter with ERT id " + wanted), std::string::npos) << message;
        EXPECT_EQ(page->evaluate("document.getElementById('message').hidden"), false);
    }
}

TEST_F(WebBrowser, ChoosingAnotherPeriodChangesTheAddressAndTheView) {
    open("#meter=" + std::to_string(kElectric) + "&period=7d");
    page->evaluate("document.querySelector('#periods a[aria-label=\"90 days\"]').click()");
    ASSERT_TRUE(
        page->waitFor("location.hash === '#meter=" + std::to_string(kElectric) +
                      "&period=90d' && "
                      "document.body.dataset.state === 'ready' && "
                      "document.querySelector('#periods [aria-current]').textContent === '90d'"));
    const Json dash = api("/api/meters/" + std::to_string(kElectric) + "/dashboard?period=90d");
    EXPECT_EQ(chartPixels("daily-chart")["points"], dash["daily"].size());
    // Every control can be reached from the keyboard and has a name.
    const Json unnamed = page->evaluate(R"([...document.querySelectorAll('a, button')]
        .filter((e) => e.tabIndex < 0 || !(e.getAttribute('aria-label') || e.textContent.trim()))
        .map((e) => e.outerHTML))");
    EXPECT_TRUE(unnamed.empty()) << unnamed.dump();
}

TEST_F(WebBrowser, LatestReadingsFollowTheServerWithoutReloading) {
    open("#meter=" + std::to_string(kWater) + "&period=7d");
    page->evaluate("window.stillTheSamePage = true");
    EXPECT_EQ(page->evaluate("document.querySelector('#meter-list a[data-ert=\"" +
                             std::to_string(kWater) + "\"] .silent') !== null"),
              true);
    const std::int64_t consumption = 98765432;
    server->onServer([&] {
        server->recent().push_front(meter::RecentEntry{kWater, meter::Protocol::r900, consumption,
                                                       util::localTimeText(util::now())});
    });
    ASSERT_TRUE(
        page->waitFor("document.getElementById('recent').textContent.includes("
                      "new Intl.NumberFormat(undefined, {maximumFractionDigits: 0}).format(" +
                          std::to_string(consumption) + "))",
                      12s));
    EXPECT_EQ(page->evaluate("window.stillTheSamePage === true"), true);
    // The meter heard just now is no longer silent.
    EXPECT_EQ(page->evaluate("document.querySelector('#meter-list a[data-ert=\"" +
                             std::to_string(kWater) + "\"] .silent') === null"),
              true);
    server->onServer([&] { server->recent().clear(); });
}

TEST_F(WebBrowser, PhoneWidthNeedsNoHorizontalScrolling) {
    page->resize(360, 780, true);
    open("#meter=" + std::to_string(kElectric) + "&period=1yr");
    const Json size = page->evaluate(
        "({ scroll: document.documentElement.scrollWidth, client: "
        "document.documentElement.clientWidth, "
        "body: document.body.scrollWidth })");
    EXPECT_EQ(size["client"], 360) << size.dump();
    EXPECT_LE(size["scroll"].get<int>(), 360) << size.dump();
    EXPECT_LE(size["body"].get<int>(), 360) << size.dump();
    EXPECT_GT(chartPixels("daily-chart")["bars"].get<int>(), 500);
    const std::string png = page->screenshot();
    std::ofstream(std::string(QUILLABY_BUILD_DIR) + "/web-dashboard-phone.png", std::ios::binary)
        << png;
}

TEST_F(WebBrowser, FollowsTheSystemColourSchemeWhileOpen) {
    open("#meter=" + std::to_string(kElectric) + "&period=30d");
    const std::string lightBar = page->evaluate(
        "getComputedStyle(document.documentElement).getPropertyValue('--bar').trim()");
    page->colorScheme("dark");
    const std::string darkBar = page->evaluate(
        "getComputedStyle(document.documentElement).getPropertyValue('--bar').trim()");
    ASSERT_NE(lightBar, darkBar);
    // The charts are drawn again in the dark colours, without a reload, once the page has
    // heard of the change.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int darkBars = 0;
    while ((darkBars = chartPixels("daily-chart")["bars"].get<int>()) <= 1000 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_GT(darkBars, 1000);
    EXPECT_EQ(page->evaluate("matchMedia('(prefers-color-scheme: dark)').matches"), true);
    page->colorScheme("light");
}

}  // namespace
}  // namespace quillaby::web
