// The browser dashboard in a real headless chromium, against the API server with a year of
// readings: three meters (electric and gas at an address with weather, a water meter without
// one), the charts, totals checked against the API's own answers, bookmarkable views, the
// live readings, a phone-sized screen, and no script error anywhere.
#include <chrono>
#include <cmath>
#include <cstdio>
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
                {"message", "Water ran in every one of the last 24 hours: a leak?"}},
               {{"ert_id", nullptr},
                {"kind", "storage"},
                {"since", util::localTimeText(util::now() - 1h)},
                {"message", "The disk holding q.db has 150.0 MB free, less than 200.0 MB"}}}}}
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
        // The alerts route as the server core serves it: a leak standing at the water meter,
        // and the server's own storage alert.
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
                      "!document.querySelector('#meter-list .sk')",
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
    // The last consumption, as the readings route gives it, in kWh (the server's unit table)
    // and the browser's number format.
    const Json last = api("/api/meters/" + std::to_string(kElectric) + "/readings?limit=1");
    const std::string shown = page->evaluate(
        "new Intl.NumberFormat(undefined, {maximumFractionDigits: 3}).format(" +
        std::to_string(last[0]["consumption"].get<std::int64_t>()) + " * 0.001) + ' kWh'");
    EXPECT_NE(meters[0]["text"].get<std::string>().find(shown), std::string::npos);
    EXPECT_EQ(page->evaluate("document.getElementById('intro').hidden"), false);
}

TEST_F(WebBrowser, AStandingAlertIsABannerAndAMarkBesideItsMeter) {
    open("");
    ASSERT_TRUE(
        page->waitFor("document.querySelectorAll('#alerts .alert').length === 2 && "
                      "document.querySelector('#meter-list .alert-mark') !== null",
                      15s));
    EXPECT_EQ(page->evaluate("document.getElementById('alerts').hidden"), false);
    const std::string banner =
        page->evaluate("document.querySelector('#alerts .alert').textContent");
    EXPECT_NE(banner.find("Leak: Water ran in every one of the last 24 hours"), std::string::npos)
        << banner;
    const std::string storage =
        page->evaluate("document.querySelectorAll('#alerts .alert')[1].textContent");
    EXPECT_NE(storage.find("Storage: The disk holding q.db has 150.0 MB free"), std::string::npos)
        << storage;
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
    // A year is drawn as weekly bars, counted back from today.
    EXPECT_EQ(daily["points"], (dash["daily"].size() + 6) / 7);
    EXPECT_EQ(page->evaluate("document.getElementById('daily-chart').dataset.bars"), "weekly");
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
    // A year and a day of readings leave the year before this one nearly empty: no figure and
    // no percentage against it.
    const Json withPrevious =
        api("/api/meters/" + std::to_string(kElectric) + "/dashboard?period=1yr&with=previous");
    EXPECT_EQ(withPrevious["previous_period"]["complete"], false);
    EXPECT_NE(totals["previous"]["text"].get<std::string>().find("not enough history yet"),
              std::string::npos)
        << totals.dump();
    EXPECT_EQ(totals["previous"]["text"].get<std::string>().find("change"), std::string::npos);

    // The bars span two calendar years, so their labels carry the year; today's bar (not
    // over yet) is the lighter one.
    const Json bars = page->evaluate(R"((() => {
        const chart = Chart.getChart(document.getElementById('daily-chart'));
        const colours = chart.data.datasets[0].backgroundColor;
        const partial = getComputedStyle(document.documentElement).getPropertyValue('--partial').trim();
        return { first: chart.data.labels[0], last: chart.data.labels.at(-1),
                 lastPartial: colours.at(-1) === partial, today: new Date().toLocaleDateString('sv'),
                 middlePartial: colours.slice(1, -1).some((c) => c === partial) };
    })())");
    EXPECT_NE(bars["first"].get<std::string>().find(
                  dash["daily"][0]["day"].get<std::string>().substr(0, 4)),
              std::string::npos)
        << bars.dump();
    // Just after midnight today may have no usage yet, and the last bar is then a whole week.
    EXPECT_EQ(bars["lastPartial"], dash["daily"].back()["day"] == bars["today"]) << bars.dump();
    EXPECT_EQ(bars["middlePartial"], false) << bars.dump();

    // Heat map: a cell per weekday and hour, shaded where the API has a value.
    const Json heat =
        page->evaluate(R"(({ cells: document.querySelectorAll('.heat tbody td').length,
        shaded: [...document.querySelectorAll('.heat tbody td')].filter((td) => td.style.opacity !== '').length }))");
    EXPECT_EQ(heat["cells"], 7 * 24);
    EXPECT_EQ(heat["shaded"], dash["heatmap"].size());
    EXPECT_EQ(page->evaluate("document.querySelectorAll('#peaks li').length"),
              dash["peaks"].size());
    // The weather line names the place and today's high and low.
    const std::string weather = page->evaluate("document.getElementById('weather').textContent");
    EXPECT_NE(weather.find("Home: 61 °F"), std::string::npos) << weather;
    EXPECT_NE(weather.find("today high"), std::string::npos) << weather;
    EXPECT_EQ(page->evaluate("document.querySelector('#periods [aria-current]').textContent"),
              "1 year");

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
    const std::string weather = page->evaluate("document.getElementById('weather').textContent");
    EXPECT_NE(weather.find("not linked to an address"), std::string::npos) << weather;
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

    // Hourly tooltips name the day as well as the hour.
    const Json hourTitle = page->evaluate(R"((() => {
        const chart = Chart.getChart(document.getElementById('hourly-chart'));
        return { axis: chart.data.labels[0],
                 title: chart.options.plugins.tooltip.callbacks.title([{ dataIndex: 0 }]) };
    })())");
    const std::string firstHour = dash["hourly"][0]["hour"];
    const std::string dayOfMonth = std::to_string(std::stoi(firstHour.substr(8, 2)));
    EXPECT_NE(hourTitle["title"].get<std::string>().find(dayOfMonth), std::string::npos)
        << hourTitle.dump();

    // The previous week comes from the server as one figure, asked for with the dashboard
    // itself: no daily ranges of two periods.
    const Json previous =
        api("/api/meters/" + std::to_string(kGas) + "/dashboard?period=7d&with=previous");
    ASSERT_EQ(previous["previous_period"]["complete"], true) << previous.dump();
    const double shown =
        page->evaluate("Number(document.querySelector('[data-total=previous]').dataset.value)");
    EXPECT_NEAR(shown, previous["previous_period"]["delta"].get<double>(), 0.001);
    EXPECT_GT(shown, 0);
    const std::string note =
        page->evaluate("document.querySelector('[data-total=previous]').textContent");
    EXPECT_NE(note.find("change "), std::string::npos) << note;
    const Json requests = page->evaluate(
        "performance.getEntriesByType('resource').map((e) => e.name).filter((n) => "
        "n.includes('/dashboard') || n.includes('/daily'))");
    ASSERT_EQ(requests.size(), 1u) << requests.dump();
    EXPECT_NE(requests[0].get<std::string>().find("/dashboard?period=7d&with=previous"),
              std::string::npos)
        << requests.dump();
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
    page->evaluate("document.querySelector('#periods a[data-period=\"90d\"]').click()");
    ASSERT_TRUE(
        page->waitFor("location.hash === '#meter=" + std::to_string(kElectric) +
                      "&period=90d' && "
                      "document.body.dataset.state === 'ready' && "
                      "document.querySelector('#periods [aria-current]').textContent === '90 "
                      "days'"));
    const Json dash = api("/api/meters/" + std::to_string(kElectric) + "/dashboard?period=90d");
    EXPECT_EQ(chartPixels("daily-chart")["points"], dash["daily"].size());
    // Every control can be reached from the keyboard and has a name, which holds the text
    // it shows (speech control users say what they see).
    const Json unnamed = page->evaluate(R"([...document.querySelectorAll('a, button, summary')]
        .filter((e) => e.tabIndex < 0 || !(e.getAttribute('aria-label') || e.textContent.trim()) ||
                       (e.getAttribute('aria-label') &&
                        !e.getAttribute('aria-label').includes(e.textContent.trim())))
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

// A 390 × 844 phone: the meter list folds into a picker, the three totals share one row,
// the first chart is on the first screen, and nothing scrolls sideways.
TEST_F(WebBrowser, PhoneShowsTheChartOnTheFirstScreen) {
    page->resize(390, 844, true);
    for (const std::string period : {"1yr", "7d"}) {
        SCOPED_TRACE(period);
        open("#meter=" + std::to_string(kElectric) + "&period=" + period);
        const Json layout = page->evaluate(R"((() => {
            const box = (e) => e.getBoundingClientRect();
            const visible = (e) => e.checkVisibility();
            return {
              scroll: document.documentElement.scrollWidth,
              client: document.documentElement.clientWidth,
              chartBottom: box(document.getElementById('daily-chart')).bottom + scrollY,
              cardTops: [...document.querySelectorAll('#totals .card')].map((c) => Math.round(box(c).top)),
              picker: visible(document.getElementById('meter-picker')),
              pickerValue: document.getElementById('meter-picker').value,
              list: visible(document.getElementById('meter-list')),
              intro: visible(document.getElementById('intro')),
              timeRows: [...document.querySelectorAll('#recent td:first-child')]
                  .map((td) => box(td).height),
            };
        })())");
        EXPECT_EQ(layout["client"], 390) << layout.dump();
        EXPECT_LE(layout["scroll"].get<int>(), 390) << layout.dump();
        EXPECT_LE(layout["chartBottom"].get<double>(), 844) << layout.dump();
        ASSERT_EQ(layout["cardTops"].size(), 3u) << layout.dump();
        EXPECT_EQ(layout["cardTops"][0], layout["cardTops"][1]) << layout.dump();
        EXPECT_EQ(layout["cardTops"][0], layout["cardTops"][2]) << layout.dump();
        EXPECT_EQ(layout["picker"], true) << layout.dump();
        EXPECT_EQ(layout["pickerValue"], std::to_string(kElectric)) << layout.dump();
        EXPECT_EQ(layout["list"], false) << layout.dump();
        EXPECT_EQ(layout["intro"], false) << layout.dump();
        EXPECT_GT(chartPixels("daily-chart")["bars"].get<int>(), 500);
        if (period == "1yr") {
            const std::string png = page->screenshot();
            std::ofstream(std::string(QUILLABY_BUILD_DIR) + "/web-dashboard-phone.png",
                          std::ios::binary)
                << png;
            if (const char* dir = std::getenv("QUILLABY_SCREENSHOT_DIR"))
                std::ofstream(std::string(dir) + "/web-dashboard-phone.png", std::ios::binary)
                    << png;
        }
    }
    // Choosing another meter in the picker shows its dashboard.
    page->evaluate("(() => { const p = document.getElementById('meter-picker'); p.value = '" +
                   std::to_string(kGas) + "'; p.dispatchEvent(new Event('change')); })()");
    EXPECT_TRUE(page->waitFor("location.hash === '#meter=" + std::to_string(kGas) +
                              "&period=7d' && document.body.dataset.state === 'ready'"));
    // Without a chosen meter the whole list is there, with the intro.
    open("");
    EXPECT_EQ(page->evaluate("document.getElementById('meter-list').checkVisibility() && "
                             "document.getElementById('intro').checkVisibility()"),
              true);
}

// A bookmarked meter on a slow phone: sampled every 50 ms from the first byte, the page never
// says anything the server has not said (no intro, no "no readings", no silent badge on a
// meter heard minutes ago, no empty latest readings) and nothing moves when the data comes.
TEST_F(WebBrowser, SlowLoadOfABookmarkedMeterClaimsNothingUnknownAndDoesNotShift) {
    page->resize(390, 844, true);
    page->call("Network.enable");
    page->call("Network.emulateNetworkConditions", {{"offline", false},
                                                    {"latency", 150},
                                                    {"downloadThroughput", 1.6e6 / 8},
                                                    {"uploadThroughput", 750e3 / 8}});
    page->call("Emulation.setCPUThrottlingRate", {{"rate", 4}});
    const std::string electric = std::to_string(kElectric);
    page->call("Page.addScriptToEvaluateOnNewDocument", {{"source", R"((() => {
        if (location.protocol !== 'http:') return;
        window.falseAlarms = []; window.shift = 0; window.shifts = []; window.samples = 0;
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) {
            if (e.hadRecentInput) continue;
            window.shift += e.value;
            window.shifts.push(`${e.value.toFixed(4)} at ${Math.round(e.startTime)} ms: ` + e.sources.map((s) =>
              `${s.node?.id || s.node?.className || s.node?.nodeName} ${Math.round(s.previousRect.y)}->${Math.round(s.currentRect.y)} h ${Math.round(s.previousRect.height)}->${Math.round(s.currentRect.height)}`).join(', '));
          }
        }).observe({ type: 'layout-shift', buffered: true });
        const claims = ['Choose a meter', 'no readings', 'No reading received', 'Nothing received', 'not enough history'];
        const sample = () => {
          // Until the style sheet is in, the browser paints nothing; the text of that moment
          // is never seen.
          if (!document.body || !getComputedStyle(document.documentElement).getPropertyValue('--bg')) return;
          window.samples++;
          const text = document.body.innerText;
          const at = Math.round(performance.now());
          for (const c of claims) if (text.includes(c)) window.falseAlarms.push(`${c} at ${at} ms`);
          if (document.querySelector('#meter-list a[data-ert=")" + electric +
                                                                        R"("] .silent'))
            window.falseAlarms.push(`silent badge at ${at} ms`);
        };
        setInterval(sample, 50);
        document.addEventListener('readystatechange', sample);
    })())"}});
    // The server has heard the meter since it started: an empty latest-readings table would be
    // a false alarm too.
    server->onServer([&] {
        server->recent().push_front(meter::RecentEntry{kElectric, meter::Protocol::scm, 1234567,
                                                       util::localTimeText(util::now())});
    });
    page->navigate("about:blank");
    page->navigate(base() + "/#meter=" + electric + "&period=7d");
    ASSERT_TRUE(page->waitFor("document.body.dataset.state === 'ready'", 60s));
    // The meter list and the latest readings come after the dashboard: sample them too.
    ASSERT_TRUE(
        page->waitFor("document.querySelectorAll('#meter-list a.meter').length === 3 && "
                      "!document.querySelector('#meter-list .sk')",
                      30s));
    std::this_thread::sleep_for(500ms);
    const Json seen = page->evaluate(
        "({ alarms: window.falseAlarms, shift: window.shift, samples: window.samples, shifts: "
        "window.shifts })");
    page->call("Emulation.setCPUThrottlingRate", {{"rate", 1}});
    page->call(
        "Network.emulateNetworkConditions",
        {{"offline", false}, {"latency", 0}, {"downloadThroughput", -1}, {"uploadThroughput", -1}});
    server->onServer([&] { server->recent().clear(); });
    std::printf("[ measured ] throttled bookmarked load: %d samples, layout shift %.4f\n",
                seen["samples"].get<int>(), seen["shift"].get<double>());
    EXPECT_GT(seen["samples"].get<int>(), 10) << seen.dump();
    EXPECT_TRUE(seen["alarms"].empty()) << seen.dump();
    EXPECT_LT(seen["shift"].get<double>(), 0.02) << seen.dump();
}

// Every visible text against what lies behind it, in light and dark: 4.5:1 at least.
TEST_F(WebBrowser, TextContrastHoldsInBothColourSchemes) {
    for (const std::string scheme : {"light", "dark"}) {
        SCOPED_TRACE(scheme);
        page->colorScheme(scheme);
        open("#meter=" + std::to_string(kElectric) + "&period=7d");
        ASSERT_TRUE(page->waitFor("!document.querySelector('#meter-list .sk')"));
        const Json low = page->evaluate(R"((() => {
            const parse = (c) => {
              let m = /rgba?\(([^)]+)\)/.exec(c);
              if (m) { const p = m[1].split(/[ ,\/]+/).filter(Boolean).map(Number); return [p[0], p[1], p[2], p[3] ?? 1]; }
              m = /color\(srgb ([^)]+)\)/.exec(c);
              if (m) { const p = m[1].split(/[ \/]+/).filter(Boolean).map(Number); return [p[0] * 255, p[1] * 255, p[2] * 255, p[3] ?? 1]; }
              return null;
            };
            const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
            const behind = (e) => {
              const layers = [];
              for (let n = e; n; n = n.parentElement) {
                const c = parse(getComputedStyle(n).backgroundColor);
                if (c && c[3] > 0) { layers.push(c); if (c[3] >= 1) break; }
              }
              let colour = [255, 255, 255, 1];
              for (const l of layers.reverse()) colour = over(l, colour);
              return colour;
            };
            const lum = (c) => {
              const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
              return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
            };
            const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
            const found = [];
            let checked = 0;
            const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
            while (walker.nextNode()) {
              const node = walker.currentNode;
              const e = node.parentElement;
              if (!node.textContent.trim() || !e.checkVisibility() || e.closest('.vh, option')) continue;
              const bg = behind(e);
              const fg = over(parse(getComputedStyle(e).color), bg);
              const r = ratio(fg, bg);
              checked++;
              if (r < 4.5) found.push(`${node.textContent.trim().slice(0, 30)} (${e.className}): ${r.toFixed(2)}`);
            }
            return { checked, found };
        })())");
        EXPECT_GT(low["checked"].get<int>(), 50) << low.dump();
        EXPECT_TRUE(low["found"].empty()) << low.dump();
    }
    page->colorScheme("light");
}

// From the keyboard alone: to the numbers behind the daily chart, and through the heat map
// hour by hour.
TEST_F(WebBrowser, KeyboardReachesEveryChartValue) {
    open("#meter=" + std::to_string(kElectric) + "&period=30d");
    const Json dash = api("/api/meters/" + std::to_string(kElectric) + "/dashboard?period=30d");
    const auto tabTo = [&](const std::string& selector) {
        for (int i = 0; i < 60; ++i) {
            page->press("Tab");
            if (page->evaluate("document.activeElement.matches('" + selector + "')") == true)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(tabTo("#daily-numbers summary"));
    page->press("Enter");
    // The table is made when the details open (their toggle event comes a task later).
    ASSERT_TRUE(
        page->waitFor("document.getElementById('daily-numbers').open && "
                      "document.querySelector('#daily-table tbody tr') !== null"));
    ASSERT_TRUE(tabTo("#daily-table"));
    const Json rows = page->evaluate(
        "[...document.querySelectorAll('#daily-table tbody tr')].map((r) => "
        "r.cells[1].textContent)");
    ASSERT_EQ(rows.size(), dash["daily"].size()) << rows.dump();
    // Today's usage grows while the test runs; the days before it do not.
    const std::string dayBefore =
        page->evaluate("new Intl.NumberFormat(undefined, {maximumFractionDigits: 3}).format(" +
                       dash["daily"][dash["daily"].size() - 2]["delta"].dump() + ")");
    EXPECT_EQ(rows[rows.size() - 2], dayBefore) << rows.dump();

    ASSERT_TRUE(tabTo(".heat td"));
    page->press("ArrowRight");
    page->press("ArrowDown");
    const Json focused = page->evaluate(
        "({ d: document.activeElement.dataset.d, h: document.activeElement.dataset.h, "
        "readout: document.getElementById('heat-readout').textContent })");
    EXPECT_EQ(focused["d"], "1") << focused.dump();
    EXPECT_EQ(focused["h"], "1") << focused.dump();
    double mondayOne = -1;
    for (const auto& cell : dash["heatmap"])
        if (cell["dow"] == 1 && cell["hour"] == 1) mondayOne = cell["avg_delta"];
    ASSERT_GE(mondayOne, 0);
    const std::string value =
        page->evaluate("new Intl.NumberFormat(undefined, {maximumFractionDigits: 3}).format(" +
                       Json(mondayOne).dump() + ")");
    EXPECT_NE(focused["readout"].get<std::string>().find(value), std::string::npos)
        << focused.dump() << " " << value;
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
