// A household's first run on the settings page in a real headless chromium: the password
// chosen with the set-up code, the household's settings card (the environment's settings
// shown as such, the prices naming their units), the readings in their units, and "Hide all
// others" keeping the household's meters.
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_harness.h"
#include "auth/password.h"
#include "browser.h"
#include "db/owner_store.h"
#include "db/settings.h"

namespace quillaby::web {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using quillaby::testing::Browser;

constexpr const char* kCode = "K7QM3XPA9R";
constexpr const char* kStatus =
    R"({"storage":{"last_error":null,"db_bytes":123456,"free_bytes":987654321,"readings":15,)"
    R"("oldest_reading":"2024-04-01T09:30:00.000","growth_bytes_per_day":null,)"
    R"("days_until_full":null,"retention":{"neighbours_days":30,"household_days":null}}})";

class FirstRunBrowser : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto program = Browser::find();
        if (!program)
            GTEST_SKIP() << "chromium is not installed (scripts/setup-deps.sh installs it)";
        auto& d = server.database();
        // Mine (named) and the one at the address are the household's; three neighbours.
        for (int i = 0; i < 6; ++i) d.insertReading(50000101, 7, "SCM", 7225000 + 45 * i);
        for (int i = 0; i < 3; ++i) d.insertReading(50000102, 12, "SCM", 500 + i);
        for (std::int64_t n : {60000001, 60000002, 60000003}) d.insertReading(n, 7, "SCM", 100);
        db::MeterPatch named;
        named.name = "Kitchen";
        db::patchMeter(d, 50000101, named);
        d.connection().exec(
            "INSERT INTO addresses(label, added_at) VALUES ('Home', '2024-01-01T00:00:00.000')");
        db::MeterPatch linked;
        linked.addressId = std::optional<std::int64_t>(1);
        db::patchMeter(d, 50000102, linked);
        db::storeSetupCodeHash(d, auth::sha256Hex(kCode));
        api::OwnerContext context{std::make_shared<api::OwnerState>(), {}};
        context.hooks.isHousehold = [](const db::MeterRecord& m) {
            return m.addressId.has_value() || m.name != "Meter " + std::to_string(m.ertId);
        };
        context.hooks.environmentSets = [](std::string_view name) {
            return name == "QUILLABY_ALERT_URL";
        };
        // The status and alerts as the server core serves them (the storage card reads the
        // status).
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
            // The refused attempts of the tests are the server's answers, no script error.
            if (problem.find("401") != std::string::npos) continue;
            ADD_FAILURE() << "page reported: " << problem;
        }
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
    bool settled(const std::string& state) {
        return page->waitFor("document.body.dataset.state === '" + state + "'", 15s);
    }
    Json js(const std::string& expression) { return page->evaluate(expression); }
    void set(const std::string& id, const std::string& value) {
        js("document.getElementById('" + id + "').value = " + Json(value).dump());
    }
    // Sets the password with the code on the page; the page is then the owner's.
    void setUpOnThePage() {
        page->navigate(base() + "/ui/settings.html");
        ASSERT_TRUE(settled("no-password"));
        EXPECT_EQ(js("document.activeElement.id"), "setup-code");
        set("setup-code", "k7qm-3xpa9r");  // as people type it
        set("setup-password", "first-password");
        set("setup-again", "first-password");
        js("document.getElementById('setup-form').requestSubmit()");
        ASSERT_TRUE(settled("ready")) << js("document.getElementById('error').textContent");
    }

    api::testing::ApiHarness server;
    std::unique_ptr<Browser> browser;
    std::optional<Browser::Page> page;
};

TEST_F(FirstRunBrowser, ThePasswordIsChosenWithTheSetUpCode) {
    page->navigate(base() + "/ui/settings.html");
    ASSERT_TRUE(settled("no-password"));
    set("setup-code", kCode);
    set("setup-password", "first-password");
    set("setup-again", "first-passwork");
    js("document.getElementById('setup-form').requestSubmit()");
    ASSERT_TRUE(page->waitFor("!document.getElementById('error').hidden"));
    EXPECT_EQ(js("document.getElementById('error').textContent"),
              "The two passwords differ; type the same one twice.");
    set("setup-code", "WRONGCODE2");
    set("setup-again", "first-password");
    js("document.getElementById('setup-form').requestSubmit()");
    ASSERT_TRUE(
        page->waitFor("document.getElementById('error').textContent === 'wrong set-up code'"));
    EXPECT_FALSE(db::Settings(server.database()).passwordHash().has_value());

    std::this_thread::sleep_for(1100ms);  // the wait after a wrong code
    setUpOnThePage();
    EXPECT_EQ(js("document.getElementById('status').textContent"),
              "Password set. You are signed in.");
    EXPECT_TRUE(auth::verifyPassword("first-password",
                                     db::Settings(server.database()).passwordHash().value_or("")));
    EXPECT_FALSE(db::Settings(server.database()).setupCodeHash().has_value());
    // Reloaded, the page asks for the password, not the code.
    js("localStorage.clear()");
    page->navigate(base() + "/ui/settings.html");
    ASSERT_TRUE(settled("signed-out"));
}

TEST_F(FirstRunBrowser, HouseholdSettingsReadingsInTheirUnitsAndHideAllOthers) {
    setUpOnThePage();
    // Readings as the dashboard shows them, in their units.
    EXPECT_EQ(js("document.querySelector('[data-latest=\"50000101\"]').textContent"),
              js("`${(7225.225).toLocaleString(undefined, {maximumFractionDigits: 3})} kWh`"));
    // The household's meters first.
    EXPECT_EQ(
        js("[...document.querySelectorAll('#meters tr')].slice(0, 2).map((r) => r.dataset.ert)"),
        Json::parse(R"(["50000101","50000102"])"));

    // The environment's webhook wins: its field is only shown, and says why.
    EXPECT_EQ(js("document.getElementById('hh-alert_url').disabled"), true);
    EXPECT_EQ(js("document.getElementById('hh-alert_url-env').textContent"),
              "Set by QUILLABY_ALERT_URL in the server's environment, which wins over this field.");
    EXPECT_EQ(js("document.querySelector('label[for=price-water]').textContent"), "Water, per gal");
    js("document.getElementById('hh-water_unit').value = 'm³'");
    set("hh-mqtt_url", "mqtt://homeassistant.local");
    set("hh-mqtt_password", "broker-secret");
    set("hh-alert_silent_hours", "4");
    js("document.querySelector('#hh-meter-ticks input[value=\"60000002\"]').checked = true");
    js("document.getElementById('household-form').requestSubmit()");
    ASSERT_TRUE(
        page->waitFor("document.getElementById('status').textContent === 'Settings saved; they "
                      "take effect now.'"))
        << js("document.getElementById('error').textContent");
    EXPECT_EQ(js("document.querySelector('label[for=price-water]').textContent"), "Water, per m³");
    EXPECT_EQ(js("document.querySelector('label[for=price-gas]').textContent"), "Gas, per CCF");
    auto& d = server.database();
    EXPECT_EQ(db::Settings(d).household(),
              (db::HouseholdValues{{"water_unit", "m³"},
                                   {"mqtt_url", "mqtt://homeassistant.local"},
                                   {"mqtt_password", "broker-secret"},
                                   {"mqtt_meters", "60000002"},
                                   {"alert_silent_hours", "4.0"}}));
    // Written, never shown back.
    EXPECT_EQ(js("document.getElementById('hh-mqtt_password').value"), "");
    EXPECT_EQ(js("document.body.innerHTML.includes('broker-secret')"), false);

    // Hide all others: the owner is told how many, and the household's stay.
    js("window.confirm = (q) => { window.asked = q; return true; }");
    js("document.getElementById('hide-others').click()");
    ASSERT_TRUE(
        page->waitFor("document.getElementById('status').textContent === '3 meters hidden.'"))
        << js("document.getElementById('error').textContent");
    EXPECT_EQ(
        js("window.asked.startsWith(\"Hide 3 meters that are not the household's, keeping 2\")"),
        true)
        << js("window.asked");
    for (std::int64_t n : {60000001, 60000002, 60000003})
        EXPECT_TRUE(db::meterByErtId(d, n)->hidden) << n;
    for (std::int64_t n : {50000101, 50000102}) EXPECT_FALSE(db::meterByErtId(d, n)->hidden) << n;
}

}  // namespace
}  // namespace quillaby::web
