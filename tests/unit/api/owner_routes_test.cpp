// The owner's routes over real HTTP: what a write needs (password, session, header), a table
// of writes with their status and the state they leave, the sign-in limit on a fake clock,
// hidden meters, and private remote access on the tunnel's listener.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/owner_routes.h"
#include "api_harness.h"
#include "auth/password.h"
#include "db/owner_store.h"
#include "util/time.h"

namespace quillaby::api::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

constexpr const char* kPassword = "owner-password";
constexpr auth::ScryptCost kCheap{1u << 10, 8, 1};
const Fields kHeader = {{"X-Requested-With", "quillaby"}};

struct FakeClock {
    std::shared_ptr<auth::LoginLimiter::Clock::time_point> now =
        std::make_shared<auth::LoginLimiter::Clock::time_point>(std::chrono::hours(1000));
    auth::LoginLimiter::Now fn() const {
        return [now = now] { return *now; };
    }
};

class OwnerRoutesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        harness.database().insertReading(31, 7, "SCM", 100);
        harness.database().insertReading(4660, 12, "R900", 5);
        // A receiver in the garage that hears meter 31 too.
        harness.database().storeHeard(
            {31, 7, "SCM", 101, std::nullopt, util::now(), "0123456789ab", -9.5}, "ffffffffffff",
            true);
        OwnerContext owner{state, {}};
        owner.hooks.limiterClock = clock.fn();
        owner.hooks.tunnelUrl = [] {
            return std::optional<std::string>("http://tunnel.example:13005");
        };
        owner.hooks.qrSvg = [](std::string_view text) {
            return "<svg>" + std::string(text) + "</svg>";
        };
        owner.hooks.addressChanged = [this](std::int64_t id) { changedAddresses.push_back(id); };
        owner.hooks.netIdmChanged = [this](std::set<std::int64_t> ids) { netIdm = ids; };
        owner.hooks.locate = []() -> awaitable<std::optional<Place>> {
            co_return Place{"Springfield", "Illinois", 39.78, -89.65};
        };
        harness.start({}, std::move(owner));
    }

    void setPassword() {
        db::storePasswordHash(harness.database(), auth::hashPassword(kPassword, kCheap));
    }

    Response request(http::verb method, std::string_view target, std::string_view body = {},
                     Fields fields = {}, std::uint16_t port = 0) {
        return httpRequest(port ? port : harness.port(), method, target, body, fields);
    }

    // Signs in and returns the Cookie header field that carries the session.
    std::string signIn() {
        const auto r =
            request(http::verb::post, "/api/session", R"({"password":"owner-password"})");
        EXPECT_EQ(r.result_int(), 204) << r.body();
        const std::string setCookie(r[http::field::set_cookie]);
        return setCookie.substr(0, setCookie.find(';'));
    }

    Fields signedIn(const std::string& cookie, bool header = true) {
        Fields f = {{"Cookie", cookie}};
        if (header) f.insert(f.end(), kHeader.begin(), kHeader.end());
        return f;
    }

    Json getJson(std::string_view target, Fields fields = {}) {
        const auto r = request(http::verb::get, target, {}, fields);
        EXPECT_EQ(r.result_int(), 200) << target << ": " << r.body();
        return Json::parse(r.body());
    }

    TestClock testClock;
    ApiHarness harness;
    FakeClock clock;
    std::shared_ptr<OwnerState> state = std::make_shared<OwnerState>();
    std::vector<std::int64_t> changedAddresses;
    std::set<std::int64_t> netIdm;
};

TEST_F(OwnerRoutesTest, WithoutAPasswordEveryWriteNamesTheCommand) {
    for (auto [method, target, body] :
         std::vector<std::tuple<http::verb, const char*, const char*>>{
             {http::verb::patch, "/api/meters/31", R"({"name":"x"})"},
             {http::verb::put, "/api/settings/unit_costs", R"({"gas":1})"},
             {http::verb::post, "/api/addresses", R"({"label":"x"})"},
             {http::verb::put, "/api/settings/remote_access", R"({"mode":"private"})"},
             {http::verb::post, "/api/session", R"({"password":"anything-at-all"})"},
         }) {
        const auto r = request(method, target, body, kHeader);
        EXPECT_EQ(r.result_int(), 403) << target;
        EXPECT_THAT(r.body(), HasSubstr("quillaby-server --set-password")) << target;
    }
    EXPECT_EQ(getJson("/api/session"), Json::parse(R"({"password_set":false,"signed_in":false})"));
    EXPECT_EQ(getJson("/api/meters")[0]["name"], "Meter 31");
}

TEST_F(OwnerRoutesTest, SessionCookieIsHttpOnlyStrictAndSignsOut) {
    setPassword();
    EXPECT_EQ(request(http::verb::post, "/api/session", R"({"password":"wrong-one"})").result_int(),
              401);
    const auto r = request(http::verb::post, "/api/session", R"({"password":"owner-password"})");
    ASSERT_EQ(r.result_int(), 204);
    const std::string setCookie(r[http::field::set_cookie]);
    EXPECT_THAT(setCookie, ::testing::MatchesRegex("quillaby_session=[0-9a-f]{64}; HttpOnly; "
                                                   "SameSite=Strict; Path=/; Max-Age=2592000"));
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));
    EXPECT_EQ(getJson("/api/session", {{"Cookie", cookie}})["signed_in"], true);
    // Only a hash of the token is stored.
    const std::string token = cookie.substr(cookie.find('=') + 1);
    EXPECT_FALSE(db::touchSession(harness.database(), token, 0, 1000s));

    EXPECT_EQ(request(http::verb::delete_, "/api/session", {}, signedIn(cookie)).result_int(), 204);
    EXPECT_EQ(getJson("/api/session", {{"Cookie", cookie}})["signed_in"], false);
    EXPECT_EQ(request(http::verb::patch, "/api/meters/31", R"({"name":"x"})", signedIn(cookie))
                  .result_int(),
              401);
}

TEST_F(OwnerRoutesTest, ANewPasswordSignsEverySessionOut) {
    setPassword();
    const std::string cookie = signIn();
    EXPECT_EQ(request(http::verb::patch, "/api/meters/31", R"({"name":"a"})", signedIn(cookie))
                  .result_int(),
              200);
    db::storePasswordHash(harness.database(), auth::hashPassword("another-password", kCheap));
    EXPECT_EQ(request(http::verb::patch, "/api/meters/31", R"({"name":"b"})", signedIn(cookie))
                  .result_int(),
              401);
}

TEST_F(OwnerRoutesTest, ASessionUnusedFor30DaysExpires) {
    setPassword();
    const std::string cookie = signIn();
    testClock.set(baseTime() + 29 * 24h);
    EXPECT_EQ(getJson("/api/session", {{"Cookie", cookie}})["signed_in"], true);  // used: renewed
    testClock.set(baseTime() + 58 * 24h);
    EXPECT_EQ(getJson("/api/session", {{"Cookie", cookie}})["signed_in"], true);
    testClock.set(baseTime() + 88 * 24h + 1s);
    EXPECT_EQ(getJson("/api/session", {{"Cookie", cookie}})["signed_in"], false);
}

TEST_F(OwnerRoutesTest, FiveFailuresInAMinuteAnswer429ForEverybodyUntilTheMinuteHasPassed) {
    setPassword();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(
            request(http::verb::post, "/api/session", R"({"password":"guess-guess"})").result_int(),
            401);
    }
    *clock.now += 20s;
    for (const char* password : {"guess-guess", kPassword}) {  // even the right one waits
        const auto r = request(http::verb::post, "/api/session",
                               std::string(R"({"password":")") + password + "\"}");
        EXPECT_EQ(r.result_int(), 429);
        EXPECT_EQ(r[http::field::retry_after], "40");
    }
    *clock.now += 40s;
    EXPECT_EQ(
        request(http::verb::post, "/api/session", R"({"password":"owner-password"})").result_int(),
        204);
}

struct WriteCase {
    const char* name;
    http::verb method;
    const char* target;
    const char* body;
    unsigned status;
    const char* bodyHas;
};

const WriteCase kWrites[] = {
    {"RenameMeter", http::verb::patch, "/api/meters/31", R"({"name":"Kitchen"})", 200,
     R"("name":"Kitchen")"},
    {"EmptyName", http::verb::patch, "/api/meters/31", R"({"name":""})", 400, "1 to 64 characters"},
    {"LongName", http::verb::patch, "/api/meters/31",
     R"({"name":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})", 400,
     "1 to 64"},
    {"NameOf64Umlauts", http::verb::patch, "/api/meters/4660",
     R"({"name":"ääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääää"})", 200, "ää"},
    {"NameWithControl", http::verb::patch, "/api/meters/31", R"({"name":"a\nb"})", 400, "control"},
    {"UnknownKey", http::verb::patch, "/api/meters/31", R"({"nmae":"x"})", 400,
     "unknown key 'nmae'"},
    {"HiddenNotBool", http::verb::patch, "/api/meters/31", R"({"hidden":"yes"})", 400, "'hidden'"},
    {"BadKind", http::verb::patch, "/api/meters/31", R"({"kind":"steam"})", 400, "'kind'"},
    {"KindWater", http::verb::patch, "/api/meters/4660", R"({"kind":"water"})", 200,
     R"("kind":"water")"},
    {"NoSuchAddress", http::verb::patch, "/api/meters/31", R"({"address_id":99})", 400,
     "no address with id 99"},
    {"AddressIdNotInteger", http::verb::patch, "/api/meters/31", R"({"address_id":1.5})", 400,
     "'address_id'"},
    {"NotJson", http::verb::patch, "/api/meters/31", R"({"name":)", 400, "not valid JSON"},
    {"NotAnObject", http::verb::patch, "/api/meters/31", R"(["name"])", 400, "JSON object"},
    {"HalfAValidBodyChangesNothing", http::verb::patch, "/api/meters/31",
     R"({"name":"Garage","kind":"steam"})", 400, "'kind'"},
    {"UnknownMeter", http::verb::patch, "/api/meters/777", R"({"name":"x"})", 404,
     "no meter with ert_id 777"},
    {"BadErt", http::verb::patch, "/api/meters/abc", R"({"name":"x"})", 400, "invalid ert_id"},
    {"NegativePrice", http::verb::put, "/api/settings/unit_costs", R"({"electric":-0.1})", 400,
     "'electric'"},
    {"PriceAsText", http::verb::put, "/api/settings/unit_costs", R"({"gas":"1.2"})", 400, "'gas'"},
    {"PriceUnknownKind", http::verb::put, "/api/settings/unit_costs", R"({"steam":1})", 400,
     "unknown key"},
    {"LongCurrency", http::verb::put, "/api/settings/unit_costs", R"({"currency":"EURO-DOLLAR"})",
     400, "'currency'"},
    {"Prices", http::verb::put, "/api/settings/unit_costs",
     R"({"electric":0.15,"water":0.004,"currency":"€"})", 200,
     R"({"electric":0.15,"gas":null,"water":0.004,"currency":"€"})"},
    {"RemoveWaterPrice", http::verb::put, "/api/settings/unit_costs", R"({"water":null})", 200,
     R"("water":null)"},
    {"AddressWithoutLabel", http::verb::post, "/api/addresses", R"({"city":"Springfield"})", 400,
     "'label' is required"},
    {"LatitudeOutOfRange", http::verb::post, "/api/addresses",
     R"({"label":"Home","lat":91,"lng":0})", 400, "'lat'"},
    {"LatitudeWithoutLongitude", http::verb::post, "/api/addresses", R"({"label":"Home","lat":40})",
     400, "together"},
    {"Address", http::verb::post, "/api/addresses",
     R"({"label":"Home","city":"Springfield","lat":40.5,"lng":-75.25})", 201,
     R"("id":1,"label":"Home")"},
    {"LinkMeter", http::verb::patch, "/api/meters/31", R"({"address_id":1})", 200,
     R"("address_id":1)"},
    {"PatchAddress", http::verb::patch, "/api/addresses/1", R"({"zip":"19000"})", 200,
     R"("zip":"19000")"},
    {"PatchAddressBadLng", http::verb::patch, "/api/addresses/1", R"({"lng":200})", 400, "'lng'"},
    {"PatchMissingAddress", http::verb::patch, "/api/addresses/5", R"({"zip":"1"})", 404,
     "no address with id 5"},
    {"SecondAddress", http::verb::post, "/api/addresses", R"({"label":"Cabin"})", 201, R"("id":2)"},
    {"DeleteAddress", http::verb::delete_, "/api/addresses/2", "", 204, ""},
    {"DeleteAgain", http::verb::delete_, "/api/addresses/2", "", 404, "no address"},
    {"NetIdmNotAList", http::verb::put, "/api/settings/netidm_meters", R"({"meters":[1]})", 400,
     "list of ERT ids"},
    {"NetIdmOutOfRange", http::verb::put, "/api/settings/netidm_meters", R"([4294967296])", 400,
     "list of ERT ids"},
    {"NetIdm", http::verb::put, "/api/settings/netidm_meters", R"([55, 12, 55])", 200, "[12,55]"},
    {"RemoteAccessBadMode", http::verb::put, "/api/settings/remote_access", R"({"mode":"closed"})",
     400, "'mode'"},
    {"NameReceiver", http::verb::patch, "/api/receivers/0123456789ab", R"({"name":"Garage"})", 200,
     R"("host_id":"0123456789ab","name":"Garage")"},
    {"ReceiverNameWithControl", http::verb::patch, "/api/receivers/0123456789ab",
     R"({"name":"a\u001b[2J"})", 400, "'name'"},
    {"ReceiverUnknownKey", http::verb::patch, "/api/receivers/0123456789ab", R"({"host_id":"x"})",
     400, "unknown key 'host_id'"},
    {"UnknownReceiver", http::verb::patch, "/api/receivers/ffffffffff00", R"({"name":"x"})", 404,
     "no receiver"},
};

TEST_F(OwnerRoutesTest, WritesAnswerAndLeaveTheStateTheySay) {
    setPassword();
    const std::string cookie = signIn();
    for (const WriteCase& c : kWrites) {
        SCOPED_TRACE(c.name);
        // Neither a session alone nor the header alone may write.
        if (c.status != 404) {
            EXPECT_EQ(request(c.method, c.target, c.body, kHeader).result_int(), 401);
            EXPECT_EQ(request(c.method, c.target, c.body, signedIn(cookie, false)).result_int(),
                      403);
        }
        const auto r = request(c.method, c.target, c.body, signedIn(cookie));
        EXPECT_EQ(r.result_int(), c.status) << r.body();
        EXPECT_THAT(r.body(), HasSubstr(c.bodyHas));
    }
    // The state the successful writes left, and nothing of the refused ones.
    const Json meters = getJson("/api/meters");
    ASSERT_EQ(meters.size(), 2u);
    EXPECT_EQ(meters[0]["name"], "Kitchen");
    EXPECT_EQ(meters[0]["kind"], "electric");
    EXPECT_EQ(meters[0]["address_id"], 1);
    EXPECT_EQ(meters[1]["kind"], "water");
    EXPECT_EQ(getJson("/api/settings/unit_costs"),
              Json::parse(R"({"electric":0.15,"gas":null,"water":null,"currency":"€"})"));
    const Json addresses = getJson("/api/addresses", {{"Cookie", cookie}});
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0]["zip"], "19000");
    EXPECT_EQ(addresses[0]["lat"], 40.5);
    EXPECT_EQ(changedAddresses, (std::vector<std::int64_t>{1, 1}));  // created, then changed
    EXPECT_EQ(netIdm, (std::set<std::int64_t>{12, 55}));
    EXPECT_EQ(getJson("/api/settings/netidm_meters", {{"Cookie", cookie}}), Json::parse("[12,55]"));
    EXPECT_EQ(harness.database().getSetting("netidm_meters"), "12,55");
    const Json receivers = getJson("/api/receivers", {{"Cookie", cookie}});
    ASSERT_EQ(receivers.size(), 1u);
    EXPECT_EQ(receivers[0]["name"], "Garage");
    EXPECT_EQ(receivers[0]["this_server"], false);
    ASSERT_EQ(receivers[0]["meters"].size(), 1u);  // 31 is the household's: named, linked
    EXPECT_EQ(receivers[0]["meters"][0]["ert_id"], 31);
    EXPECT_EQ(receivers[0]["meters"][0]["signal_db"], -9.5);
    // Reading the owner's lists needs a session too: addresses tell where the owner lives.
    EXPECT_EQ(request(http::verb::get, "/api/receivers").result_int(), 401);
    EXPECT_EQ(request(http::verb::get, "/api/addresses").result_int(), 401);
    EXPECT_EQ(request(http::verb::get, "/api/location").result_int(), 401);
    EXPECT_EQ(getJson("/api/location", {{"Cookie", cookie}}),
              Json::parse(R"({"city":"Springfield","state":"Illinois","lat":39.78,"lng":-89.65})"));
}

TEST_F(OwnerRoutesTest, HiddenMetersLeaveTheListsButKeepTheirReadings) {
    setPassword();
    const std::string cookie = signIn();
    harness.onServer([&] {
        harness.recent().clear();
        for (std::int64_t ert : {31, 4660, 31}) {
            harness.recent().push_back(
                meter::RecentEntry{ert, meter::Protocol::scm, 1, "2024-05-01T12:00:00.000"});
        }
        return 0;
    });
    // Asked before as well as after each change: the served list must not be an old one.
    EXPECT_EQ(getJson("/api/recent").size(), 3u);
    const auto r =
        request(http::verb::patch, "/api/meters/4660", R"({"hidden":true})", signedIn(cookie));
    ASSERT_EQ(r.result_int(), 200) << r.body();
    EXPECT_THAT(r.body(), HasSubstr(R"("hidden":true)"));
    const Json visible = getJson("/api/meters");
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible[0]["ert_id"], 31);
    const Json recent = getJson("/api/recent");
    ASSERT_EQ(recent.size(), 2u);
    for (const auto& entry : recent) EXPECT_EQ(entry["ert_id"], 31);

    EXPECT_EQ(request(http::verb::get, "/api/meters?hidden=1").result_int(), 401);
    const Json all = getJson("/api/meters?hidden=1", {{"Cookie", cookie}});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["hidden"], true);
    EXPECT_EQ(all[1]["heard_7d"], 1);
    EXPECT_EQ(all[1]["last_consumption"], 5);

    harness.database().insertReading(4660, 12, "R900", 6);  // still stored
    EXPECT_EQ(getJson("/api/meters/4660/readings").size(), 2u);
    ASSERT_EQ(
        request(http::verb::patch, "/api/meters/4660", R"({"hidden":false})", signedIn(cookie))
            .result_int(),
        200);
    EXPECT_EQ(getJson("/api/meters").size(), 2u);
    EXPECT_EQ(getJson("/api/recent").size(), 3u);
}

TEST_F(OwnerRoutesTest, PrivateRemoteAccessAnswersTheTunnelOnlyWithTheKeyOrASession) {
    setPassword();
    const std::string cookie = signIn();
    const std::uint16_t tunnel = harness.api().tunnelPort();
    // Open (the default): the tunnel is served like any client.
    EXPECT_EQ(request(http::verb::get, "/api/meters", {}, {}, tunnel).result_int(), 200);
    EXPECT_EQ(getJson("/api/settings/remote_access"), Json::parse(R"({"mode":"open"})"));

    const auto put = request(http::verb::put, "/api/settings/remote_access",
                             R"({"mode":"private"})", signedIn(cookie));
    ASSERT_EQ(put.result_int(), 200) << put.body();
    const std::string url = Json::parse(put.body())["url"];
    ASSERT_THAT(url, ::testing::MatchesRegex("http://tunnel\\.example:13005/k/[0-9a-f]{32}/"));
    const std::string key = url.substr(url.find("/k/") + 3, 32);
    EXPECT_EQ(getJson("/api/settings/remote_access"),
              Json::parse(R"({"mode":"private"})"));  // no url unsigned

    for (const char* target :
         {"/api/meters", "/", "/health", "/ui/index.html", "/k/0123/api/meters",
          "/api/settings/remote_access", "/api/session"}) {
        const auto refused =
            request(http::verb::get, target, {}, {{"Accept", "text/html"}}, tunnel);
        EXPECT_EQ(refused.result_int(), 404) << target;
        EXPECT_EQ(refused.body(), "") << target;
        EXPECT_EQ(refused[http::field::content_type], "") << target;
    }
    // The key's prefix is removed before routing.
    const auto viaKey = request(http::verb::get, "/k/" + key + "/api/meters", {}, {}, tunnel);
    EXPECT_EQ(viaKey.result_int(), 200);
    EXPECT_EQ(Json::parse(viaKey.body()).size(), 2u);
    // The page at the viewer URL, and the files it then asks for by absolute paths.
    const auto page =
        request(http::verb::get, "/k/" + key + "/", {}, {{"Accept", "text/html"}}, tunnel);
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_THAT(page.body(), HasSubstr("<html"));
    const std::string viewerCookie(page[http::field::set_cookie]);
    EXPECT_THAT(viewerCookie, HasSubstr("HttpOnly; SameSite=Strict"));
    EXPECT_EQ(request(http::verb::get, "/api/health", {},
                      {{"Cookie", viewerCookie.substr(0, viewerCookie.find(';'))}}, tunnel)
                  .result_int(),
              200);
    // A session is enough; so is being on this machine or the local network.
    EXPECT_EQ(
        request(http::verb::get, "/api/meters", {}, {{"Cookie", cookie}}, tunnel).result_int(),
        200);
    EXPECT_EQ(request(http::verb::get, "/api/meters").result_int(), 200);

    // A regenerated key locks the old one (and its cookie) out.
    const auto regenerated =
        request(http::verb::post, "/api/settings/remote_access/key", {}, signedIn(cookie));
    ASSERT_EQ(regenerated.result_int(), 200);
    const std::string newUrl = Json::parse(regenerated.body())["url"];
    EXPECT_NE(newUrl, url);
    EXPECT_EQ(request(http::verb::get, "/k/" + key + "/api/meters", {}, {}, tunnel).result_int(),
              404);
    EXPECT_EQ(request(http::verb::get, "/api/health", {},
                      {{"Cookie", viewerCookie.substr(0, viewerCookie.find(';'))}}, tunnel)
                  .result_int(),
              404);
    const std::string newKey = newUrl.substr(newUrl.find("/k/") + 3, 32);
    EXPECT_EQ(request(http::verb::get, "/k/" + newKey + "/api/meters", {}, {}, tunnel).result_int(),
              200);
    const auto qr =
        request(http::verb::get, "/api/settings/remote_access/qr.svg", {}, {{"Cookie", cookie}});
    EXPECT_EQ(qr.result_int(), 200);
    EXPECT_EQ(qr.body(), "<svg>" + newUrl + "</svg>");
    EXPECT_EQ(qr[http::field::content_type], "image/svg+xml");
    EXPECT_EQ(request(http::verb::get, "/api/settings/remote_access/qr.svg").result_int(), 401);

    // Back to open: the tunnel is served again without a key.
    ASSERT_EQ(request(http::verb::put, "/api/settings/remote_access", R"({"mode":"open"})",
                      signedIn(cookie))
                  .result_int(),
              200);
    EXPECT_EQ(request(http::verb::get, "/api/meters", {}, {}, tunnel).result_int(), 200);
    // The mode and the key outlive a restart.
    EXPECT_EQ(harness.database().getSetting("remote_access"), "open");
    EXPECT_EQ(harness.database().getSetting("remote_access_key"), newKey);
}

}  // namespace
}  // namespace quillaby::api::testing
