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
#include "util/time.h"

namespace quillaby::web {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using quillaby::testing::Browser;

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
        // A receiver in the garage hears the household's meter too.
        d.connection().exec("UPDATE meters SET name = 'House' WHERE ert_id = 50000101");
        d.storeHeard({50000101, 7, "SCM", 1070, std::nullopt, util::now(), "0b95bc4f3b75", -17.5},
                     "ffffffffffff", true);
        db::storePasswordHash(d, auth::hashPassword("owner-password", {1u << 10, 8, 1}));
        // The alerts route as the server core serves it, with none standing.
        server.start(api::StatusPages{
            .json = {}, .metrics = {}, .alerts = [] { return std::string(R"({"alerts":[]})"); }});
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

    std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
    bool settled(const std::string& state) {
        return page->waitFor("document.body.dataset.state === '" + state + "'", 15s);
    }
    Json js(const std::string& expression) { return page->evaluate(expression); }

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

    // The receivers: the garage's, with the household's meter it hears and at what signal.
    EXPECT_EQ(js("[...document.querySelectorAll('#receivers tr')].map((r) => r.dataset.host)"),
              Json::parse(R"(["0b95bc4f3b75"])"));
    const std::string heard = js("document.getElementById('receivers').textContent");
    EXPECT_NE(heard.find("House (50000101): 1 reading, -17.5 dB"), std::string::npos) << heard;
    js("document.getElementById('rx-0b95bc4f3b75-name').value = 'Garage'");
    js("document.querySelector('[aria-label=\"Save receiver 0b95bc4f3b75\"]').click()");
    ASSERT_TRUE(
        page->waitFor("document.getElementById('status').textContent === "
                      "'Receiver 0b95bc4f3b75 saved.'"));
    EXPECT_EQ(server.database().allReceivers({})[0].name, "Garage");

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

    // Signed out, the page asks for the password again and writes are refused.
    page->navigate(base() + "/ui/settings.html");
    ASSERT_TRUE(settled("ready"));
    js("document.getElementById('sign-out').click()");
    ASSERT_TRUE(settled("signed-out"));
    EXPECT_EQ(js("fetch('/api/meters/50000101', {method: 'PATCH', headers: {'X-Requested-With': "
                 "'quillaby'}, body: '{\"name\":\"x\"}'}).then((r) => r.status)"),
              401);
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

}  // namespace
}  // namespace quillaby::web
