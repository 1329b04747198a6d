// The CSV export over real HTTP: its figures are the dashboard's and the stored readings';
// dates are the server's local dates, both ends included, across a daylight-saving day too;
// texts are quoted as CSV wants; long spans arrive whole; bad dates and resolutions are 400.
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_harness.h"
#include "db/sqlite.h"

namespace quillaby::api::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;

constexpr const char* kUsageHeader = "start,usage,unit,cost,currency,samples,estimated";

std::vector<std::string> lines(const std::string& body) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < body.size()) {
        const std::size_t end = body.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "a line without CRLF";
        if (end == std::string::npos) break;
        out.push_back(body.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

// Splits a line of fields that hold no quotes.
std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, ',');) out.push_back(field);
    if (!line.empty() && line.back() == ',') out.emplace_back();
    return out;
}

class ExportTest : public ::testing::Test {
  protected:
    void readingAt(util::TimePoint t, std::int64_t ert, std::int64_t type, std::int64_t value) {
        clock.set(t);
        harness.database().insertReading(ert, type, "SCM", value);
        clock.set(baseTime());
    }
    void sql(const std::string& statement) { harness.database().connection().exec(statement); }
    Response get(const std::string& target) {
        return httpRequest(harness.port(), http::verb::get, target);
    }
    std::vector<std::string> csv(const std::string& target) {
        const Response r = get(target);
        EXPECT_EQ(r.result_int(), 200) << target << ": " << r.body();
        EXPECT_EQ(r[http::field::content_type], "text/csv; charset=utf-8");
        return lines(r.body());
    }

    TestClock clock;
    ApiHarness harness;
};

// An electric meter read every 20 minutes for ten days up to now (2024-05-01T12:00 UTC),
// its counter in Wh, with a gap of three hours on 2024-04-28: the day and hour figures of the
// export are the dashboard's, priced alike; its readings are the stored ones.
TEST_F(ExportTest, FiguresAreTheDashboardsAndTheStoredReadings) {
    const std::int64_t ert = 9100;
    std::int64_t counter = 5'000'000;
    int stored = 0;
    for (auto t = baseTime() - 240h; t <= baseTime(); t += 20min) {
        const auto local = util::toLocal(t);
        counter += 37 + (local.hour % 5) * 11;
        if (local.day == 28 && local.hour >= 9 && local.hour < 12) continue;
        readingAt(t, ert, 7, counter);
        ++stored;
    }
    sql("INSERT INTO settings VALUES ('unit_cost_electric', '0.25'), ('currency', 'USD')");
    harness.start();

    const Response dashboard = get("/api/meters/9100/dashboard?period=7d");
    ASSERT_EQ(dashboard.result_int(), 200);
    const Json dash = Json::parse(dashboard.body());

    // Days: the dashboard's first day is cut at this time of day; the export's is whole.
    const auto days = csv("/api/meters/9100/export.csv?from=2024-04-25&to=2024-05-01&every=day");
    ASSERT_EQ(days.size(), 8u);
    EXPECT_EQ(days[0], kUsageHeader);
    std::map<std::string, Json> dashboardDays;
    for (const Json& d : dash["daily"]) dashboardDays[d["day"]] = d;
    for (std::size_t i = 1; i < days.size(); ++i) {
        const auto f = fieldsOf(days[i]);
        ASSERT_EQ(f.size(), 7u) << days[i];
        const Json& d = dashboardDays.at(f[0]);
        EXPECT_EQ(std::strtod(f[1].c_str(), nullptr), d["delta"].get<double>()) << f[0];
        EXPECT_EQ(f[2], "kWh");
        EXPECT_EQ(std::strtod(f[3].c_str(), nullptr), d["cost"].get<double>()) << f[0];
        EXPECT_EQ(f[4], "USD");
        EXPECT_EQ(f[5], std::to_string(d["samples"].get<std::int64_t>()));
        // The three hours without readings on the 28th have usage all the same.
        EXPECT_EQ(f[6], f[0] == "2024-04-28" ? "true" : "false") << f[0];
    }

    // Hours: every hour of the dashboard's week after its first, cut one.
    const auto hours = csv("/api/meters/9100/export.csv?from=2024-04-25&to=2024-05-01&every=hour");
    std::map<std::string, std::vector<std::string>> exported;
    for (std::size_t i = 1; i < hours.size(); ++i)
        exported[fieldsOf(hours[i])[0]] = fieldsOf(hours[i]);
    int compared = 0;
    for (const Json& h : dash["hourly"]) {
        const std::string key = h["hour"];
        if (key < "2024-04-25") continue;
        const auto& f = exported.at(key);
        EXPECT_EQ(std::strtod(f[1].c_str(), nullptr), h["delta"].get<double>()) << key;
        EXPECT_EQ(f[5], std::to_string(h["samples"].get<std::int64_t>())) << key;
        EXPECT_EQ(f[6], h["samples"] == 0 ? "true" : "false") << key;
        ++compared;
    }
    EXPECT_EQ(compared, static_cast<int>(exported.size()));
    EXPECT_EQ(exported.at("2024-04-28T10:00:00")[6], "true");

    // Readings: all of them, oldest first, the value exact in kWh; the default span is the
    // last 30 days.
    const auto readings = csv("/api/meters/9100/export.csv?every=reading");
    ASSERT_EQ(readings.size(), static_cast<std::size_t>(stored) + 1);
    EXPECT_EQ(readings[0], "time,consumption,value,unit");
    db::Statement st(harness.database().connection(),
                     "SELECT timestamp, consumption FROM readings ORDER BY timestamp");
    for (std::size_t i = 1; st.step(); ++i) {
        const std::int64_t c = st.column(1).getInt64();
        char value[32];
        std::snprintf(value, sizeof value, "%lld.%03lld", static_cast<long long>(c / 1000),
                      static_cast<long long>(c % 1000));
        EXPECT_EQ(readings[i],
                  st.column(0).getText() + "," + std::to_string(c) + "," + value + ",kWh");
    }
}

TEST_F(ExportTest, TextsAreQuotedAndTheFileIsNamed) {
    readingAt(baseTime() - 2h, 55, 2, 100);
    readingAt(baseTime() - 1h, 55, 2, 130);
    sql("INSERT INTO settings VALUES ('unit_cost_gas', '2'), ('currency', 'a,\"b\"')");
    harness.start();
    const Response r = get("/api/meters/55/export.csv?from=2024-05-01&to=2024-05-01&every=day");
    ASSERT_EQ(r.result_int(), 200);
    EXPECT_EQ(r[http::field::content_disposition],
              "attachment; filename=\"quillaby-55-2024-05-01-2024-05-01-day.csv\"");
    EXPECT_THAT(lines(r.body()),
                ElementsAre(kUsageHeader, "2024-05-01,0.3,CCF,0.6,\"a,\"\"b\"\"\",2,false"));
}

// New York's spring-forward day has no 02:00 on the clock: the readings of the day are those
// whose local date is the 10th, and the hour that was skipped shows the usage spread over it
// as estimated.
TEST_F(ExportTest, DaylightSavingDayIsTheLocalDate) {
    struct NewYork {
        NewYork() { zone("America/New_York"); }
        ~NewYork() { zone("UTC"); }
        static void zone(const char* name) {
            setenv("TZ", name, 1);
            tzset();
        }
    } newYork;
    // 2024-03-10T05:00Z is midnight in New York; readings every 30 minutes for 26 hours.
    const util::TimePoint start = util::TimePoint(std::chrono::seconds(1710046800));
    std::int64_t counter = 1000;
    for (int i = -4; i < 52; ++i) readingAt(start + i * 30min, 77, 7, counter += 10);
    clock.set(start + 30h);
    harness.start();

    const auto readings =
        csv("/api/meters/77/export.csv?from=2024-03-10&to=2024-03-10&every=reading");
    // 26 hours of real time before the 11th local, 2 readings a hour (the 23-hour day).
    ASSERT_EQ(readings.size(), 1u + 46);
    EXPECT_TRUE(readings[1].starts_with("2024-03-10T00:00:00"));
    EXPECT_TRUE(readings.back().starts_with("2024-03-10T23:30:00"));

    const auto hours = csv("/api/meters/77/export.csv?from=2024-03-10&to=2024-03-10&every=hour");
    ASSERT_EQ(hours.size(), 1u + 24);
    double sum = 0;
    for (std::size_t i = 1; i < hours.size(); ++i) {
        const auto f = fieldsOf(hours[i]);
        sum += std::strtod(f[1].c_str(), nullptr);
        EXPECT_EQ(f[6], f[0] == "2024-03-10T02:00:00" ? "true" : "false") << hours[i];
    }
    const auto days = csv("/api/meters/77/export.csv?from=2024-03-10&to=2024-03-10&every=day");
    ASSERT_EQ(days.size(), 2u);
    EXPECT_NEAR(std::strtod(fieldsOf(days[1])[1].c_str(), nullptr), sum, 1e-9);
    EXPECT_EQ(fieldsOf(days[1])[6], "true");
}

// A year of readings at 2 minutes is more than a hundred pieces; they arrive whole and in order.
TEST_F(ExportTest, LongSpansArriveWholeInPieces) {
    {
        db::Transaction t(harness.database().connection());
        for (int i = 0; i < 12000; ++i) readingAt(baseTime() - 400h + i * 2min, 31, 7, 1000 + i);
        t.commit();
    }
    harness.start();
    const auto readings =
        csv("/api/meters/31/export.csv?from=2024-01-01&to=2024-12-31&every=reading");
    ASSERT_EQ(readings.size(), 12001u);
    EXPECT_TRUE(std::is_sorted(readings.begin() + 1, readings.end()));
    const auto hours = csv("/api/meters/31/export.csv?from=2023-01-01&to=2024-12-31&every=hour");
    EXPECT_EQ(hours.size(), 1u + 400);
}

TEST_F(ExportTest, EmptySpansAndMetersWithoutReadingsGiveTheHeaderOnly) {
    readingAt(baseTime() - 1h, 31, 7, 1000);
    sql("INSERT INTO meters(ert_id, name, kind, protocol, added_at) VALUES (32, 'Meter 32', "
        "'gas', 'SCM', '2024-01-01T00:00:00.000')");
    harness.start();
    EXPECT_THAT(csv("/api/meters/31/export.csv?from=2024-04-01&to=2024-04-30"),
                ElementsAre(kUsageHeader));
    EXPECT_THAT(csv("/api/meters/32/export.csv"), ElementsAre(kUsageHeader));
    EXPECT_THAT(csv("/api/meters/32/export.csv?every=reading"),
                ElementsAre("time,consumption,value,unit"));
}

TEST_F(ExportTest, BadRequestsAreRefused) {
    readingAt(baseTime() - 1h, 31, 7, 1000);
    harness.start();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"?from=2024-02-30", "'from' must be a date, YYYY-MM-DD"},
        {"?from=2024-5-1", "'from' must be a date, YYYY-MM-DD"},
        {"?to=yesterday", "'to' must be a date, YYYY-MM-DD"},
        {"?every=week", "'every' must be reading, hour or day"},
        {"?from=2024-05-02&to=2024-05-01", "'from' is after 'to'"},
    };
    for (const auto& [query, message] : cases) {
        const Response r = get("/api/meters/31/export.csv" + query);
        EXPECT_EQ(r.result_int(), 400) << query;
        EXPECT_EQ(Json::parse(r.body())["error"], message) << query;
    }
    EXPECT_EQ(get("/api/meters/99/export.csv").result_int(), 404);
}

TEST_F(ExportTest, AHiddenMetersExportIsTheOwnersAlone) {
    readingAt(baseTime() - 1h, 31, 7, 1000);
    auto state = std::make_shared<OwnerState>();
    state->loaded = true;
    state->hidden = {31};
    harness.start({}, OwnerContext{state, {}});
    // To anyone but the owner the meter is not there.
    const Response r = get("/api/meters/31/export.csv");
    EXPECT_EQ(r.result_int(), 404);
    EXPECT_EQ(Json::parse(r.body())["error"], "not found");
}

}  // namespace
}  // namespace quillaby::api::testing
