// Tariffs over real HTTP: the owner's route with its checks, unit costs as the flat tariff
// from the beginning of time, costs in the dashboard from a time-of-use tariff, and the bill.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_harness.h"
#include "auth/password.h"
#include "db/owner_store.h"

namespace quillaby::api::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr auth::ScryptCost kCheap{1u << 10, 8, 1};
const Fields kOwnHeaders = {{"X-Requested-With", "quillaby"}, {"Content-Type", "application/json"}};

// A household's tariffs: flat until June 2026, then time-of-use; tiered gas; no water price.
constexpr const char* kExample = R"({"bill_day": 28,
  "electric": [{"from": "2000-01-01", "currency": "USD", "fixed_per_day": 0.3, "price": 0.12},
               {"from": "2026-06-01", "currency": "USD", "fixed_per_day": 0.5, "time_of_use":
                 {"default": 0.10, "bands": [{"days": "weekdays", "hours": [16, 21],
                                              "months": [6, 7, 8], "price": 0.30}]}}],
  "gas": [{"from": "2000-01-01", "currency": "USD", "fixed_per_day": 0.25,
           "tiers": [{"up_to": 100, "price": 1.0}, {"up_to": null, "price": 1.6}]}],
  "water": []})";

class TariffTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db::storePasswordHash(harness.database(), auth::hashPassword("owner-password", kCheap));
    }
    void sql(const std::string& statement) { harness.database().connection().exec(statement); }
    // One reading an hour, each 1 unit (of the raw counter, times `step`) above the one
    // before, from `from` up to the clock's now (2024-05-01T12:00), inserted at once.
    void hourly(std::int64_t ert, std::int64_t type, const char* from, std::int64_t step) {
        harness.database().insertReading(ert, type, "SCM", 0);
        sql("DELETE FROM readings");
        sql("WITH RECURSIVE h(n, t) AS (SELECT 0, datetime('" + std::string(from) +
            "') UNION ALL SELECT n + 1, datetime(t, '+1 hour') FROM h WHERE t < "
            "'2024-05-01 12:00:00') INSERT INTO readings(meter_id, consumption, timestamp, "
            "protocol) SELECT (SELECT id FROM meters WHERE ert_id = " +
            std::to_string(ert) + "), n * " + std::to_string(step) +
            ", strftime('%Y-%m-%dT%H:%M:%S.000', t), 'SCM' FROM h");
    }
    std::string signIn() {
        const auto r = httpRequest(harness.port(), http::verb::post, "/api/session",
                                   R"({"password":"owner-password"})", kOwnHeaders);
        EXPECT_EQ(r.result_int(), 200u) << r.body();
        return Json::parse(r.body()).value("token", "");
    }
    Fields owner() {
        Fields f{{"Authorization", "Bearer " + signIn()}};
        f.insert(f.end(), kOwnHeaders.begin(), kOwnHeaders.end());
        return f;
    }
    Response request(http::verb method, const std::string& target, const std::string& body = {},
                     const Fields& fields = {}) {
        return httpRequest(harness.port(), method, target, body, fields);
    }
    Json getJson(const std::string& target, const Fields& fields = {}) {
        const Response r = request(http::verb::get, target, {}, fields);
        EXPECT_EQ(r.result_int(), 200u) << target << ": " << r.body();
        return Json::parse(r.body());
    }

    TestClock clock;
    ApiHarness harness;
};

TEST_F(TariffTest, TheOwnerSetsTariffsAndUnitCostsStayTheirFirstPeriod) {
    harness.start();
    EXPECT_EQ(request(http::verb::get, "/api/settings/tariffs").result_int(), 401u);
    EXPECT_EQ(request(http::verb::put, "/api/settings/tariffs", kExample, kOwnHeaders).result_int(),
              401u);
    const Fields session = owner();
    EXPECT_EQ(getJson("/api/settings/tariffs", session),
              Json::parse(R"({"bill_day": 1, "electric": [], "gas": [], "water": []})"));

    // A unit cost is the flat tariff from the beginning of time.
    ASSERT_EQ(request(http::verb::put, "/api/settings/unit_costs",
                      R"({"water": 0.004, "currency": "EUR"})", session)
                  .result_int(),
              200u);
    EXPECT_EQ(getJson("/api/settings/tariffs", session)["water"],
              Json::parse(R"([{"from": "1970-01-01", "currency": "EUR", "fixed_per_day": 0.0,
                              "price": 0.004}])"));

    const Response put = request(http::verb::put, "/api/settings/tariffs", kExample, session);
    ASSERT_EQ(put.result_int(), 200u) << put.body();
    EXPECT_EQ(Json::parse(put.body()), Json::parse(kExample));
    EXPECT_EQ(getJson("/api/settings/tariffs", session), Json::parse(kExample));
    // The first electric period is flat: it is the unit cost; gas's is tiered: none; the
    // water list was emptied.
    EXPECT_EQ(getJson("/api/settings/unit_costs"),
              Json::parse(R"({"electric": 0.12, "gas": null, "water": null, "currency": "EUR"})"));
    // Setting a unit cost sets the first period's price and keeps the rest.
    ASSERT_EQ(request(http::verb::put, "/api/settings/unit_costs", R"({"electric": 0.15})", session)
                  .result_int(),
              200u);
    Json expected = Json::parse(kExample);
    expected["electric"][0]["price"] = 0.15;
    EXPECT_EQ(getJson("/api/settings/tariffs", session), expected);

    // Bad input: a clear message, nothing changed.
    const struct {
        const char* body;
        const char* error;
    } bad[] = {
        {R"({"bill_day": 29})", "'bill_day' must be an integer from 1 to 28"},
        {R"({"steam": []})", "unknown key 'steam'"},
        {R"({"gas": [{"from": "2026-01-01", "price": 1, "tiers": []}], "bill_day": 5})",
         "'gas'[0] must have exactly one of 'price', 'tiers' and 'time_of_use'"},
        {R"({"electric": [{"from": "2026-06-01", "time_of_use": {"default": 0.1, "bands":
            [{"days": "weekdays", "hours": [21, 16], "price": 0.3}]}}]})",
         "'electric'[0].time_of_use.bands[0].hours must be [start, end) in hours with 0 <= "
         "start < end <= 24"},
        {"[1]", "the body must be a JSON object"},
    };
    for (const auto& c : bad) {
        const Response r = request(http::verb::put, "/api/settings/tariffs", c.body, session);
        EXPECT_EQ(r.result_int(), 400u) << c.body;
        EXPECT_EQ(Json::parse(r.body()), Json({{"error", c.error}})) << c.body;
    }
    EXPECT_EQ(getJson("/api/settings/tariffs", session), expected);
}

// Peak 16:00 to 21:00 on weekdays at 0.30, else 0.10, 0.50 a day; 1 kWh an hour. The clock
// is Wednesday 2024-05-01 12:00.
TEST_F(TariffTest, TheDashboardPricesEveryHourAtItsBand) {
    hourly(9001, 7, "2024-04-29 12:00:00", 1000);
    harness.start();
    ASSERT_EQ(request(http::verb::put, "/api/settings/tariffs",
                      R"({"electric": [{"from": "2024-01-01", "currency": "USD",
                          "fixed_per_day": 0.5, "time_of_use": {"default": 0.1, "bands":
                          [{"days": "weekdays", "hours": [16, 21], "price": 0.3}]}}]})",
                      owner())
                  .result_int(),
              200u);
    const Json dash = getJson("/api/meters/9001/dashboard?period=7d");
    EXPECT_EQ(dash["unit_cost"], nullptr);  // no one price under time-of-use
    // The last 24 hours: Tuesday 12:00 to Wednesday 12:00, five of them at peak.
    EXPECT_NEAR(dash["totals"]["current"].get<double>(), 24, 1e-9);
    EXPECT_NEAR(dash["totals"]["current_cost"].get<double>(), 5 * 0.3 + 19 * 0.1 + 0.5, 1e-9);
    std::map<std::string, Json> days;
    for (const Json& d : dash["daily"]) days[d["day"]] = d;
    EXPECT_NEAR(days["2024-04-30"]["cost"].get<double>(), 5 * 0.3 + 19 * 0.1 + 0.5, 1e-9);
    // Today so far: twelve hours off peak and half a day's fixed charge.
    EXPECT_NEAR(days["2024-05-01"]["cost"].get<double>(), 12 * 0.1 + 0.25, 1e-9);
    std::map<std::string, Json> hours;
    for (const Json& h : dash["hourly"]) hours[h["hour"]] = h;
    EXPECT_NEAR(hours["2024-04-30T16:00:00"]["cost"].get<double>(), 0.3, 1e-12);
    EXPECT_NEAR(hours["2024-04-30T21:00:00"]["cost"].get<double>(), 0.1, 1e-12);
    // The request's unit cost still prices everything flat.
    const Json flat = getJson("/api/meters/9001/dashboard?period=7d&unit_cost=0.2");
    EXPECT_EQ(flat["unit_cost"], 0.2);
    EXPECT_EQ(flat["totals"]["current_cost"], flat["totals"]["current"].get<double>() * 0.2);
}

// A regular series, 1 kWh an hour since April 2023, at 0.10 and 0.50 a day, billed on the
// 28th. The clock is 2024-05-01 12:00: the cycle runs from April 28th to May 27th.
TEST_F(TariffTest, TheBillProjectsARegularSeriesToTheTruth) {
    hourly(9002, 7, "2023-04-01 00:00:00", 1000);
    harness.start();
    ASSERT_EQ(request(http::verb::put, "/api/settings/tariffs",
                      R"({"bill_day": 28, "electric": [{"from": "2000-01-01", "currency": "USD",
                          "fixed_per_day": 0.5, "price": 0.1}]})",
                      owner())
                  .result_int(),
              200u);
    const Json bill = getJson("/api/meters/9002/bill");
    EXPECT_EQ(bill["unit"], "kWh");
    EXPECT_EQ(bill["currency"], "USD");
    EXPECT_EQ(bill["bill_day"], 28);
    const Json& current = bill["current"];
    EXPECT_EQ(current["start"], "2024-04-28");
    EXPECT_EQ(current["end"], "2024-05-27");
    EXPECT_EQ(current["days"], 30);
    EXPECT_NEAR(current["usage"].get<double>(), 84, 1e-9);
    EXPECT_NEAR(current["cost"].get<double>(), 8.4 + 3.5 * 0.5, 1e-9);
    EXPECT_NEAR(current["projected_usage"].get<double>(), 720, 1e-6);
    EXPECT_NEAR(current["projected_cost"].get<double>(), 72 + 30 * 0.5, 1e-6);
    const Json& previous = bill["previous"];
    EXPECT_EQ(previous["start"], "2024-03-28");
    EXPECT_EQ(previous["end"], "2024-04-27");
    EXPECT_NEAR(previous["usage"].get<double>(), 744, 1e-6);
    EXPECT_NEAR(previous["cost"].get<double>(), 74.4 + 31 * 0.5, 1e-6);
    EXPECT_EQ(previous["complete"], true);
    const Json& yearAgo = bill["year_ago"];
    EXPECT_EQ(yearAgo["start"], "2023-04-28");
    EXPECT_EQ(yearAgo["end"], "2023-05-27");
    EXPECT_NEAR(yearAgo["usage"].get<double>(), 720, 1e-6);

    EXPECT_EQ(request(http::verb::get, "/api/meters/777/bill").result_int(), 404u);
    EXPECT_EQ(request(http::verb::get, "/api/meters/abc/bill").result_int(), 400u);
}

// Without a year of readings there is no year-ago cycle; without a price no cost. Without a
// bill day the cycles are calendar months: May, 31 days of 24 kWh.
TEST_F(TariffTest, ABillWithoutHistoryOrPrice) {
    hourly(9003, 7, "2024-04-10 00:00:00", 1000);
    harness.start();
    const Json bill = getJson("/api/meters/9003/bill");
    EXPECT_EQ(bill["year_ago"], nullptr);
    EXPECT_EQ(bill["currency"], nullptr);
    EXPECT_EQ(bill["current"]["cost"], nullptr);
    EXPECT_EQ(bill["current"]["projected_cost"], nullptr);
    EXPECT_EQ(bill["current"]["start"], "2024-05-01");
    EXPECT_NEAR(bill["current"]["projected_usage"].get<double>(), 744, 1e-6);
    EXPECT_EQ(bill["previous"]["complete"], false);
}

}  // namespace
}  // namespace quillaby::api::testing
