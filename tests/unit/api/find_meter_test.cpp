// "Find my meter" and the owner's list of meters with how well each is heard, over real HTTP:
// only for the signed-in owner, a clear 400 for a display that is no number, and the meters
// ranked by how close their scaled reading, moved on by their use, is to the display.
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_harness.h"
#include "auth/password.h"
#include "db/owner_store.h"

namespace quillaby::api::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

constexpr std::int64_t kElectric = 50000101;  // the household's, loud
constexpr std::int64_t kGas = 50000202;       // a neighbour's, faint
constexpr std::int64_t kR900 = 1500000103;    // heard once, long ago, never since the start

class FindMeterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& d = harness.database();
        // 12,300.000 kWh six days ago, 12,345.678 kWh two hours ago: 45.678 kWh in 142 hours.
        d.insertReading(kElectric, 7, "SCM", 12'300'000, std::nullopt, baseTime() - 144h);
        d.insertReading(kElectric, 7, "SCM", 12'345'678, std::nullopt, baseTime() - 2h);
        d.insertReading(kGas, 2, "SCM", 1'234'500, std::nullopt, baseTime() - 1h);
        d.insertReading(kR900, 0, "R900", 987'654, std::nullopt, baseTime() - 48h);
        db::storePasswordHash(d, auth::hashPassword("owner-password", {1u << 10, 8, 1}));
        OwnerContext owner{std::make_shared<OwnerState>(), {}};
        owner.hooks.signal = [](std::int64_t ert) -> std::optional<meter::SignalFigures> {
            if (ert == kElectric) return meter::SignalFigures{21.5f, 22.0f, 20};
            if (ert == kGas) return meter::SignalFigures{8.75f, 9.0f, 3};
            return std::nullopt;
        };
        owner.hooks.isHousehold = [](const db::MeterRecord& m) { return m.ertId == kElectric; };
        harness.start({}, std::move(owner));
        const auto r = httpRequest(
            harness.port(), http::verb::post, "/api/session", R"({"password":"owner-password"})",
            {{"X-Requested-With", "quillaby"}, {"Content-Type", "application/json"}});
        ASSERT_EQ(r.result_int(), 200) << r.body();
        token = Json::parse(r.body())["token"];
    }

    Response get(std::string_view target, bool signedIn = true) {
        Fields fields;
        if (signedIn) fields.emplace_back("Authorization", "Bearer " + token);
        return httpRequest(harness.port(), http::verb::get, target, {}, fields);
    }
    Json match(std::string_view display) {
        const auto r = get("/api/meters/match?display=" + std::string(display));
        EXPECT_EQ(r.result_int(), 200) << r.body();
        return Json::parse(r.body());
    }

    TestClock clock;
    ApiHarness harness;
    std::string token;
};

TEST_F(FindMeterTest, OnlyTheOwnerAsksAndADisplayMustBeANumber) {
    EXPECT_EQ(get("/api/meters/match?display=12345", false).result_int(), 401);
    for (const char* target :
         {"/api/meters/match", "/api/meters/match?display=", "/api/meters/match?display=abc",
          "/api/meters/match?display=1.2.3", "/api/meters/match?display=-5",
          "/api/meters/match?display=1234567890123"}) {
        SCOPED_TRACE(target);
        const auto r = get(target);
        EXPECT_EQ(r.result_int(), 400);
        EXPECT_EQ(Json::parse(r.body())["error"],
                  "'display' must be the number shown on the meter: digits, with or without the "
                  "decimals (for example 12345.6), at most 12");
    }
}

TEST_F(FindMeterTest, RanksTheMetersByTheirScaledReadingMovedOnByTheirUse) {
    // 12,345.678 kWh two hours ago, about 0.32 kWh an hour since: 12,346.3 lies within.
    const Json found = match("12346.3");
    EXPECT_EQ(found["display"], 12346.3);
    const Json& c = found["candidates"];
    ASSERT_EQ(c.size(), 3u) << found.dump();
    EXPECT_EQ(c[0]["ert_id"], kElectric);
    EXPECT_EQ(c[0]["kind"], "electric");
    EXPECT_EQ(c[0]["unit"], "kWh");
    EXPECT_EQ(c[0]["reading"], 12345.678);
    EXPECT_NEAR(c[0]["expected"].get<double>(), 12345.678 + 2 * 45.678 / 142, 1e-5);
    EXPECT_EQ(c[0]["difference"], 0);
    EXPECT_EQ(c[0]["signal_db"], 21.5);
    EXPECT_EQ(c[0]["signal_median_db"], 22.0);
    EXPECT_EQ(c[0]["heard_24h"], 1);
    EXPECT_EQ(c[0]["loudest"], true);
    // The gas meter reads 12,345.00 CCF and has not moved.
    EXPECT_EQ(c[1]["ert_id"], kGas);
    EXPECT_EQ(c[1]["unit"], "CCF");
    EXPECT_NEAR(c[1]["difference"].get<double>(), 1.3, 1e-6);
    EXPECT_EQ(c[1]["loudest"], false);
    // Not heard since the start: no signal, not heard in the last day.
    EXPECT_EQ(c[2]["ert_id"], kR900);
    EXPECT_EQ(c[2]["signal_db"], nullptr);
    EXPECT_EQ(c[2]["heard_24h"], 0);
    EXPECT_EQ(c[2]["unit"], nullptr);

    // The R900 meter's raw counter; without decimals both SCM meters fit, the louder first.
    EXPECT_EQ(match("987654")["candidates"][0]["ert_id"], kR900);
    const Json both = match("12345")["candidates"];
    EXPECT_EQ(both[0]["ert_id"], kElectric);
    EXPECT_EQ(both[0]["difference"], 0);
    EXPECT_EQ(both[1]["ert_id"], kGas);
    EXPECT_EQ(both[1]["difference"], 0);
}

TEST_F(FindMeterTest, TheOwnersListSaysHowWellEachMeterIsHeard) {
    const auto r = get("/api/meters?hidden=1");
    ASSERT_EQ(r.result_int(), 200);
    std::map<std::int64_t, Json> byErt;
    for (const Json& m : Json::parse(r.body())) byErt[m["ert_id"].get<std::int64_t>()] = m;
    const Json& electric = byErt.at(kElectric);
    EXPECT_EQ(electric["signal_db"], 21.5);
    EXPECT_EQ(electric["signal_median_db"], 22.0);
    EXPECT_EQ(electric["heard_24h"], 1);
    EXPECT_EQ(electric["heard_7d"], 2);
    EXPECT_EQ(electric["sends_per_hour"], 120);
    EXPECT_EQ(electric["household"], true);
    const Json& r900 = byErt.at(kR900);
    EXPECT_EQ(r900["signal_db"], nullptr);
    EXPECT_EQ(r900["heard_24h"], 0);
    EXPECT_EQ(r900["sends_per_hour"], 257);
    EXPECT_EQ(r900["household"], false);
    // Not on the public list.
    EXPECT_THAT(httpRequest(harness.port(), http::verb::get, "/api/meters").body(),
                ::testing::Not(HasSubstr("signal_db")));
}

}  // namespace
}  // namespace quillaby::api::testing
