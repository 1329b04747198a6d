// The dashboard over real HTTP: scaling, pricing, periods, weather and the empty dashboard.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_harness.h"
#include "db/sqlite.h"

namespace quillaby::api::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// clock is declared before harness, so it is built first and destroyed last. util::now() therefore
// stays pinned while the harness shuts down.
class DashboardTest : public ::testing::Test {
  protected:
    void reading(std::chrono::microseconds ago, std::int64_t ert, std::int64_t type,
                 std::int64_t consumption) {
        // The clock is moved back only for the insert, so the stored reading time is `ago` before
        // base time; it is then set back to base time.
        clock.setAgo(ago);
        harness.database().insertReading(ert, type, "SCM", consumption);
        clock.set(baseTime());
    }
    // Runs on the test's own connection, before start(), for rows that ServerDatabase offers no
    // call for.
    void sql(const std::string& statement) { harness.database().connection().exec(statement); }

    Response get(const std::string& target) {
        return httpRequest(harness.port(), http::verb::get, target);
    }

    TestClock clock;
    ApiHarness harness;
};

// Every part of a full dashboard for a meter of unknown kind (scale 1) with an address,
// priced from the request. Clock: Wednesday 2024-05-01T12:00:00.
TEST_F(DashboardTest, FullDashboardHasEveryPartInOrder) {
    const std::int64_t ert = 7001;
    // Usage is spread between readings; the counter stands still between the busy hours.
    reading(72h, ert, 11, 1000);          // Sunday 2024-04-28 12:00
    reading(72h - 30min, ert, 11, 1250);  // same hour: usage 250
    reading(48h, ert, 11, 1250);          // Monday, a lone reading: usage 0
    reading(2h, ert, 11, 1250);           // today 10:00
    reading(90min, ert, 11, 1350);        // 10:30: usage 100
    reading(1h, ert, 11, 1350);           // 11:00
    reading(15min, ert, 11, 1380);        // 11:45: usage 30
    // Address 1 is then given to every meter, so its weather rows apply to ert 7001.
    sql("INSERT INTO addresses(label, lat, lng, added_at) VALUES ('Home', 40.0, -75.0, "
        "'2024-01-01T00:00:00.000')");
    sql("UPDATE meters SET address_id = 1");
    // Two current-weather rows: the dashboard shows the one fetched later (11:00).
    sql("INSERT INTO weather(address_id, temp_f, condition, humidity, wind_mph, fetched_at) VALUES "
        "(1, 55.0, 'Cloudy', 80, 3.5, '2024-05-01T09:00:00.000'), "
        "(1, 61.5, 'Sunny', 40, 7.25, '2024-05-01T11:00:00.000')");
    // No row for 2024-04-29: that day's temperatures are null between two days that have them.
    sql("INSERT INTO daily_weather(address_id, day, avg_temp_f, max_temp_f, min_temp_f, source, "
        "fetched_at) VALUES "
        "(1, '2024-04-28', 60.5, 70.0, 50.0, 'test', '2024-05-01T00:00:00.000'), "
        "(1, '2024-04-30', 58.0, 65.0, 51.0, 'test', '2024-05-01T00:00:00.000'), "
        "(1, '2024-05-01', NULL, 72, 55.25, 'test', '2024-05-01T00:00:00.000')");
    // Started after all set-up, so the API sees every row from its first request.
    harness.start();

    const Response response = get("/api/meters/7001/dashboard?unit_cost=0.5");
    ASSERT_EQ(response.result_int(), 200u);
    Json dashboard = Json::parse(response.body());
    // The heat map holds every hour from Sunday 12:00 to today 11:00; the test looks at those
    // with readings (the others have no usage). Its row order is not part of the contract.
    auto& heatmap = dashboard["heatmap"];
    // 72 hourly cells: three days of 24 hours, from Sunday 12:00 up to today 11:00.
    EXPECT_EQ(heatmap.size(), 72u);
    for (const Json& cell : heatmap) {
        // A cell without samples must still show avg_delta 0.
        if (cell["samples"] == 0) {
            EXPECT_EQ(cell["avg_delta"], 0.0) << cell.dump();
        }
    }
    // Empty cells are dropped and the rest sorted by (dow, hour), so the whole-document comparison
    // below does not depend on row order.
    heatmap.erase(std::remove_if(heatmap.begin(), heatmap.end(),
                                 [](const Json& cell) { return cell["samples"] == 0; }),
                  heatmap.end());
    std::sort(heatmap.begin(), heatmap.end(), [](const Json& a, const Json& b) {
        return std::pair(a["dow"].get<int>(), a["hour"].get<int>()) <
               std::pair(b["dow"].get<int>(), b["hour"].get<int>());
    });
    // Worked numbers: today 100 + 30 = 130 over 4 samples, priced 130 × 0.5 = 65; Sunday's hour
    // 250 × 0.5 = 125. dow counts from Sunday (0) to Wednesday (3), and peaks are sorted by usage,
    // largest first. A NULL avg_temp_f stays null, and the integer 72 is written as 72.0. previous
    // is 0.0 because the previous span was not requested.
    EXPECT_EQ(
        dashboard.dump(),
        R"({"period":"7d","unit_cost":0.5,)"
        R"("current_weather":{"temp_f":61.5,"condition":"Sunny","humidity":40,"wind_mph":7.25,)"
        R"("fetched_at":"2024-05-01T11:00:00.000"},)"
        R"("totals":{"current":130.0,"current_cost":65.0,"current_samples":4,"previous":0.0,)"
        R"("previous_samples":0},)"
        R"("hourly":[{"hour":"2024-04-28T12:00:00","delta":250.0,"cost":125.0,"samples":2},)"
        R"({"hour":"2024-04-29T12:00:00","delta":0.0,"cost":0.0,"samples":1},)"
        R"({"hour":"2024-05-01T10:00:00","delta":100.0,"cost":50.0,"samples":2},)"
        R"({"hour":"2024-05-01T11:00:00","delta":30.0,"cost":15.0,"samples":2}],)"
        R"("daily":[{"day":"2024-04-28","delta":250.0,"cost":125.0,"samples":2,"avg_temp_f":60.5,)"
        R"("max_temp_f":70.0,"min_temp_f":50.0},)"
        R"({"day":"2024-04-29","delta":0.0,"cost":0.0,"samples":1,"avg_temp_f":null,)"
        R"("max_temp_f":null,"min_temp_f":null},)"
        R"({"day":"2024-05-01","delta":130.0,"cost":65.0,"samples":4,"avg_temp_f":null,)"
        R"("max_temp_f":72.0,"min_temp_f":55.25}],)"
        R"("heatmap":[{"dow":0,"hour":12,"avg_delta":250.0,"samples":2},)"
        R"({"dow":1,"hour":12,"avg_delta":0.0,"samples":1},)"
        R"({"dow":3,"hour":10,"avg_delta":100.0,"samples":2},)"
        R"({"dow":3,"hour":11,"avg_delta":30.0,"samples":2}],)"
        R"("peaks":[{"hour":"2024-04-28T12:00:00","delta":250.0,"cost":125.0,"temp_f":null},)"
        R"({"hour":"2024-05-01T10:00:00","delta":100.0,"cost":50.0,"temp_f":null},)"
        R"({"hour":"2024-05-01T11:00:00","delta":30.0,"cost":15.0,"temp_f":null},)"
        R"({"hour":"2024-04-29T12:00:00","delta":0.0,"cost":0.0,"temp_f":null}]})");
}

// How far before base time a reading was taken, and the counter value it carried.
struct Reading {
    std::chrono::microseconds ago;
    std::int64_t consumption;
};

// One row of the parameterised test: every reading goes to ert 500 with this type, each setting is
// stored before start, and query is appended to the dashboard path.
struct DashboardCase {
    const char* name;
    std::int64_t ertType;
    std::vector<Reading> readings;
    std::vector<std::pair<const char*, const char*>> settings;
    const char* query;
    // JSON pointer into the dashboard -> expected JSON text of that value.
    std::vector<std::pair<const char*, const char*>> expected;
    // A kind set by hand in the database instead of the one registered (the system itself
    // never stores "water").
    const char* kind = nullptr;
};

// Two readings within one hour (10:00 and 10:30): a usage of 2000 or 250 raw units in that
// hour, that day and the last 24 hours.
const std::vector<Reading> kUsage2000 = {{2h, 1000}, {90min, 3000}};
// Worked numbers for this usage of 250: type 2 shows it as 2.5, while type 0 and the hand-set
// water kind keep 250.0. A stored gas price of 1.5 then gives 2.5 × 1.5 = 3.75, and "-0.5e1" for
// the unknown kind gives 250 × -5 = -1250. For kUsage2000, type 7 shows 2.0, and at 0.25 that
// costs 0.5.
const std::vector<Reading> kUsage250 = {{2h, 100}, {90min, 350}};
// Usage 500 ten days ago (2024-04-21 12:00) and 10 today at 10:00, none in between.
const std::vector<Reading> kOldAndNew = {
    {240h, 1000}, {240h - 30min, 1500}, {2h, 1500}, {90min, 1510}};

// Periods: with kOldAndNew, 7d keeps only today's usage of 10, shown for type 7 as 0.01. 30d
// reaches the 500 of 2024-04-21 but lists no hourly rows. An unknown or differently cased period
// falls back to seven days yet is echoed as sent, and 1yr reaches a reading 200 days back.
// Pricing: a request price beats a stored one, a stored price counts only for its own kind, and
// without either every cost is null.
const DashboardCase kDashboardCases[] = {
    {"Electric2000WithCost",
     7,
     kUsage2000,
     {},
     "?unit_cost=0.25",
     {{"/unit_cost", "0.25"},
      {"/totals/current", "2.0"},
      {"/totals/current_cost", "0.5"},
      {"/totals/current_samples", "2"},
      {"/daily/0/delta", "2.0"},
      {"/daily/0/cost", "0.5"},
      {"/hourly/0/cost", "0.5"},
      {"/peaks/0/cost", "0.5"}}},
    {"GasDailyUsage250",
     2,
     kUsage250,
     {},
     "",
     {{"/daily/0/delta", "2.5"},
      {"/hourly/0/delta", "2.5"},
      {"/peaks/0/delta", "2.5"},
      {"/heatmap/0/avg_delta", "2.5"}}},
    {"UnknownKindKeepsRawUsage",
     0,
     kUsage250,
     {},
     "",
     {{"/daily/0/delta", "250.0"}, {"/totals/current", "250.0"}}},
    {"WaterIsUnscaledAndPricedByItsSetting",
     7,
     kUsage250,
     {{"unit_cost_water", "2"}},
     "",
     {{"/daily/0/delta", "250.0"}, {"/unit_cost", "2.0"}, {"/daily/0/cost", "500.0"}},
     "water"},
    {"WithoutAnyUnitCostEveryCostIsNull",
     7,
     kUsage2000,
     {{"unit_cost_gas", "1"}},
     "",
     {{"/unit_cost", "null"},
      {"/totals/current_cost", "null"},
      {"/hourly/0/cost", "null"},
      {"/daily/0/cost", "null"},
      {"/peaks/0/cost", "null"}}},
    {"StoredUnitCostOfTheKind",
     2,
     kUsage250,
     {{"unit_cost_gas", "1.5"}},
     "",
     {{"/unit_cost", "1.5"}, {"/totals/current_cost", "3.75"}, {"/daily/0/cost", "3.75"}}},
    {"RequestUnitCostBeatsTheSetting",
     2,
     kUsage250,
     {{"unit_cost_gas", "1.5"}},
     "?unit_cost=2",
     {{"/unit_cost", "2.0"}, {"/totals/current_cost", "5.0"}}},
    {"UnknownKindReadsItsOwnSetting",
     0,
     kUsage250,
     {{"unit_cost_unknown", "-0.5e1"}},
     "",
     {{"/unit_cost", "-5.0"}, {"/totals/current_cost", "-1250.0"}}},
    {"SevenDaysLeaveOutOlderPeaks",
     7,
     kOldAndNew,
     {},
     "",
     {{"/period", "\"7d\""},
      {"/peaks", R"([{"hour":"2024-05-01T10:00:00","delta":0.01,"cost":null,"temp_f":null}])"}}},
    {"ThirtyDaysHaveNoHourlyButOlderPeaks",
     7,
     kOldAndNew,
     {},
     "?period=30d",
     {{"/period", "\"30d\""},
      {"/hourly", "[]"},
      {"/peaks/0/hour", "\"2024-04-21T12:00:00\""},
      {"/peaks/0/delta", "0.5"},
      {"/daily/0/day", "\"2024-04-21\""}}},
    {"UnknownPeriodIsSevenDaysEchoed",
     7,
     kOldAndNew,
     {},
     "?period=2w",
     {{"/period", "\"2w\""},
      {"/hourly/0/hour", "\"2024-05-01T10:00:00\""},
      {"/daily/0/day", "\"2024-05-01\""}}},
    {"PeriodIsCaseSensitive",
     7,
     kOldAndNew,
     {},
     "?period=30D",
     {{"/period", "\"30D\""}, {"/daily/0/day", "\"2024-05-01\""}}},
    {"YearReachesBack365Days",
     7,
     {{200 * 24h, 5}, {2h, 5}},
     {},
     "?period=1yr",
     {{"/hourly", "[]"}, {"/daily/0/day", "\"2023-10-14\""}, {"/daily/1/day", "\"2024-05-01\""}}},
    {"NinetyDays",
     7,
     {{100 * 24h, 5}, {80 * 24h, 5}},
     {},
     "?period=90d",
     {{"/daily",
       R"([{"day":"2024-02-11","delta":0.0,"cost":null,"samples":1,"avg_temp_f":null,"max_temp_f":null,"min_temp_f":null}])"}}},
    {"NoAddressNoWeather",
     7,
     kUsage2000,
     {},
     "",
     {{"/current_weather", "null"},
      {"/daily/0/avg_temp_f", "null"},
      {"/daily/0/max_temp_f", "null"},
      {"/daily/0/min_temp_f", "null"}}},
    {"NoReadingsInWindowGivesZerosNotEmptyDashboard",
     7,
     {{30 * 24h, 5}},
     {},
     "",
     {{"/totals",
       R"({"current":0.0,"current_cost":null,"current_samples":0,"previous":0.0,"previous_samples":0})"},
      {"/hourly", "[]"},
      {"/daily", "[]"},
      {"/heatmap", "[]"},
      {"/peaks", "[]"}}},
};

// Makes gtest print the case name in failure messages instead of a byte dump of the struct.
void PrintTo(const DashboardCase& c, std::ostream* os) {
    *os << c.name;
}

class DashboardCaseTest : public DashboardTest,
                          public ::testing::WithParamInterface<DashboardCase> {};

TEST_P(DashboardCaseTest, Values) {
    const DashboardCase& c = GetParam();
    for (const Reading& r : c.readings) reading(r.ago, 500, c.ertType, r.consumption);
    for (const auto& [key, value] : c.settings) harness.database().setSetting(key, value);
    // Runs after the readings were inserted, so the meter row it changes already exists.
    if (c.kind) sql(std::string("UPDATE meters SET kind = '") + c.kind + "'");
    harness.start();
    const Response response = get(std::string("/api/meters/500/dashboard") + c.query);
    ASSERT_EQ(response.result_int(), 200u) << response.body();
    const Json dashboard = Json::parse(response.body());
    // Each value is compared as dumped JSON text, so 2.0 and 2 count as different.
    for (const auto& [pointer, text] : c.expected) {
        SCOPED_TRACE(pointer);
        const Json::json_pointer at(pointer);
        ASSERT_TRUE(dashboard.contains(at)) << response.body();
        EXPECT_EQ(dashboard.at(at).dump(), text);
    }
}

// Names each instance after its case, so the names in the table must be unique and usable as test
// names.
INSTANTIATE_TEST_SUITE_P(Dashboard, DashboardCaseTest, ::testing::ValuesIn(kDashboardCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The significant digits of a JSON number token: "0.00120e+05" has 3 ("120").
std::size_t significantDigits(std::string_view token) {
    // Only the mantissa's digits count: everything from the first e or E on is dropped, as are the
    // sign and the point. Leading and trailing zeros are then stripped, and a mantissa of only
    // zeros such as "0.0" counts as 1.
    std::string digits;
    for (const char c : token.substr(0, token.find_first_of("eE"))) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return 1;
    const auto last = digits.find_last_not_of('0');
    return last - first + 1;
}

// The fewest significant digits with which `value` reads back unchanged.
std::size_t shortestDigits(double value) {
    // Tries 1 to 16 significant digits in %e form and returns the first that parses back to the
    // same double; 17 digits always round-trip. Example: 0.5 prints as "5e-01" at precision 1 and
    // returns 1.
    for (int precision = 1; precision < 17; ++precision) {
        char text[40];
        std::snprintf(text, sizeof text, "%.*e", precision - 1, value);
        if (std::strtod(text, nullptr) == value) return static_cast<std::size_t>(precision);
    }
    return 17;
}

// Every real of an answer is in its shortest round-trip form, also where the arithmetic of
// the dashboard makes values (costs) that nobody typed.
TEST_F(DashboardTest, RealsAreWrittenInTheirShortestForm) {
    for (const Reading& r : kUsage250) reading(r.ago, 500, 7, r.consumption);
    sql("UPDATE meters SET kind = 'water'");
    harness.start();
    // Each price must come back in the body exactly as sent, as well as pass the shortest-form
    // check.
    for (const char* unitCost : {"77.404204", "6890.099999999999", "4565.849999999999"}) {
        SCOPED_TRACE(unitCost);
        const Response response =
            get(std::string("/api/meters/500/dashboard?unit_cost=") + unitCost);
        ASSERT_EQ(response.result_int(), 200u);
        const std::string& body = response.body();
        EXPECT_NE(body.find(std::string("\"unit_cost\":") + unitCost + ","), std::string::npos)
            << body;
        std::size_t reals = 0;
        // Walks the body one number-like token at a time, from a digit or minus sign to the first
        // character that cannot belong to a number.
        for (std::size_t at = 0; at < body.size();) {
            const std::size_t start = body.find_first_of("-0123456789", at);
            if (start == std::string::npos) break;
            std::size_t end = body.find_first_not_of("-+.0123456789eE", start);
            if (end == std::string::npos) end = body.size();
            const std::string token = body.substr(start, end - start);
            at = end;
            // Only a token right after ':', ',' or '[' is a JSON value. Digits inside date and
            // time strings follow other characters, except after a colon in a time, where they
            // hold no point and are skipped below as integers.
            if (body[start - 1] != ':' && body[start - 1] != ',' && body[start - 1] != '[')
                continue;
            if (token.find_first_of(".eE") == std::string::npos) continue;  // an integer
            ++reals;
            SCOPED_TRACE(token);
            EXPECT_EQ(significantDigits(token),
                      shortestDigits(std::strtod(token.c_str(), nullptr)));
        }
        // More than five reals shows that the scan really reached the usages and costs.
        EXPECT_GT(reals, 5u);  // the costs and usages were looked at, not skipped
    }
}

// Ert 501 was never heard. It gets the empty dashboard with integer zeros, no cost keys and a null
// unit_cost, even though an electric price is stored and one is requested. The period is echoed
// after percent-decoding, as raw bytes.
TEST_F(DashboardTest, UnknownErtGivesTheEmptyDashboardWithIntegerZeros) {
    reading(1h, 500, 7, 1);
    harness.database().setSetting("unit_cost_electric", "0.3");
    harness.start();
    struct Case {
        const char* query;
        const char* period;
    };
    for (const Case c : {Case{"", "7d"}, Case{"?period=30d&unit_cost=0.5", "30d"},
                         Case{"?period=%E2%9C%93", "\xE2\x9C\x93"}}) {
        SCOPED_TRACE(c.query);
        const Response response = get(std::string("/api/meters/501/dashboard") + c.query);
        EXPECT_EQ(response.result_int(), 200u);
        EXPECT_EQ(response.body(),
                  std::string(R"({"period":")") + c.period +
                      R"(","unit_cost":null,"totals":{"current":0,"current_samples":0,)"
                      R"("previous":0,"previous_samples":0},"hourly":[],"daily":[],)"
                      R"("heatmap":[],"peaks":[]})");
    }
}

TEST_F(DashboardTest, StoredUnitCostThatIsNoFiniteNumberLeavesTheDashboardUnpriced) {
    reading(2h, 500, 7, 1000);
    reading(1h, 500, 7, 3000);
    // 1e400 is beyond the range of a double, so the stored price is no finite number.
    harness.database().setSetting("unit_cost_electric", "1e400");
    harness.start();
    ::testing::internal::CaptureStderr();
    const Response stored = get("/api/meters/500/dashboard");
    const Response overridden = get("/api/meters/500/dashboard?unit_cost=1");
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(stored.result_int(), 200u);
    const Json body = Json::parse(stored.body());
    EXPECT_EQ(body["unit_cost"], nullptr);
    // 2000 raw units for type 7, shown as 2.0 and left unpriced.
    EXPECT_EQ(body["totals"]["current"], 2.0);
    EXPECT_EQ(body["totals"]["current_cost"], nullptr);
    EXPECT_NE(errors.find("'unit_cost_electric'"), std::string::npos) << errors;
    ASSERT_EQ(overridden.result_int(), 200u);
    // A price in the request still applies when the stored one is unusable: 2.0 × 1 = 2.0.
    EXPECT_EQ(Json::parse(overridden.body())["totals"]["current_cost"], 2.0);
}

// A price so large that a cost is no finite number is refused, not shown as "no price".
TEST_F(DashboardTest, ACostThatOverflowsFailsTheRequest) {
    reading(2h, 600, 0, 1000);
    reading(1h, 600, 0, 1250);  // unknown kind: usage 250, scaled 250.0
    harness.start();
    ::testing::internal::CaptureStderr();
    // 250 × 1e307 = 2.5e309, which exceeds the largest double and fails the request. 250 × 1e300 =
    // 2.5e302 stays finite and is answered.
    const Response huge = get("/api/meters/600/dashboard?unit_cost=1e307");
    const Response fine = get("/api/meters/600/dashboard?unit_cost=1e300");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(huge.result_int(), 500u);
    EXPECT_EQ(huge.body(), R"({"error":"cost out of range"})");
    EXPECT_EQ(fine.result_int(), 200u);
}

// The span before the period, on request only: twice the period's usage less the period's
// own, and complete only when the meter was heard at or before its start. The default answer
// keeps its keys. Clock: 2024-05-01T12:00, so the week before runs from 2024-04-17T12:00 to
// 2024-04-24T12:00.
TEST_F(DashboardTest, PreviousPeriodAndAddressOnlyWhenAskedFor) {
    reading(15 * 24h, 8001, 11, 1000);  // 2024-04-16 12:00
    reading(10 * 24h, 8001, 11, 1500);  // 500 over 5 days: 4 of them in the week before
    reading(3 * 24h, 8001, 11, 2200);   // 700 over 7 days: 3 before, 4 in this week
    reading(1h, 8001, 11, 2200);
    reading(5 * 24h, 8002, 11, 50);  // heard first five days ago
    reading(1h, 8002, 11, 80);
    sql("INSERT INTO addresses(label, lat, lng, added_at) VALUES ('Cabin', 40.0, -75.0, "
        "'2024-01-01T00:00:00.000')");
    sql("UPDATE meters SET address_id = 1 WHERE ert_id = 8001");
    sql("INSERT INTO daily_weather(address_id, day, avg_temp_f, max_temp_f, min_temp_f, source, "
        "fetched_at) VALUES (1, '2024-04-30', 50, 60, 40, 'archive', '2024-05-01T00:00:00.000'), "
        "(1, '2024-05-01', 60, 70.5, 51, 'forecast', '2024-05-01T00:00:00.000')");
    harness.start();

    // The plain answer has neither extra key, and totals.previous stays 0.0.
    const Json plain = Json::parse(get("/api/meters/8001/dashboard?period=7d").body());
    EXPECT_FALSE(plain.contains("previous_period"));
    EXPECT_FALSE(plain.contains("address"));
    EXPECT_EQ(plain["totals"]["previous"], 0.0);

    struct Case {
        std::int64_t ert;
        double previous;
        bool complete;
        const char* firstDay;
        Json label;
        Json high;  // today's, at the address
        Json low;
    };
    // Worked numbers for 8001: 400 of the 500 and 300 of the 700 fall into the previous week, 700
    // in all, priced at 2 as 1400. It is complete because it was first heard on 2024-04-16, before
    // the span starts. 8002 was first heard on 2024-04-26, after the span, and has no address, so
    // its label and temperatures are null.
    for (const Case& c : {Case{8001, 700.0, true, "2024-04-16", "Cabin", 70.5, 51.0},
                          Case{8002, 0.0, false, "2024-04-26", nullptr, nullptr, nullptr}}) {
        SCOPED_TRACE(c.ert);
        const Json dash = Json::parse(get("/api/meters/" + std::to_string(c.ert) +
                                          "/dashboard?period=7d&with=previous,address&unit_cost=2")
                                          .body());
        const Json& previous = dash["previous_period"];
        EXPECT_NEAR(previous["delta"].get<double>(), c.previous, 1e-6) << previous.dump();
        EXPECT_NEAR(previous["cost"].get<double>(), 2 * c.previous, 1e-6) << previous.dump();
        EXPECT_EQ(previous["complete"], c.complete) << previous.dump();
        EXPECT_EQ(previous["first_day"], c.firstDay) << previous.dump();
        EXPECT_EQ(previous["start"], "2024-04-17T12:00:00.000");
        EXPECT_EQ(previous["end"], "2024-04-24T12:00:00.000");
        EXPECT_EQ(dash["address"]["label"], c.label);
        EXPECT_EQ(dash["address"]["max_temp_f"], c.high);
        EXPECT_EQ(dash["address"]["min_temp_f"], c.low);
        // Everything else is the default answer's.
        Json rest = dash;
        rest.erase("previous_period");
        rest.erase("address");
        EXPECT_EQ(rest.dump(), Json::parse(get("/api/meters/" + std::to_string(c.ert) +
                                               "/dashboard?period=7d&unit_cost=2")
                                               .body())
                                   .dump());
    }
}

}  // namespace
}  // namespace quillaby::api::testing
