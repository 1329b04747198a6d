// The route table over real HTTP: paths, segment rules, the integer rule, defaults, errors
// and the JSON of every record.
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "api/compression.h"
#include "api/limits.h"
#include "api_harness.h"
#include "db/sqlite.h"

namespace quillaby::api::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Exercises the API's route table end to end over real HTTP. A suite-wide harness with a test
// clock seeds readings and settings once. A parameterized test then sends each RouteCase and
// compares the status, the exact JSON body and the shared headers. The other tests cover OPTIONS,
// HEAD and error logging on that shared server. On a fresh database per test, they also cover
// unit-cost parsing, host-id creation, reading limits, gzip negotiation, /health under load and
// the recent list. The expected bodies below are tied to the seed data in SetUpTestSuite, so
// changing one means updating the other.
constexpr std::string_view kNotFound = R"({"error":"not found"})";
// The body every route gives with a 400 when the meter segment does not parse as an integer.
constexpr std::string_view kBadErt = R"({"error":"invalid ert_id"})";
// Served with a 500, not a 400, as the dashboard cases show; it is also the message logged to
// standard error.
constexpr std::string_view kBadNumber = R"({"error":"invalid number"})";

// Meter 31 keeps the kind, protocol and added_at of its first reading: electric, SCM, 40 days
// before 2024-05-01T12:00. Its later R900 reading of type 2 changes none of these, as the expected
// text shows.
constexpr std::string_view kMeters =
    R"([{"id":1,"ert_id":31,"name":"Meter 31","kind":"electric","protocol":"SCM","address_id":null,)"
    R"("address":null,"added_at":"2024-03-22T12:00:00.000","unit_cost":null},)"
    R"({"id":2,"ert_id":4660,"name":"Meter 4660","kind":"gas","protocol":"R900","address_id":null,)"
    R"("address":null,"added_at":"2024-04-30T12:00:00.000","unit_cost":null}])";

// All four readings of meter 31, newest first, with each reading's own protocol; the reading of
// meter 4660 is absent.
constexpr std::string_view kReadings31 =
    R"([{"consumption":150,"timestamp":"2024-05-01T11:00:00.000","protocol":"R900"},)"
    R"({"consumption":100,"timestamp":"2024-05-01T10:00:00.000","protocol":"SCM"},)"
    R"({"consumption":10,"timestamp":"2024-04-02T12:00:00.000","protocol":"SCM"},)"
    R"({"consumption":5,"timestamp":"2024-03-22T12:00:00.000","protocol":"SCM"}])";

// The first two entries of kReadings31, which is what a limit of 2 keeps.
constexpr std::string_view kNewestTwo =
    R"([{"consumption":150,"timestamp":"2024-05-01T11:00:00.000","protocol":"R900"},)"
    R"({"consumption":100,"timestamp":"2024-05-01T10:00:00.000","protocol":"SCM"}])";

// Default 30 days reach back to 2024-04-01T12:00: the reading of 2024-03-22 is outside.
constexpr std::string_view kDaily30 =
    R"([{"day":"2024-04-02","max_consumption":10,"min_consumption":10},)"
    R"({"day":"2024-05-01","max_consumption":150,"min_consumption":100}])";
// With 45 days the window starts at 2024-03-17T12:00, so the 40-day-old reading of 5 on 2024-03-22
// joins. Days run oldest first, and 2024-05-01 has both 100 and 150.
constexpr std::string_view kDaily45 =
    R"([{"day":"2024-03-22","max_consumption":5,"min_consumption":5},)"
    R"({"day":"2024-04-02","max_consumption":10,"min_consumption":10},)"
    R"({"day":"2024-05-01","max_consumption":150,"min_consumption":100}])";

// One row of the route table; name becomes the gtest test name, so it must be unique and hold only
// identifier characters.
struct RouteCase {
    const char* name;
    http::verb method;
    const char* target;
    unsigned status;
    std::string_view body;  // "HEALTH" stands for the health object with the stored host id
};

// The expectations fix these rules. Paths match case-sensitively, and a trailing slash is not
// stripped. Percent-decoding happens after splitting, so %2F stays inside one segment. The meter
// id accepts hex, spaces and a plus sign but nothing past int64. A bad limit falls back to the
// default, and the first of repeated limits wins. unit_cost is parsed before the meter id.
const RouteCase kRouteCases[] = {
    {"Root", http::verb::get, "/", 200, "HEALTH"},
    {"Health", http::verb::get, "/health", 200, "HEALTH"},
    {"ApiHealth", http::verb::get, "/api/health", 200, "HEALTH"},
    {"PostRoot", http::verb::post, "/", 200, "HEALTH"},
    {"PostHealth", http::verb::post, "/health", 200, "HEALTH"},
    {"DeleteHealthWithQuery", http::verb::delete_, "/health?x=1", 200, "HEALTH"},
    {"AbsoluteFormTarget", http::verb::get, "HTTP://127.0.0.1:9/api/health", 200, "HEALTH"},
    {"AbsoluteFormWithoutPath", http::verb::get, "http://127.0.0.1?x=1", 200, "HEALTH"},
    {"AbsoluteFormMeters", http::verb::get, "http://h/api/meters", 200, kMeters},
    {"Meters", http::verb::get, "/api/meters", 200, kMeters},
    {"MetersTrailingSlash", http::verb::get, "/api/meters/", 404, kNotFound},
    {"MetersWrongCase", http::verb::get, "/API/meters", 404, kNotFound},
    {"HealthTrailingSlash", http::verb::get, "/health/", 404, kNotFound},
    {"DoubleSlashRoot", http::verb::get, "//", 404, kNotFound},
    {"MeterWithoutRoute", http::verb::get, "/api/meters/31", 404, kNotFound},
    {"ExtraSegment", http::verb::get, "/api/meters/31/readings/extra", 404, kNotFound},
    {"UnknownRouteOfMeter", http::verb::get, "/api/meters/31/weekly", 404, kNotFound},
    {"UnitCostsTrailingSlash", http::verb::get, "/api/settings/unit_costs/", 404, kNotFound},
    {"EncodedSlashIsOneSegment", http::verb::get, "/api%2Fhealth", 404, kNotFound},
    {"Readings", http::verb::get, "/api/meters/31/readings", 200, kReadings31},
    {"ReadingsHexErt", http::verb::get, "/api/meters/0x1F/readings", 200, kReadings31},
    {"ReadingsPercentEncodedErt", http::verb::get, "/api/meters/%33%31/readings", 200, kReadings31},
    {"ReadingsErtWithSpaceAndSign", http::verb::get, "/api/meters/%20+31%20/readings", 200,
     kReadings31},
    {"ReadingsEncodedRouteName", http::verb::get, "/api/meters/31/%72eadings", 200, kReadings31},
    {"ReadingsBadErt", http::verb::get, "/api/meters/abc/readings", 400, kBadErt},
    {"ReadingsErtOutOfRange", http::verb::get, "/api/meters/9223372036854775808/readings", 400,
     kBadErt},
    {"ReadingsEmptyErt", http::verb::get, "/api/meters//readings", 400, kBadErt},
    {"ReadingsUnknownErt", http::verb::get, "/api/meters/777/readings", 200, "[]"},
    {"ReadingsBadLimit", http::verb::get, "/api/meters/31/readings?limit=abc", 200, kReadings31},
    {"ReadingsLimitZero", http::verb::get, "/api/meters/31/readings?limit=0", 200, "[]"},
    {"ReadingsLimitTwo", http::verb::get, "/api/meters/31/readings?limit=2", 200, kNewestTwo},
    {"ReadingsLimitHex", http::verb::get, "/api/meters/31/readings?limit=0x2", 200, kNewestTwo},
    {"ReadingsNegativeLimitIsTheServerMaximum", http::verb::get, "/api/meters/31/readings?limit=-1",
     200, kReadings31},
    {"ReadingsFirstLimitCounts", http::verb::get, "/api/meters/31/readings?limit=2&limit=0", 200,
     kNewestTwo},
    {"ReadingsBadErtAndLimit", http::verb::get, "/api/meters/1.5/readings?limit=2", 400, kBadErt},
    {"Daily", http::verb::get, "/api/meters/31/daily", 200, kDaily30},
    {"DailyBadDays", http::verb::get, "/api/meters/31/daily?days=x", 200, kDaily30},
    {"DailyDays45", http::verb::get, "/api/meters/31/daily?days=45", 200, kDaily45},
    {"DailyDaysZero", http::verb::get, "/api/meters/31/daily?days=0", 200, "[]"},
    {"DailyBadErt", http::verb::get, "/api/meters/x1/daily", 400, kBadErt},
    {"DailyUnknownErt", http::verb::get, "/api/meters/777/daily", 200, "[]"},
    {"DashboardBadErt", http::verb::get, "/api/meters/abc/dashboard", 400, kBadErt},
    {"DashboardBadCostBeforeBadErt", http::verb::get, "/api/meters/abc/dashboard?unit_cost=abc",
     500, kBadNumber},
    {"DashboardBadCost", http::verb::get, "/api/meters/31/dashboard?unit_cost=abc", 500,
     kBadNumber},
    {"DashboardEmptyCost", http::verb::get, "/api/meters/31/dashboard?unit_cost=", 500, kBadNumber},
    {"DashboardInfiniteCost", http::verb::get, "/api/meters/31/dashboard?unit_cost=1e999", 500,
     kBadNumber},
    {"DashboardHexCost", http::verb::get, "/api/meters/31/dashboard?unit_cost=0x10", 500,
     kBadNumber},
    {"UnitCosts", http::verb::get, "/api/settings/unit_costs", 200,
     R"({"electric":0.125,"gas":null,"water":2.0,"currency":null})"},
    {"Units", http::verb::get, "/api/units", 200,
     R"({"electric":{"unit":"kWh","scale":0.001},"gas":{"unit":"CCF","scale":0.01},)"
     R"("water":{"unit":"gal","scale":1.0},"unknown":{"unit":null,"scale":1.0}})"},
};

// gtest calls this to print a parameter in failure messages; printing only the name avoids a dump
// of the struct's bytes.
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.name;
}

// All state is static and built once for the suite, so every parameterized case and the TEST_F
// tests below share one server and database and must not change its data.
class RoutesTest : public ::testing::TestWithParam<RouteCase> {
  protected:
    static void SetUpTestSuite() {
        // The clock is created before the harness, and TearDownTestSuite deletes them in the
        // reverse order.
        clock = new TestClock();
        harness = new ApiHarness();
        auto& db = harness->database();
        // Moves the clock to the given offset before each insert, so the reading's stored time is
        // that far before baseTime.
        const auto at = [](std::chrono::microseconds ago, std::int64_t ert, std::int64_t type,
                           const char* protocol, std::int64_t consumption) {
            clock->setAgo(ago);
            harness->database().insertReading(ert, type, protocol, consumption);
        };
        // The expected strings put baseTime at 2024-05-01T12:00, so 40 days ago is
        // 2024-03-22T12:00 and 29 days ago is 2024-04-02T12:00.
        at(40 * 24h, 31, 7, "SCM", 5);
        at(29 * 24h, 31, 7, "SCM", 10);
        // The only reading of meter 4660, which gives the meter list its second record.
        at(24h, 4660, 2, "R900", 900);
        at(2h, 31, 7, "SCM", 100);
        at(1h, 31, 2, "R900", 150);
        // Without this reset the clock would stay one hour back from the last insert, shifting the
        // 30-day daily window and every other time computed per request.
        clock->set(baseTime());
        // The setting is stored as text; water's "2" is served as 2.0, and gas, never set, comes
        // back as null.
        db.setSetting("unit_cost_electric", "0.125");
        db.setSetting("unit_cost_water", "2");
        // Until start the test writes the database directly; afterwards database work goes through
        // onServer.
        harness->start();
        // Every HEALTH body embeds this id, so it is read once here on the server thread.
        hostId = harness->onServer([] { return harness->database().ensureHostId(); });
    }
    static void TearDownTestSuite() {
        delete harness;
        delete clock;
    }

    static inline TestClock* clock = nullptr;
    static inline ApiHarness* harness = nullptr;
    static inline std::string hostId;
};

// Runs one RouteCase: a single request, then status, body and headers.
TEST_P(RoutesTest, AnswersWithStatusBodyAndHeaders) {
    const RouteCase& c = GetParam();
    const Response response = httpRequest(harness->port(), c.method, c.target);
    EXPECT_EQ(response.result_int(), c.status);
    // Replaces the HEALTH sentinel with the health object built from the stored host id; any other
    // body is compared verbatim.
    const std::string expected =
        c.body == "HEALTH" ? R"({"ok":true,"host_id":")" + hostId + R"("})" : std::string(c.body);
    EXPECT_EQ(response.body(), expected);
    // These headers are expected on every answer, including the 400, 404 and 500 ones.
    EXPECT_EQ(response[http::field::content_type], "application/json; charset=utf-8");
    EXPECT_EQ(response[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(response[http::field::access_control_allow_headers], "*");
}

INSTANTIATE_TEST_SUITE_P(Routes, RoutesTest, ::testing::ValuesIn(kRouteCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A preflight answers 204 before routing or argument parsing, so an unknown path or a bad meter id
// makes no difference.
TEST_F(RoutesTest, OptionsAnswers204WithHeadersAndNoBodyOnAnyPath) {
    for (const char* target : {"/", "/api/meters/abc/readings", "/no/such/route"}) {
        SCOPED_TRACE(target);
        const Response response = httpRequest(harness->port(), http::verb::options, target);
        EXPECT_EQ(response.result_int(), 204u);
        EXPECT_EQ(response.body(), "");
        // A count of zero means the Content-Length header is absent altogether, not set to "0".
        EXPECT_EQ(response.count(http::field::content_length), 0u);
        EXPECT_EQ(response[http::field::content_type], "application/json; charset=utf-8");
        EXPECT_EQ(response[http::field::access_control_allow_origin], "*");
        EXPECT_EQ(response[http::field::access_control_allow_headers], "*");
    }
}

// HEAD reports the Content-Length that GET would send, which is kMeters.size(), while sending no
// body.
TEST_F(RoutesTest, HeadGetsTheHeaderOfTheAnswerWithoutItsBody) {
    const Response head = httpRequest(harness->port(), http::verb::head, "/api/meters");
    EXPECT_EQ(head.result_int(), 200u);
    EXPECT_EQ(head[http::field::content_length], std::to_string(kMeters.size()));
    EXPECT_EQ(head.body(), "");
}

TEST_F(RoutesTest, ServerErrorIsReportedOnStandardError) {
    ::testing::internal::CaptureStderr();
    const Response response =
        httpRequest(harness->port(), http::verb::get, "/api/meters/1/dashboard?unit_cost=x");
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.result_int(), 500u);
    // The log line starts with the message that also goes into the 500 body, and the text ApiError
    // appears somewhere after it.
    EXPECT_TRUE(errors.starts_with("API error: invalid number\n")) << errors;
    EXPECT_NE(errors.find("ApiError"), std::string::npos) << errors;
}

// Fresh databases, one per test.
class FreshDatabaseTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so the clock exists before the harness and outlives
    // it.
    TestClock clock;
    ApiHarness harness;
};

// With no settings rows at all, all four fields are null.
TEST_F(FreshDatabaseTest, UnitCostsAreNullWithoutSettings) {
    harness.start();
    const Response response =
        httpRequest(harness.port(), http::verb::get, "/api/settings/unit_costs");
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), R"({"electric":null,"gas":null,"water":null,"currency":null})");
}

// Unit costs are typed in by hand: one that is no finite number is no price, said once.
TEST_F(FreshDatabaseTest, StoredUnitCostThatIsNoFiniteNumberIsNoPriceWithOneWarning) {
    harness.start();
    // Three cases: not a number, a comma as the decimal mark, and a value that overflows to
    // infinity.
    for (const char* text : {"cheap", "0,15", "1e400"}) {
        SCOPED_TRACE(text);
        // Run on the server thread because the server is already started.
        harness.onServer([&] { harness.database().setSetting("unit_cost_gas", text); });
        ::testing::internal::CaptureStderr();
        const Response first =
            httpRequest(harness.port(), http::verb::get, "/api/settings/unit_costs");
        const Response second =
            httpRequest(harness.port(), http::verb::get, "/api/settings/unit_costs");
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(first.result_int(), 200u);
        EXPECT_EQ(first.body(), R"({"electric":null,"gas":null,"water":null,"currency":null})");
        EXPECT_EQ(second.body(), first.body());
        // Two requests and exactly one warning; the capture restarts for each text, so each new
        // stored value warns once again.
        EXPECT_EQ(errors,
                  "Warning: setting 'unit_cost_gas' is not a finite number; it is treated "
                  "as no price\n");
    }
}

// A host id appears after any answered request, even a 404 or a 400, and it is 12 characters long.
TEST_F(FreshDatabaseTest, EveryAnsweredRequestCreatesTheHostId) {
    harness.start();
    for (const char* target : {"/no/such/route", "/api/meters/abc/readings"}) {
        SCOPED_TRACE(target);
        // Deleting every setting also drops host_id, so the next request must create it again.
        harness.onServer([&] { harness.database().connection().exec("DELETE FROM settings"); });
        httpRequest(harness.port(), http::verb::get, target);
        const auto id = harness.onServer([&] { return harness.database().getSetting("host_id"); });
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(id->size(), 12u);
    }
}

TEST_F(FreshDatabaseTest, ReadingsLimitDefaultsTo200) {
    for (int i = 0; i < 201; ++i) {
        // Entry i is 201 - i minutes old and has consumption 1000 + i: i = 0 gives 1000 at 201
        // minutes, i = 200 gives 1200 at one minute.
        clock.setAgo(std::chrono::minutes(201 - i));
        harness.database().insertReading(50, 7, "SCM", 1000 + i);
    }
    clock.set(baseTime());
    harness.start();
    for (const char* target : {"/api/meters/50/readings", "/api/meters/50/readings?limit=abc"}) {
        SCOPED_TRACE(target);
        const Json list = Json::parse(httpRequest(harness.port(), http::verb::get, target).body());
        // The default of 200 drops only the oldest reading, 1000, so the list runs from 1200 down
        // to 1001; an unparseable limit gets that same default.
        ASSERT_EQ(list.size(), 200u);
        EXPECT_EQ(list.front()["consumption"], 1200);  // newest first
        EXPECT_EQ(list.back()["consumption"], 1001);
    }
}

TEST_F(FreshDatabaseTest, ReadingsAreCutToTheServerMaximum) {
    // A copy of the real limits with only the reading cap lowered to 3; it must be set before
    // start.
    ServerLimits limits = kServerLimits;
    limits.maxReadings = 3;
    setServerLimitsForTesting(limits);
    for (int i = 0; i < 5; ++i) {
        clock.setAgo(std::chrono::minutes(5 - i));
        harness.database().insertReading(50, 7, "SCM", 1000 + i);
    }
    clock.set(baseTime());
    harness.start();
    // Restored right after start so later tests see the defaults; the expectations below show the
    // started server keeps its cap of 3.
    setServerLimitsForTesting(std::nullopt);
    struct Case {
        const char* query;
        std::size_t served;
    };
    // No limit, -1 and 1000 are all clipped to the cap of 3, while 2 is below it and is served as
    // is. The newest reading, 1004, always comes first.
    for (const Case c :
         {Case{"", 3}, Case{"?limit=-1", 3}, Case{"?limit=1000", 3}, Case{"?limit=2", 2}}) {
        SCOPED_TRACE(c.query);
        const Json list = Json::parse(httpRequest(harness.port(), http::verb::get,
                                                  std::string("/api/meters/50/readings") + c.query)
                                          .body());
        ASSERT_EQ(list.size(), c.served);
        EXPECT_EQ(list.front()["consumption"], 1004);
    }
}

// The plain text of a gzip stream; empty when it is no complete gzip stream.
std::string gunzip(std::string_view packed) {
    z_stream zs{};
    // A window of 15 + 16 makes zlib expect a gzip header and trailer rather than a zlib one.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
    // One fixed 64 KiB output buffer and one inflate call: larger plain text cannot reach
    // Z_STREAM_END and so yields an empty string.
    std::string out(64 * 1024, '\0');
    // zlib's input pointer is non-const; inflate only reads the input.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    // Only Z_STREAM_END means the whole stream, trailer check included, was decoded.
    return rc == Z_STREAM_END ? out : std::string{};
}

// JSON answers of a kilobyte and more go out gzipped when the request accepts it, the same
// text as without; smaller ones, and requests that do not accept gzip, get the plain text.
// Every answer says that it depends on Accept-Encoding.
TEST_F(FreshDatabaseTest, LargeAnswersAreGzippedWhenTheClientAcceptsIt) {
    harness.start();
    // Fifty entries push /api/recent past kGzipMinBytes, which the assertion below confirms.
    harness.onServer([&] {
        for (std::int64_t i = 0; i < 50; ++i)
            harness.recent().push_back(
                meter::RecentEntry{1000 + i, meter::Protocol::scm, i, "2024-05-01T11:59:00.000"});
    });
    const std::string plainRecent =
        httpRequest(harness.port(), http::verb::get, "/api/recent").body();
    ASSERT_GT(plainRecent.size(), kGzipMinBytes);
    struct Case {
        const char* target;
        const char* acceptEncoding;  // null: no header
        bool gzipped;
    };
    // A wildcard with a nonzero q accepts gzip, while gzip;q=0 and identity refuse it. /api/health
    // stays below the threshold even when gzip is offered.
    const Case cases[] = {
        {"/api/recent", "gzip, deflate, br", true},
        {"/api/recent", "br;q=1.0, *;q=0.5", true},
        {"/api/recent", nullptr, false},
        {"/api/recent", "gzip;q=0, br", false},
        {"/api/recent", "identity", false},
        {"/api/health", "gzip", false},  // far below a kilobyte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + (c.acceptEncoding ? c.acceptEncoding : "-"));
        // The request is written by hand so that Accept-Encoding appears only when the case gives
        // one.
        RawClient client(harness.port());
        std::string request = std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n";
        if (c.acceptEncoding)
            request += std::string("Accept-Encoding: ") + c.acceptEncoding + "\r\n";
        ASSERT_TRUE(client.send(request + "\r\n"));
        const auto response = client.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 200u);
        EXPECT_EQ((*response)[http::field::vary], "Accept-Encoding");
        // Content-Length must count the bytes actually sent, which are compressed when gzip
        // applies.
        EXPECT_EQ((*response)[http::field::content_length],
                  std::to_string(response->body().size()));
        if (c.gzipped) {
            EXPECT_EQ((*response)[http::field::content_encoding], "gzip");
            // The repetitive list must compress to less than half its size, and it must decode
            // back to exactly the plain text.
            EXPECT_LT(response->body().size(), plainRecent.size() / 2);
            EXPECT_EQ(gunzip(response->body()), plainRecent);
        } else {
            EXPECT_EQ(response->count(http::field::content_encoding), 0u);
            if (std::string_view(c.target) == "/api/recent")
                EXPECT_EQ(response->body(), plainRecent);
            else
                EXPECT_TRUE(response->body().starts_with(R"({"ok":true)")) << response->body();
        }
    }
}

// A burst of long lists queues hundreds of read jobs; /health, which monitoring polls to
// see that the server lives, must not wait behind them, not even as the first request.
TEST_F(FreshDatabaseTest, HealthAnswersWhileEveryReadConnectionIsBusy) {
    harness.start();
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    boost::asio::io_context jobs;
    std::vector<std::future<int>> busy;
    for (int i = 0; i < 4; ++i) {  // more than there are read connections
        // Each job holds a read connection and blocks until released fires, so all read
        // connections are occupied.
        busy.push_back(boost::asio::co_spawn(jobs, harness.asyncDatabase().read([released](auto&) {
            released.wait();
            return 0;
        }),
                                             boost::asio::use_future));
    }
    // The jobs run on their own thread because this thread must make the health request meanwhile.
    std::thread jobsLoop([&jobs] { jobs.run(); });
    std::optional<Response> health;
    // The release only comes after this call, so /health must finish without a read connection.
    EXPECT_NO_THROW(health = httpRequest(harness.port(), http::verb::get, "/health"));
    // This must come before the join, which otherwise would never return.
    release.set_value();
    jobsLoop.join();
    // Every job returning 0 shows that all four ran once they were released.
    for (auto& job : busy) EXPECT_EQ(job.get(), 0);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->result_int(), 200);
    EXPECT_TRUE(health->body().starts_with(R"({"ok":true,"host_id":")")) << health->body();
}

TEST_F(FreshDatabaseTest, RecentServesTheNewest50InListOrder) {
    harness.start();
    struct Case {
        std::size_t entries;
        std::size_t served;
    };
    // Cases of 0, 7 and 200 entries: at most 50 are served, in list order.
    for (const Case c : {Case{0, 0}, Case{7, 7}, Case{200, 50}}) {
        SCOPED_TRACE(c.entries);
        harness.onServer([&] {
            meter::RecentList& recent = harness.recent();
            recent.clear();
            // Newest first, as the reading hand-off keeps it: entry i has consumption i.
            for (std::size_t i = 0; i < c.entries; ++i)
                recent.push_back(
                    meter::RecentEntry{1000 + static_cast<std::int64_t>(i),
                                       i % 2 ? meter::Protocol::r900 : meter::Protocol::scm,
                                       static_cast<std::int64_t>(i), "2024-05-01T11:59:00.000"});
        });
        const Json list =
            Json::parse(httpRequest(harness.port(), http::verb::get, "/api/recent").body());
        ASSERT_EQ(list.size(), c.served);
        // Consumption equals the list index, so this checks both the order and that the first 50
        // entries are the ones served.
        for (std::size_t i = 0; i < list.size(); ++i) ASSERT_EQ(list[i]["consumption"], i);
        if (c.served > 1) {
            // Entry 1 is odd, so it is R900; its record names the protocol under both msg_type and
            // protocol.
            EXPECT_EQ(list[1].dump(),
                      R"({"ert_id":1001,"msg_type":"R900","consumption":1,)"
                      R"("timestamp":"2024-05-01T11:59:00.000","protocol":"R900"})");
        }
    }
    // A new reading on a full list leaves its size as it was; the answer is still the new one.
    harness.onServer([&] {
        // The list still holds the 200 entries of the last case.
        harness.recent().push_front(
            meter::RecentEntry{77, meter::Protocol::idm, 9, "2024-05-01T12:00:00.000"});
    });
    const Json list =
        Json::parse(httpRequest(harness.port(), http::verb::get, "/api/recent").body());
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list[0]["ert_id"], 77);
    // The former head, with consumption 0, is now second.
    EXPECT_EQ(list[1]["consumption"], 0);
}

}  // namespace
}  // namespace quillaby::api::testing
