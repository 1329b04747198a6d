// The settings page in a real headless chromium: the owner signs in, finds a meter by its
// number, renames it, hides a neighbour's, sets a price, and the dashboard then shows the
// new name and prices the usage; keyboard-reachable controls with names, and no script error.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_harness.h"
#include "auth/password.h"
#include "browser.h"
#include "db/owner_store.h"
#include "db/retention.h"
#include "db/settings.h"

namespace quillaby::web {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using quillaby::testing::Browser;

// What /api/status says of the storage, as the server core writes it (its other members are
// of no concern to the settings page).
constexpr const char* kStatus =
    R"({"storage":{"last_error":null,"db_bytes":123456789,"free_bytes":9876543210,)"
    R"("readings":1500000,"oldest_reading":"2024-04-01T09:30:00.000",)"
    R"("growth_bytes_per_day":2500000,"days_until_full":3950,)"
    R"("retention":{"neighbours_days":30,"household_days":null}}})";

class SettingsBrowser : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto program = Browser::find();
        if (!program)
            GTEST_SKIP() << "chromium is not installed (scripts/setup-deps.sh installs it)";
        auto& d = server.database();
        // Mine is heard most often; the neighbour's R900 less.
        for (int i = 0; i < 6; ++i) d.insertReading(50000101, 7, "SCM", 1000 + 10 * i);
        for (int i = 0; i < 2; ++i) d.insertReading(1500000103, 0, "R900", 700 + i);
        d.insertReading(50000999, 12, "SCM", 5);
        db::storePasswordHash(d, auth::hashPassword("owner-password", {1u << 10, 8, 1}));
        // The status and alerts routes as the server core serves them, with no alert standing.
        // The sign-in limit's clock, moved past the wait after a wrong password.
        api::OwnerContext context = owner();
        context.hooks.limiterClock = [now = limiterNow] { return *now; };
        server.start(api::StatusPages{.json = [] { return std::string(kStatus); },
                                      .metrics = {},
                                      .alerts = [] { return std::string(R"({"alerts":[]})"); }},
                     std::move(context));
        browser = std::make_unique<Browser>(*program);
        page.emplace(browser->newPage());
        page->resize(1280, 1000);
    }
    void TearDown() override {
        if (!browser) return;
        for (const auto& problem : browser->takeProblems()) {
            // The sign-in page's own refused attempt is no script error.
            if (problem.find("401") != std::string::npos) continue;
            ADD_FAILURE() << "page reported: " << problem;
        }
    }

    // What the server core would give the owner's routes; none by default.
    virtual api::OwnerContext owner() { return {}; }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
    bool settled(const std::string& state) {
        return page->waitFor("document.body.dataset.state === '" + state + "'", 15s);
    }
    Json js(const std::string& expression) { return page->evaluate(expression); }

    std::shared_ptr<auth::LoginLimiter::Clock::time_point> limiterNow =
        std::make_shared<auth::LoginLimiter::Clock::time_point>(std::chrono::hours(1000));
    api::testing::ApiHarness server;
    std::unique_ptr<Browser> browser;
    std::optional<Browser::Page> page;
};

TEST_F(SettingsBrowser, SignInRenameHideAndPriceShowOnTheDashboard) {
    page->navigate(base() + "/ui/settings.html");
    ASSERT_TRUE(settled("signed-out")) << js("document.body.dataset.state");
    EXPECT_EQ(js("document.activeElement.id"), "password");

    js("document.getElementById('password').value = 'not-the-password'");
    js("document.getElementById('sign-in-form').requestSubmit()");
    ASSERT_TRUE(page->waitFor("!document.getElementById('error').hidden"));
    EXPECT_EQ(js("document.getElementById('error').textContent"), "wrong password");
    *limiterNow += 1s;  // the wait after a wrong password

    js("document.getElementById('password').value = 'owner-password'");
    js("document.getElementById('sign-in-form').requestSubmit()");
    ASSERT_TRUE(settled("ready")) << js("document.getElementById('error').textContent");

    // Sorted by how often heard; every control has an accessible name.
    EXPECT_EQ(js("[...document.querySelectorAll('#meters tr')].map((r) => r.dataset.ert)"),
              Json::parse(R"(["50000101","1500000103","50000999"])"));
    EXPECT_EQ(js(R"([...document.querySelectorAll('#owner input, #owner select, #owner button')]
                   .filter((e) => !(e.labels?.length || e.getAttribute('aria-label') ||
                                    e.textContent.trim())).map((e) => e.id))"),
              Json::array());

    // The number printed on the meter finds it.
    js("(() => { const s = document.getElementById('search'); s.value = '0999'; "
       "s.dispatchEvent(new Event('input')); })()");
    EXPECT_EQ(js("[...document.querySelectorAll('#meters tr')].filter((r) => !r.hidden)"
                 ".map((r) => r.dataset.ert)"),
              Json::parse(R"(["50000999"])"));

    js("document.getElementById('m50000101-name').value = 'Kitchen'");
    js("document.querySelector('[aria-label=\"Save meter 50000101\"]').click()");
    ASSERT_TRUE(
        page->waitFor("document.getElementById('status').textContent === "
                      "'Meter 50000101 saved.'"));
    js("document.getElementById('m1500000103-hidden').checked = true");
    js("document.querySelector('[aria-label=\"Save meter 1500000103\"]').click()");
    ASSERT_TRUE(
        page->waitFor("document.getElementById('status').textContent === "
                      "'Meter 1500000103 saved.'"));

    js("document.getElementById('price-electric').value = '0.25'");
    js("document.getElementById('currency').value = 'EUR'");
    js("document.getElementById('prices-form').requestSubmit()");
    ASSERT_TRUE(page->waitFor("document.getElementById('status').textContent === 'Prices saved.'"));

    // Backups: off until a folder is chosen (this API keeps none). The download goes with the
    // session: the answer is the server's own refusal, not "sign in first".
    js("document.getElementById('backup-download').click()");
    ASSERT_TRUE(page->waitFor("!document.getElementById('error').hidden"));
    EXPECT_EQ(js("document.getElementById('error').textContent"), "this server keeps no backups");
    EXPECT_EQ(js("document.body.dataset.state"), "ready");
    for (const auto& problem : browser->takeProblems()) {
        if (problem.find("401") != std::string::npos) continue;  // the wrong password above
        EXPECT_NE(problem.find("404 (Not Found) http://127.0.0.1:"), std::string::npos) << problem;
        EXPECT_TRUE(problem.ends_with("/api/backup")) << problem;
    }
    EXPECT_EQ(js("document.getElementById('backup-last').textContent"),
              "Automatic backups are off: choose a folder. ");
    EXPECT_EQ(js("document.getElementById('backup-now').disabled"), true);

    // The README's picture: the whole list, from the top.
    js("(() => { const s = document.getElementById('search'); s.value = ''; "
       "s.dispatchEvent(new Event('input')); document.activeElement.blur(); "
       "window.scrollTo(0, 0); })()");
    const std::string png = page->screenshot();
    std::ofstream(std::string(QUILLABY_BUILD_DIR) + "/settings-page.png", std::ios::binary) << png;

    // The dashboard: the new name, the neighbour gone, the usage priced.
    page->navigate(base() + "/#meter=50000101&period=7d");
    ASSERT_TRUE(settled("ready"));
    EXPECT_EQ(js("[...document.querySelectorAll('#meter-list a.meter')].length"), 2);
    EXPECT_NE(
        js("document.getElementById('meter-list').textContent").get<std::string>().find("Kitchen"),
        std::string::npos);
    EXPECT_NE(js("document.getElementById('totals').textContent").get<std::string>().find("cost"),
              std::string::npos)
        << js("document.getElementById('totals').textContent");
    // The period shown, as CSV from the day it starts.
    EXPECT_EQ(js("new URL(document.getElementById('csv-day').href).search"),
              "?every=day&from=" + js("(() => { const d = new Date(Date.now() - 7 * 864e5); "
                                      "return d.toISOString().slice(0, 10); })()")
                                       .get<std::string>());
    EXPECT_EQ(js("fetch(document.getElementById('csv-hour').href).then((r) => r.text())"
                 ".then((t) => t.split('\\r\\n')[0])"),
              "start,usage,unit,cost,currency,samples,estimated");

    // Signed out, the page asks for the password again and writes are refused.
    page->navigate(base() + "/ui/settings.html");
    ASSERT_TRUE(settled("ready"));
    js("document.getElementById('sign-out').click()");
    ASSERT_TRUE(settled("signed-out"));
    EXPECT_EQ(js("fetch('/api/meters/50000101', {method: 'PATCH', headers: {'X-Requested-With': "
                 "'quillaby'}, body: '{\"name\":\"x\"}'}).then((r) => r.status)"),
              401);
}

// The Storage card: the figures of the status, and the retention saved through the API.
TEST_F(SettingsBrowser, TheStorageCardShowsTheFiguresAndSavesTheRetention) {
    page->navigate(base() + "/ui/settings.html");
    ASSERT_TRUE(settled("signed-out"));
    js("document.getElementById('password').value = 'owner-password'");
    js("document.getElementById('sign-in-form').requestSubmit()");
    ASSERT_TRUE(settled("ready"));
    ASSERT_TRUE(page->waitFor("document.querySelectorAll('#storage-figures dd').length === 5"));
    EXPECT_EQ(js("[...document.querySelectorAll('#storage-figures dd')].map((d) => d.textContent)"),
              Json::parse(R"(["123 MB", "9.9 GB", ")" +
                          js("(1500000).toLocaleString()").get<std::string>() +
                          R"(", "2024-04-01 09:30", "2.5 MB a day; the disk is full in about )" +
                          js("(3950).toLocaleString()").get<std::string>() + R"( days"])"));
    EXPECT_EQ(js("document.getElementById('keep-neighbours').value"), "30");
    EXPECT_EQ(js("document.getElementById('keep-household-forever').checked"), true);
    EXPECT_EQ(js("document.getElementById('keep-household').disabled"), true);

    js("document.getElementById('keep-neighbours').value = '14'");
    js("(() => { const f = document.getElementById('keep-household-forever'); f.checked = false; "
       "f.dispatchEvent(new Event('change')); })()");
    js("document.getElementById('keep-household').value = '3650'");
    js("document.getElementById('retention-form').requestSubmit()");
    ASSERT_TRUE(page->waitFor(
        "document.getElementById('retention-status').textContent.startsWith('Retention saved')"));
    EXPECT_EQ(db::Settings(server.database()).retention(), (db::Retention{14, 3650}));

    // A retention out of range is refused by the server, and said so on the card.
    js("document.getElementById('keep-neighbours').value = '0'");
    js("document.getElementById('retention-form').noValidate = true");
    js("document.getElementById('retention-form').requestSubmit()");
    ASSERT_TRUE(
        page->waitFor("document.getElementById('retention-status').classList.contains('error')"));
    EXPECT_NE(js("document.getElementById('retention-status').textContent")
                  .get<std::string>()
                  .find("'neighbours_days' must be an integer from 1 to 36500"),
              std::string::npos);
    EXPECT_EQ(db::Settings(server.database()).retention(), (db::Retention{14, 3650}));
    // The refused write is the page's 400, no script error.
    for (const auto& problem : browser->takeProblems())
        EXPECT_NE(problem.find("400"), std::string::npos) << problem;
}

TEST_F(SettingsBrowser, WithoutAPasswordThePageNamesTheCommand) {
    db::ServerDatabase& d = server.database();
    d.connection().exec("DELETE FROM settings WHERE key='password_hash'");
    page->navigate(base() + "/ui/settings.html");
    ASSERT_TRUE(settled("no-password"));
    EXPECT_NE(js("document.getElementById('no-password').textContent")
                  .get<std::string>()
                  .find("quillaby-server --set-password"),
              std::string::npos);
}

// The meter named "Kitchen" is the household's and loud; the others are heard faintly or not
// since the start.
class SettingsSignalBrowser : public SettingsBrowser {
  protected:
    api::OwnerContext owner() override {
        api::OwnerContext context{std::make_shared<api::OwnerState>(), {}};
        context.hooks.signal = [](std::int64_t ert) -> std::optional<meter::SignalFigures> {
            if (ert == 50000101) return meter::SignalFigures{21.0f, 22.0f, 20};
            if (ert == 50000999) return meter::SignalFigures{4.0f, 4.5f, 2};
            return std::nullopt;
        };
        context.hooks.isHousehold = [](const db::MeterRecord& m) { return m.ertId == 50000101; };
        return context;
    }
};

// The number on the display finds the meter, the loudest is marked, its row comes up in "My
// meters"; the household's meter shows its reception, and every meter its signal.
TEST_F(SettingsSignalBrowser, FindMyMeterAndReception) {
    page->navigate(base() + "/ui/settings.html");
    ASSERT_TRUE(settled("signed-out"));
    js("document.getElementById('password').value = 'owner-password'");
    js("document.getElementById('sign-in-form').requestSubmit()");
    ASSERT_TRUE(settled("ready")) << js("document.getElementById('error').textContent");

    // 1,050 Wh is 1.05 kWh on the display of the electric meter.
    js("document.getElementById('display').value = '1.05'");
    js("document.getElementById('find-form').requestSubmit()");
    ASSERT_TRUE(page->waitFor("document.querySelectorAll('#find-results tr').length === 3"))
        << js("document.getElementById('error').textContent");
    EXPECT_EQ(js("document.querySelector('#find-results tr').dataset.ert"), "50000101");
    const std::string first = js("document.querySelector('#find-results tr').textContent");
    EXPECT_NE(first.find("matches"), std::string::npos) << first;
    EXPECT_NE(first.find("22.0 dB"), std::string::npos) << first;
    EXPECT_NE(first.find("loudest"), std::string::npos) << first;
    js("document.querySelector('[aria-label=\"Show meter 50000101 in My meters\"]').click()");
    EXPECT_EQ(js("[...document.querySelectorAll('#meters tr')].filter((r) => !r.hidden)"
                 ".map((r) => r.dataset.ert)"),
              Json::parse(R"(["50000101"])"));

    // A display that is no number is refused before it is sent.
    js("document.getElementById('display').value = '12a'");
    js("document.getElementById('find-form').requestSubmit()");
    ASSERT_TRUE(page->waitFor("!document.getElementById('error').hidden"));
    EXPECT_NE(js("document.getElementById('error').textContent").get<std::string>().find("display"),
              std::string::npos);

    // Reception: the household's meter only, against what SCM sends.
    EXPECT_EQ(js("[...document.querySelectorAll('#reception-rows tr')].map((r) => r.dataset.ert)"),
              Json::parse(R"(["50000101"])"));
    const std::string reception = js("document.querySelector('#reception-rows tr').textContent");
    EXPECT_NE(reception.find("about 120"), std::string::npos) << reception;
    EXPECT_EQ(js("document.querySelector('[data-signal=\"1500000103\"]').textContent"),
              "not heard since the start");
    EXPECT_EQ(js("document.querySelectorAll('[data-signal=\"50000101\"] .bar.on').length"), 4);
}

}  // namespace
}  // namespace quillaby::web
