// The owner's routes over real HTTP: what sign-in and a write need (password, bearer session,
// headers) on both listeners, a table of writes with their status and the state they leave,
// the sign-in limit on a fake clock, hidden meters, and private remote access on the tunnel's
// listener.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/owner.h"
#include "api_harness.h"
#include "auth/password.h"
#include "db/owner_store.h"
#include "db/settings.h"

namespace quillaby::api::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

// The sign-in bodies in signIn and in the test tables spell out this same text as a literal, so
// changing it means changing them too. The log test also checks that this text never reaches
// stderr.
constexpr const char* kPassword = "owner-password";
// A low scrypt cost keeps each hash quick. The stored-hash test relies on the encoded hash
// beginning with "scrypt$10$", the 10 matching the exponent in 1u << 10.
constexpr auth::ScryptCost kCheap{1u << 10, 8, 1};
// What the settings page sends with a body.
const Fields kOwnHeaders = {{"X-Requested-With", "quillaby"}, {"Content-Type", "application/json"}};

// This is the limiter's clock, kept apart from testClock. The time point sits behind a shared_ptr,
// so the function handed to the limiter and the tests that advance *now see one value. It starts
// 1000 hours after the clock's epoch and moves only when a test adds to it, so waits of whole
// seconds come out exact.
struct FakeClock {
    std::shared_ptr<auth::LoginLimiter::Clock::time_point> now =
        std::make_shared<auth::LoginLimiter::Clock::time_point>(std::chrono::hours(1000));
    // The lambda captures the shared_ptr by value, so it reads the current time on every call
    // rather than the time when fn() ran.
    auth::LoginLimiter::Now fn() const {
        return [now = now] { return *now; };
    }
};

// Each test gets a freshly started server with two readings stored. Owner hooks record what the
// routes report, so side effects can be checked without a real tunnel, QR coder or locator.
class OwnerRoutesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Meter 31 comes first and 4660 second in every list the tests index. The hidden-meter
        // test also reaches 4660 as 0x1234 and sees the trailing 5 as its last_consumption.
        harness.database().insertReading(31, 7, "SCM", 100);
        harness.database().insertReading(4660, 12, "R900", 5);
        // The context shares `state` with the fixture. Its hooks start empty and are all set
        // before start() takes the context.
        OwnerContext owner{state, {}};
        // Only sign-in waits follow the fake clock; session lifetimes follow testClock instead.
        owner.hooks.limiterClock = clock.fn();
        // Private mode builds its viewer URL from this, which is why the remote-access test
        // expects this prefix followed by /k/ and a 32-digit hex key.
        owner.hooks.tunnelUrl = [] {
            return std::optional<std::string>("http://tunnel.example:13005");
        };
        // Wrapping the text unchanged lets the QR test compare the SVG body with the URL the route
        // passed in.
        owner.hooks.qrSvg = [](std::string_view text) {
            return "<svg>" + std::string(text) + "</svg>";
        };
        // Records each reported id. The writes test expects exactly one entry for creating address
        // 1 and one for changing it.
        owner.hooks.addressChanged = [this](std::int64_t id) { changedAddresses.push_back(id); };
        // Keeps only the latest set, which must be {12, 55} after the writes table.
        owner.hooks.netIdmChanged = [this](std::set<std::int64_t> ids) { netIdm = ids; };
        // A fixed place, so GET /api/location can be compared field by field.
        owner.hooks.locate = []() -> awaitable<std::optional<Place>> {
            co_return Place{"Springfield", "Illinois", 39.78, -89.65};
        };
        // Counted so the retention test can check that the hook fires once per accepted write and
        // never for a refused one.
        owner.hooks.retentionChanged = [this] { ++retentionChanges; };
        // owner is moved here, so nothing may touch it after this call.
        harness.start({}, std::move(owner));
    }

    // Until this runs no password exists. Writes and sign-in then answer 403, naming the command
    // that sets one.
    void setPassword() {
        db::storePasswordHash(harness.database(), auth::hashPassword(kPassword, kCheap));
    }
    // The owner's switch "Allow sign-in through the tunnel", as the settings page sets it.
    void allowTunnelSignIn(bool allowed = true) {
        *clock.now += 1h;  // clear of any wait of the local address
        // The switch is set from the main listener with a fresh session, so this works whether or
        // not the tunnel already allows sign-in.
        const std::string token = signIn();
        const auto r = request(http::verb::put, "/api/settings/remote_access",
                               Json{{"tunnel_sign_in", allowed}}.dump(), owner(token));
        // A failed ASSERT here returns from this helper only; the calling test carries on.
        ASSERT_EQ(r.result_int(), 200) << r.body();
        ASSERT_EQ(Json::parse(r.body())["tunnel_sign_in"], allowed);
    }

    Response request(http::verb method, std::string_view target, std::string_view body = {},
                     Fields fields = {}, std::uint16_t port = 0) {
        // Port 0 picks the main listener; tests pass the tunnel's port to reach the other one.
        return httpRequest(port ? port : harness.port(), method, target, body, fields);
    }

    // Signs in and returns the session token.
    std::string signIn(std::uint16_t port = 0) {
        // A JSON body sent with our own headers is the only shape of sign-in the routes accept.
        // The password literal must match kPassword.
        const auto r = request(http::verb::post, "/api/session", R"({"password":"owner-password"})",
                               kOwnHeaders, port);
        // EXPECT rather than ASSERT, so a refused sign-in marks the test failed and still returns.
        // A JSON answer without a token yields an empty string, and later requests fail on it.
        EXPECT_EQ(r.result_int(), 200) << r.body();
        return Json::parse(r.body(), nullptr, false).value("token", "");
    }

    // Only the Authorization header carries a session; the routes set no cookie.
    static Fields bearer(const std::string& token) {
        return {{"Authorization", "Bearer " + token}};
    }
    // A request of the settings page: the session, and with `headers` the page's own.
    static Fields owner(const std::string& token, bool headers = true) {
        // Without the page's headers a session can still read, but writes answer 403, which
        // several tests check by passing headers = false.
        Fields f = bearer(token);
        if (headers) f.insert(f.end(), kOwnHeaders.begin(), kOwnHeaders.end());
        return f;
    }

    // Json::parse throws on a body that is not JSON, so a non-200 answer with a plain body fails
    // the test here, after the EXPECT has reported the status.
    Json getJson(std::string_view target, Fields fields = {}) {
        const auto r = request(http::verb::get, target, {}, fields);
        EXPECT_EQ(r.result_int(), 200) << target << ": " << r.body();
        return Json::parse(r.body());
    }

    // The session-lifetime test moves this with set(), relative to baseTime(). Sign-in waits never
    // read it.
    TestClock testClock;
    ApiHarness harness;
    FakeClock clock;
    // Shared with the OwnerContext built in SetUp.
    std::shared_ptr<OwnerState> state = std::make_shared<OwnerState>();
    // These are filled by the hooks set in SetUp and start empty in every test.
    std::vector<std::int64_t> changedAddresses;
    std::set<std::int64_t> netIdm;
    int retentionChanges = 0;
};

// Anyone reads the retention (the status shows it too); only the owner changes it, with
// whole days from 1 to 36500 or null, and a body it cannot take changes nothing.
TEST_F(OwnerRoutesTest, RetentionIsReadByAnyoneAndChangedByTheOwnerWithinBounds) {
    setPassword();
    // Before any write the defaults are 30 days for neighbours and no limit (null) for the
    // household.
    EXPECT_EQ(getJson("/api/settings/retention"),
              Json::parse(R"({"neighbours_days":30,"household_days":null})"));
    // Our headers without a session are refused with 401.
    EXPECT_EQ(
        request(http::verb::put, "/api/settings/retention", R"({"neighbours_days":7})", kOwnHeaders)
            .result_int(),
        401);
    // This session, with headers, is used for every case in the table.
    const Fields session = owner(signIn());
    // A second sign-in, used without the page's headers, shows that a session alone cannot write.
    EXPECT_EQ(request(http::verb::put, "/api/settings/retention", R"({"neighbours_days":7})",
                      owner(signIn(), false))
                  .result_int(),
              403);
    struct Case {
        const char* body;
        unsigned status;
        const char* stored;  // what GET answers afterwards
    };
    // Cases run in order and build on each other. The second case sets only household_days and the
    // 1 from the first stays, so a key left out keeps its value while null clears one. Each 400
    // case is refused whole, even {"neighbours_days":30,"keep":1}, whose one known key is valid.
    const Case cases[] = {
        {R"({"neighbours_days":1})", 200, R"({"neighbours_days":1,"household_days":null})"},
        {R"({"household_days":36500})", 200, R"({"neighbours_days":1,"household_days":36500})"},
        {R"({"neighbours_days":null,"household_days":365})", 200,
         R"({"neighbours_days":null,"household_days":365})"},
        {R"({"neighbours_days":0})", 400, nullptr},
        {R"({"neighbours_days":36501})", 400, nullptr},
        {R"({"neighbours_days":-3})", 400, nullptr},
        {R"({"neighbours_days":7.5})", 400, nullptr},
        {R"({"neighbours_days":"30"})", 400, nullptr},
        {R"({"household_days":true})", 400, nullptr},
        {R"({"neighbours_days":18446744073709551615})", 400, nullptr},
        {R"({"neighbours_days":30,"keep":1})", 400, nullptr},
        {R"({})", 400, nullptr},
        {R"([30])", 400, nullptr},
        {R"(not json)", 400, nullptr},
    };
    // Tracks what GET should answer; only a case with a stored value moves it.
    std::string stored = R"({"neighbours_days":30,"household_days":null})";
    int changes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = request(http::verb::put, "/api/settings/retention", c.body, session);
        EXPECT_EQ(r.result_int(), c.status) << r.body();
        if (c.stored) {
            stored = c.stored;
            ++changes;
            // The answer to an accepted write is the whole new state, not just the keys that were
            // sent.
            EXPECT_EQ(Json::parse(r.body()), Json::parse(stored));
        } else {
            // A refused body answers an object whose "error" is a string; Not("") rules out only
            // the empty one.
            EXPECT_THAT(Json::parse(r.body())["error"].get<std::string>(), Not(""));
        }
        // Checked after every case, so a refused write that still changed something fails at the
        // case that did it.
        EXPECT_EQ(getJson("/api/settings/retention"), Json::parse(stored));
        // For example, after the {"neighbours_days":0} case, changes is still 3, from the three
        // accepted cases before it.
        EXPECT_EQ(retentionChanges, changes);
    }
    // The path exists, so a method it does not take gets 405, not 404.
    EXPECT_EQ(
        request(http::verb::post, "/api/settings/retention", R"({"neighbours_days":7})", session)
            .result_int(),
        405);
}

TEST_F(OwnerRoutesTest, WithoutAPasswordEveryWriteNamesTheCommand) {
    // Five writes, sign-in among them, each sent with our headers so that only the missing
    // password can refuse them.
    for (auto [method, target, body] :
         std::vector<std::tuple<http::verb, const char*, const char*>>{
             {http::verb::patch, "/api/meters/31", R"({"name":"x"})"},
             {http::verb::put, "/api/settings/unit_costs", R"({"gas":1})"},
             {http::verb::post, "/api/addresses", R"({"label":"x"})"},
             {http::verb::put, "/api/settings/remote_access", R"({"mode":"private"})"},
             {http::verb::post, "/api/session", R"({"password":"anything-at-all"})"},
         }) {
        const auto r = request(method, target, body, kOwnHeaders);
        EXPECT_EQ(r.result_int(), 403) << target;
        EXPECT_THAT(r.body(), HasSubstr("quillaby-server --set-password")) << target;
    }
    EXPECT_EQ(getJson("/api/session"), Json::parse(R"({"password_set":false,"signed_in":false})"));
    // The PATCH above did not rename the meter; it keeps its default name.
    EXPECT_EQ(getJson("/api/meters")[0]["name"], "Meter 31");
}

TEST_F(OwnerRoutesTest, ASessionIsABearerTokenNeverACookieAndSignsOut) {
    setPassword();
    // A wrong password answers 401 and starts a wait for this address.
    EXPECT_EQ(request(http::verb::post, "/api/session", R"({"password":"wrong-one"})", kOwnHeaders)
                  .result_int(),
              401);
    *clock.now += 1s;  // the wait after a wrong password
    const auto r =
        request(http::verb::post, "/api/session", R"({"password":"owner-password"})", kOwnHeaders);
    ASSERT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.count(http::field::set_cookie), 0u);
    EXPECT_EQ(r[http::field::cache_control], "no-store");
    EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
    const std::string token = Json::parse(r.body())["token"];
    // The token is 64 hex digits, i.e. 32 bytes written out in hex.
    EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(getJson("/api/session", bearer(token))["signed_in"], true);
    // The scheme is matched without regard to case, and the space after it may repeat.
    EXPECT_EQ(getJson("/api/session", {{"Authorization", "bearer  " + token}})["signed_in"], true);
    // Any other scheme counts as no session rather than an error, so the answer is still 200.
    EXPECT_EQ(getJson("/api/session", {{"Authorization", "Basic " + token}})["signed_in"], false);
    // Only a hash of the token is stored.
    EXPECT_FALSE(db::touchSession(harness.database(), token, 0, 1000s, 1000s));

    // The cookie of earlier versions signs nobody in, and is cleared.
    const auto old = request(http::verb::get, "/api/session", {},
                             {{"Cookie", "theme=dark; quillaby_session=" + token}});
    EXPECT_EQ(Json::parse(old.body())["signed_in"], false);
    // Clearing sends an empty value with Max-Age=0 on path /.
    EXPECT_EQ(old[http::field::set_cookie], "quillaby_session=; Path=/; Max-Age=0");

    // Signing out ends this session only.
    *clock.now += 1s;
    // A second session, taken before the first one is signed out.
    const std::string other = signIn();
    EXPECT_EQ(request(http::verb::delete_, "/api/session", {}, bearer(token)).result_int(), 204);
    EXPECT_EQ(getJson("/api/session", bearer(token))["signed_in"], false);
    // A write with the ended token answers 401, even with our headers.
    EXPECT_EQ(
        request(http::verb::patch, "/api/meters/31", R"({"name":"x"})", owner(token)).result_int(),
        401);
    EXPECT_EQ(getJson("/api/session", bearer(other))["signed_in"], true);
}

// A hand-edited hash row that asks for more than the server writes (here twice the memory
// per check) is not checked at all: sign-in names the command that repairs it.
TEST_F(OwnerRoutesTest, AStoredHashBeyondTheServersOwnCostIsRefusedUnchecked) {
    // The hash is made valid at the cheap cost and then only its cost field is rewritten, so
    // nothing else differs from a hash the server accepts.
    std::string costly = auth::hashPassword(kPassword, kCheap);
    costly.replace(0, std::string("scrypt$10$").size(), "scrypt$18$");
    // Stored through Settings directly, as a hand edit of the row would be.
    db::Settings(harness.database()).setPasswordHash(costly);
    const auto r =
        request(http::verb::post, "/api/session", R"({"password":"owner-password"})", kOwnHeaders);
    // The answer is the same 403 and command as when no password is set, even though the password
    // sent is the right one.
    EXPECT_EQ(r.result_int(), 403);
    EXPECT_THAT(r.body(), HasSubstr("quillaby-server --set-password"));
}

TEST_F(OwnerRoutesTest, ANewPasswordSignsEverySessionOut) {
    setPassword();
    const std::string token = signIn();
    EXPECT_EQ(
        request(http::verb::patch, "/api/meters/31", R"({"name":"a"})", owner(token)).result_int(),
        200);
    // Replacing the hash in the database, with no request to the server at all, is enough to end
    // the token made under the old one.
    db::storePasswordHash(harness.database(), auth::hashPassword("another-password", kCheap));
    EXPECT_EQ(
        request(http::verb::patch, "/api/meters/31", R"({"name":"b"})", owner(token)).result_int(),
        401);
}

TEST_F(OwnerRoutesTest, ASessionEndsAfter30DaysUnusedOr90DaysAfterSignIn) {
    setPassword();
    // The checks below count days from baseTime(), so this sign-in is taken as made then.
    const std::string token = signIn();
    testClock.set(baseTime() + 29 * 24h);
    EXPECT_EQ(getJson("/api/session", bearer(token))["signed_in"], true);  // used: renewed
    // The use at day 29 renewed the idle limit to day 59; this use at day 58 pushes it to day 88.
    testClock.set(baseTime() + 58 * 24h);
    EXPECT_EQ(getJson("/api/session", bearer(token))["signed_in"], true);
    // One second past 30 days since the use at day 58, the session is gone, though it is only 88
    // days old.
    testClock.set(baseTime() + 88 * 24h + 1s);
    EXPECT_EQ(getJson("/api/session", bearer(token))["signed_in"], false);

    // Used every 29 days, it still ends 90 days after the sign-in.
    testClock.set(baseTime());
    const std::string busy = signIn();
    // Each use comes at most 29 days after the one before (3 days at the last), so the idle limit
    // never ends it. Day 90 exactly still counts as inside.
    for (int day : {29, 58, 87, 90}) {
        testClock.set(baseTime() + day * 24h);
        EXPECT_EQ(getJson("/api/session", bearer(busy))["signed_in"], true) << day;
    }
    // One second past 90 days from sign-in ends the session, though its last use was one second
    // earlier.
    testClock.set(baseTime() + 90 * 24h + 1s);
    EXPECT_EQ(getJson("/api/session", bearer(busy))["signed_in"], false);
    // Once ended, it stays ended.
    testClock.set(baseTime() + 91 * 24h);
    EXPECT_EQ(getJson("/api/session", bearer(busy))["signed_in"], false);
}

// The limit on a fake clock: guessers through the tunnel and from a neighbour's address are
// held back, doubling, while the owner on the local network signs in as usual. What a page of
// another site can send (no header of ours, a text body) does not count at all.
TEST_F(OwnerRoutesTest, GuessersAreHeldBackInTheirOwnBucketsAndTheOwnerIsNot) {
    setPassword();
    // Turns the switch on so the tunnel's listener reaches the password at all. It also advances
    // the fake clock an hour and signs in once from the local address.
    allowTunnelSignIn();
    const std::uint16_t tunnel = harness.api().tunnelPort();
    // `source` is the peer address given to the request; the main listener is used when port is 0.
    const auto attempt = [&](const char* password, std::uint16_t port,
                             std::string_view source = "127.0.0.1") {
        return httpRequest(port ? port : harness.port(), http::verb::post, "/api/session",
                           std::string(R"({"password":")") + password + "\"}", kOwnHeaders, source);
    };
    ::testing::internal::CaptureStderr();
    for (std::uint16_t port : {tunnel, harness.port()}) {
        const std::string_view guesser = port == tunnel ? "127.0.0.1" : "127.0.0.9";
        SCOPED_TRACE(port == tunnel ? "through the tunnel" : "from a neighbour's address");
        EXPECT_EQ(attempt("guess-guess", port, guesser).result_int(), 401);
        // For one second after the first wrong password, both attempts answer 429 with Retry-After
        // 1.
        for (const char* password : {"guess-guess", kPassword}) {  // even the right one waits
            const auto r = attempt(password, port, guesser);
            EXPECT_EQ(r.result_int(), 429);
            EXPECT_EQ(r[http::field::retry_after], "1");
        }
        EXPECT_EQ(attempt(kPassword, 0).result_int(), 200) << "the owner is not held up";
        *clock.now += 1s;
        // A second later the wait is over. A second wrong password doubles it, so the next try
        // answers Retry-After 2.
        EXPECT_EQ(attempt("guess-guess", port, guesser).result_int(), 401);
        EXPECT_EQ(attempt("guess-guess", port, guesser)[http::field::retry_after], "2");
        EXPECT_EQ(attempt(kPassword, 0).result_int(), 200);
        *clock.now += 2s;
        // After the 2 s have passed, the right password from the guesser's own bucket gets in.
        EXPECT_EQ(attempt(kPassword, port, guesser).result_int(), 200);
        EXPECT_EQ(attempt("guess-guess", port, guesser).result_int(), 401)
            << "a right password clears it";
        *clock.now += 1s;
    }
    // One line when each episode starts and one when it ends; the password never.
    const std::string console = ::testing::internal::GetCapturedStderr();
    // In each round two wrong passwords came before the right one, and three attempts were refused
    // (two in the first wait, one in the second), which is what the closing line counts. The
    // tunnel is named as such; a neighbour is named by address.
    for (const char* source : {"the tunnel", "127.0.0.9"}) {
        EXPECT_THAT(console, HasSubstr(std::string("Sign-in: wrong password from ") + source +
                                       "; its next attempt waits 1 s"));
        EXPECT_THAT(console, HasSubstr(std::string("Sign-in: ") + source +
                                       " signed in after 2 wrong passwords, 3 attempts refused"));
    }
    EXPECT_THAT(console, Not(HasSubstr("guess-guess")));
    EXPECT_THAT(console, Not(HasSubstr(kPassword)));
    // As a page of another site would send it (no-cors: a text body, no header of ours):
    // refused before the password is looked at, so it costs the owner's address nothing.
    for (int i = 0; i < 5; ++i) {
        // The body has a text type and there is no X-Requested-With header, so the answer is 403.
        // With our header and a text type, the listener test gets 415 instead.
        EXPECT_EQ(request(http::verb::post, "/api/session", R"({"password":"guess-guess"})",
                          {{"Content-Type", "text/plain"}})
                      .result_int(),
                  403);
    }
    EXPECT_EQ(attempt(kPassword, 0).result_int(), 200);
}

// Who may sign in, write and read, on both listeners: with and without the bearer session,
// with the cookie of earlier versions, without our header or with another body type, and
// through the tunnel with the owner's switch off and on. Whatever needs a session is marked
// private whatever the outcome; the viewer's reads stay open to all.
TEST_F(OwnerRoutesTest, EachListenerAnswersSignInWritesAndReadsAsTheRulesSay) {
    setPassword();
    // One session, signed in on the main listener, is used for every case, including those through
    // the tunnel.
    const std::string token = signIn();
    const std::uint16_t tunnel = harness.api().tunnelPort();
    // tunnelOff and tunnelOn both use the tunnel's port; they differ only in whether the owner's
    // switch has been turned on.
    enum class Via { local, tunnelOff, tunnelOn };
    enum class With { nothing, ownHeaders, session, sessionAndHeaders, oldCookie, textBody };
    struct Case {
        const char* name;
        Via via;
        http::verb method;
        const char* target;
        const char* body;
        With with;
        unsigned status;
        const char* bodyHas;
    };
    const char* signInBody = R"({"password":"owner-password"})";
    const char* rename = R"({"name":"Kitchen"})";
    // Cases run in order, and the tunnelOn ones come last because the switch is turned on once and
    // never off. Write and AllowedTunnelWrite both rename meter 31 to Kitchen. TunnelSessionState
    // answers 200 yet reports signed_in false for a valid token.
    const Case cases[] = {
        {"SignIn", Via::local, http::verb::post, "/api/session", signInBody, With::ownHeaders, 200,
         "token"},
        {"SignInWithoutHeader", Via::local, http::verb::post, "/api/session", signInBody,
         With::nothing, 403, "X-Requested-With: quillaby"},
        {"SignInAsText", Via::local, http::verb::post, "/api/session", signInBody, With::textBody,
         415, "Content-Type: application/json"},
        {"Write", Via::local, http::verb::patch, "/api/meters/31", rename, With::sessionAndHeaders,
         200, "Kitchen"},
        {"WriteWithoutSession", Via::local, http::verb::patch, "/api/meters/31", rename,
         With::ownHeaders, 401, "sign in first"},
        {"WriteWithOldCookie", Via::local, http::verb::patch, "/api/meters/31", rename,
         With::oldCookie, 401, "sign in first"},
        {"WriteWithoutHeader", Via::local, http::verb::patch, "/api/meters/31", rename,
         With::session, 403, "X-Requested-With"},
        {"WriteAsText", Via::local, http::verb::patch, "/api/meters/31", rename, With::textBody,
         415, "application/json"},
        {"OwnersRead", Via::local, http::verb::get, "/api/addresses", "", With::session, 200, "["},
        {"OwnersReadWithoutSession", Via::local, http::verb::get, "/api/addresses", "",
         With::nothing, 401, "sign in first"},
        {"OwnersReadWithOldCookie", Via::local, http::verb::get, "/api/addresses", "",
         With::oldCookie, 401, "sign in first"},
        {"ViewersRead", Via::local, http::verb::get, "/api/meters", "", With::nothing, 200, "31"},
        {"TunnelSignIn", Via::tunnelOff, http::verb::post, "/api/session", signInBody,
         With::ownHeaders, 403, "plain HTTP"},
        {"TunnelWrite", Via::tunnelOff, http::verb::patch, "/api/meters/31", rename,
         With::sessionAndHeaders, 403, "plain HTTP"},
        {"TunnelOwnersRead", Via::tunnelOff, http::verb::get, "/api/addresses", "", With::session,
         403, "Allow sign-in through the tunnel"},
        {"TunnelSessionState", Via::tunnelOff, http::verb::get, "/api/session", "", With::session,
         200, R"("signed_in":false)"},
        {"TunnelViewersRead", Via::tunnelOff, http::verb::get, "/api/meters", "", With::nothing,
         200, "31"},
        {"AllowedTunnelSignIn", Via::tunnelOn, http::verb::post, "/api/session", signInBody,
         With::ownHeaders, 200, "token"},
        {"AllowedTunnelSignInAsText", Via::tunnelOn, http::verb::post, "/api/session", signInBody,
         With::textBody, 415, "application/json"},
        {"AllowedTunnelWrite", Via::tunnelOn, http::verb::patch, "/api/meters/31", rename,
         With::sessionAndHeaders, 200, "Kitchen"},
        {"AllowedTunnelWriteWithoutSession", Via::tunnelOn, http::verb::patch, "/api/meters/31",
         rename, With::ownHeaders, 401, "sign in first"},
        {"AllowedTunnelOwnersRead", Via::tunnelOn, http::verb::get, "/api/addresses", "",
         With::session, 200, "["},
    };
    bool allowed = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The switch is turned on lazily at the first tunnelOn case. allowTunnelSignIn also
        // advances the fake clock an hour and makes one more session.
        if (c.via == Via::tunnelOn && !allowed) {
            allowTunnelSignIn();
            allowed = true;
        }
        Fields fields;
        switch (c.with) {
            case With::nothing:
                break;
            case With::ownHeaders:
                fields = kOwnHeaders;
                break;
            case With::session:
                fields = bearer(token);
                break;
            case With::sessionAndHeaders:
                fields = owner(token);
                break;
            // The cookie comes with our headers but no bearer token, so the answer is 401 (no
            // session) rather than 403.
            case With::oldCookie:
                fields = kOwnHeaders;
                fields.emplace_back("Cookie", "quillaby_session=" + token);
                break;
            // Session and header are both present, so only the body type can be refused, with 415.
            case With::textBody:
                fields = bearer(token);
                fields.emplace_back("X-Requested-With", "quillaby");
                fields.emplace_back("Content-Type", "text/plain;charset=UTF-8");
                break;
        }
        const auto r = request(c.method, c.target, c.body, fields,
                               c.via == Via::local ? harness.port() : tunnel);
        EXPECT_EQ(r.result_int(), c.status) << r.body();
        EXPECT_THAT(r.body(), HasSubstr(c.bodyHas));
        // Of the targets here only /api/meters is a viewer's read. Every other one, /api/session
        // included, must carry no-store and nosniff, even when refused.
        const bool needsSession = std::string_view(c.target) != "/api/meters";
        // A missing header reads as an empty string, so "" means the header is absent.
        EXPECT_EQ(r[http::field::cache_control], needsSession ? "no-store" : "");
        EXPECT_EQ(r["X-Content-Type-Options"], needsSession ? "nosniff" : "");
        if (c.with == With::oldCookie) {
            EXPECT_EQ(r[http::field::set_cookie], "quillaby_session=; Path=/; Max-Age=0");
        }
    }
    // A page of another site may read what viewers read, but its browser is not allowed to
    // send it the owner's requests (sign-in above all) with our header or a JSON body.
    for (const auto& [target, granted] :
         {std::pair{"/api/meters", true}, std::pair{"/api/meters/31/readings", true},
          std::pair{"/api/session", false}, std::pair{"/api/meters/31", false},
          std::pair{"/api/addresses", false}}) {
        // A preflight with no request headers of its own. Every path answers 204, and only the
        // viewer's reads grant an origin and headers.
        const auto preflight = request(http::verb::options, target);
        EXPECT_EQ(preflight.result_int(), 204) << target;
        EXPECT_EQ(preflight.count(http::field::access_control_allow_origin), granted ? 1u : 0u)
            << target;
        EXPECT_EQ(preflight.count(http::field::access_control_allow_headers), granted ? 1u : 0u)
            << target;
    }
}

// One step of the writes table: the request, the expected status and a text the answer must
// contain.
struct WriteCase {
    const char* name;
    http::verb method;
    const char* target;
    const char* body;
    unsigned status;
    const char* bodyHas;
};

// Run in order by one test and cumulative. Address creates id 1 before LinkMeter and PatchAddress
// use it, and SecondAddress gets id 2, which DeleteAddress and DeleteAgain remove. NameOf64Umlauts
// writes to 4660 (each ä is two UTF-8 bytes), so 31 keeps Kitchen. NetIdm's [55, 12, 55] comes
// back sorted with the duplicate dropped, and 4294967296 is 2^32. A case inserted mid-table can
// shift these ids.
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
};

TEST_F(OwnerRoutesTest, WritesAnswerAndLeaveTheStateTheySay) {
    setPassword();
    const std::string token = signIn();
    for (const WriteCase& c : kWrites) {
        SCOPED_TRACE(c.name);
        // Neither a session alone nor the headers alone may write.
        if (c.status != 404) {
            EXPECT_EQ(request(c.method, c.target, c.body, kOwnHeaders).result_int(), 401);
            EXPECT_EQ(request(c.method, c.target, c.body, owner(token, false)).result_int(), 403);
        }
        const auto r = request(c.method, c.target, c.body, owner(token));
        EXPECT_EQ(r.result_int(), c.status) << r.body();
        EXPECT_THAT(r.body(), HasSubstr(c.bodyHas));
    }
    // The state the successful writes left, and nothing of the refused ones.
    const Json meters = getJson("/api/meters");
    ASSERT_EQ(meters.size(), 2u);
    // Kitchen comes from RenameMeter. The half-valid body's Garage was not applied, and the umlaut
    // name went to 4660.
    EXPECT_EQ(meters[0]["name"], "Kitchen");
    // No accepted case changed meter 31's kind; BadKind and the half-valid body were refused.
    EXPECT_EQ(meters[0]["kind"], "electric");
    EXPECT_EQ(meters[0]["address_id"], 1);
    // Set by KindWater.
    EXPECT_EQ(meters[1]["kind"], "water");
    // Prices set electric, water and the currency; RemoveWaterPrice then cleared water alone. Gas
    // was never set.
    EXPECT_EQ(getJson("/api/settings/unit_costs"),
              Json::parse(R"({"electric":0.15,"gas":null,"water":null,"currency":"€"})"));
    const Json addresses = getJson("/api/addresses", bearer(token));
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0]["zip"], "19000");
    EXPECT_EQ(addresses[0]["lat"], 40.5);
    // SecondAddress and its deletion add nothing here, and neither does linking meter 31 to
    // address 1.
    EXPECT_EQ(changedAddresses, (std::vector<std::int64_t>{1, 1}));  // created, then changed
    // The hook got the set without the duplicate 55.
    EXPECT_EQ(netIdm, (std::set<std::int64_t>{12, 55}));
    EXPECT_EQ(getJson("/api/settings/netidm_meters", bearer(token)), Json::parse("[12,55]"));
    // Stored as sorted, comma-joined text.
    EXPECT_EQ(harness.database().getSetting("netidm_meters"), "12,55");
    // Reading the owner's lists needs a session too: addresses tell where the owner lives.
    EXPECT_EQ(request(http::verb::get, "/api/addresses").result_int(), 401);
    EXPECT_EQ(request(http::verb::get, "/api/location").result_int(), 401);
    // The answer is the locate hook's Place, field for field.
    EXPECT_EQ(getJson("/api/location", bearer(token)),
              Json::parse(R"({"city":"Springfield","state":"Illinois","lat":39.78,"lng":-89.65})"));
}

// Who gets through to a route, and what a path answers to a method none of its routes takes:
// the checks a request of that kind would meet (a write: the write rule; anything else: the
// path's reading route), then 405.
TEST_F(OwnerRoutesTest, EachPathAnswersOnlyItsMethodsAndOnlyToThoseAllowed) {
    setPassword();
    const std::string token = signIn();
    // A stranger sends nothing, a session sends only the bearer token, and a writer adds our
    // headers.
    enum class Caller { stranger, session, writer };
    struct Case {
        http::verb method;
        const char* target;
        Caller caller;
        unsigned status;
    };
    // For POST /api/settings/unit_costs, a stranger meets the write rule first and gets 401, while
    // a writer passes it and then gets 405. DELETE with a session but no header stops at 403. GET
    // on the key path is stopped by the session check for a stranger and answers 405 to a session.
    // HEAD on /api/addresses with a session answers 200, like the read.
    const Case cases[] = {
        {http::verb::post, "/api/settings/unit_costs", Caller::writer, 405},
        {http::verb::post, "/api/settings/unit_costs", Caller::stranger, 401},
        {http::verb::delete_, "/api/addresses", Caller::session, 403},
        {http::verb::put, "/api/addresses", Caller::writer, 405},
        {http::verb::post, "/api/addresses/1", Caller::writer, 405},
        {http::verb::head, "/api/addresses", Caller::session, 200},
        {http::verb::get, "/api/addresses", Caller::stranger, 401},
        {http::verb::get, "/api/settings/remote_access/key", Caller::stranger, 401},
        {http::verb::get, "/api/settings/remote_access/key", Caller::session, 405},
        {http::verb::post, "/api/settings/remote_access", Caller::writer, 405},
        {http::verb::get, "/api/settings/remote_access", Caller::stranger, 200},
        {http::verb::get, "/api/settings/netidm_meters", Caller::stranger, 401},
        {http::verb::get, "/api/settings/remote_access/qr.svg", Caller::stranger, 401},
        {http::verb::get, "/api/meters?hidden=1", Caller::stranger, 401},
        {http::verb::post, "/api/meters?hidden=1", Caller::session, 403},
        {http::verb::post, "/api/meters?hidden=1", Caller::writer, 200},
        {http::verb::get, "/api/meters/31", Caller::writer, 404},
        {http::verb::post, "/api/meters/31", Caller::writer, 404},
        {http::verb::put, "/api/session", Caller::stranger, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
        Fields fields;
        if (c.caller != Caller::stranger) fields = owner(token, c.caller == Caller::writer);
        const auto r = request(c.method, c.target, {}, fields);
        EXPECT_EQ(r.result_int(), c.status) << r.body();
        // The 405 answer is exactly this JSON.
        if (c.status == 405) {
            EXPECT_EQ(r.body(), R"({"error":"method not allowed"})");
        }
    }
}

TEST_F(OwnerRoutesTest, HiddenMetersLeaveTheListsButKeepTheirReadings) {
    setPassword();
    const std::string token = signIn();
    // The recent list lives with the server, so it is filled on the server's side. The three
    // entries name meter 31 twice and 4660 once.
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
        request(http::verb::patch, "/api/meters/4660", R"({"hidden":true})", owner(token));
    ASSERT_EQ(r.result_int(), 200) << r.body();
    EXPECT_THAT(r.body(), HasSubstr(R"("hidden":true)"));
    // Hiding 4660 leaves only 31 in the viewer's list and drops 4660's entry from the recent list,
    // keeping both of 31's.
    const Json visible = getJson("/api/meters");
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible[0]["ert_id"], 31);
    const Json recent = getJson("/api/recent");
    ASSERT_EQ(recent.size(), 2u);
    for (const auto& entry : recent) EXPECT_EQ(entry["ert_id"], 31);

    EXPECT_EQ(request(http::verb::get, "/api/meters?hidden=1").result_int(), 401);
    const Json all = getJson("/api/meters?hidden=1", bearer(token));
    ASSERT_EQ(all.size(), 2u);
    // The hidden meter keeps its data: heard_7d of 1 and last_consumption 5, from the reading
    // stored in SetUp.
    EXPECT_EQ(all[1]["hidden"], true);
    EXPECT_EQ(all[1]["heard_7d"], 1);
    EXPECT_EQ(all[1]["last_consumption"], 5);

    // Its own routes are the owner's alone: to anyone else the meter is not there.
    harness.database().insertReading(4660, 12, "R900", 6);  // still stored
    // 0x1234 is 4660 written in hex, so the hex form of the id is hidden too.
    for (const char* target :
         {"/api/meters/4660/readings", "/api/meters/0x1234/daily",
          "/api/meters/4660/dashboard?period=30d", "/api/meters/4660/export.csv?every=reading"}) {
        SCOPED_TRACE(target);
        const auto stranger = request(http::verb::get, target);
        // A stranger gets a plain 404 with the generic not-found body.
        EXPECT_EQ(stranger.result_int(), 404);
        EXPECT_EQ(stranger.body(), R"({"error":"not found"})");
        const auto mine = request(http::verb::get, target, {}, bearer(token));
        EXPECT_EQ(mine.result_int(), 200);
        EXPECT_EQ(mine[http::field::cache_control], "no-store");
        EXPECT_EQ(mine["X-Content-Type-Options"], "nosniff");
    }
    // Two readings: the one from SetUp and the one added above.
    EXPECT_EQ(getJson("/api/meters/4660/readings", bearer(token)).size(), 2u);
    // A meter in view keeps answering everybody, and may be kept by caches.
    const auto visibleReadings = request(http::verb::get, "/api/meters/31/readings");
    EXPECT_EQ(visibleReadings.result_int(), 200);
    EXPECT_EQ(visibleReadings.count(http::field::cache_control), 0u);
    // Unhiding brings both lists back to their full size.
    ASSERT_EQ(request(http::verb::patch, "/api/meters/4660", R"({"hidden":false})", owner(token))
                  .result_int(),
              200);
    EXPECT_EQ(getJson("/api/meters").size(), 2u);
    EXPECT_EQ(getJson("/api/recent").size(), 3u);
}

TEST_F(OwnerRoutesTest, PrivateRemoteAccessAnswersTheTunnelOnlyWithTheKeyOrASession) {
    setPassword();
    const std::string token = signIn();
    const std::uint16_t tunnel = harness.api().tunnelPort();
    // Open (the default): the tunnel is served like any client.
    EXPECT_EQ(request(http::verb::get, "/api/meters", {}, {}, tunnel).result_int(), 200);
    // In open mode the settings show only the mode.
    EXPECT_EQ(getJson("/api/settings/remote_access"), Json::parse(R"({"mode":"open"})"));

    const auto put = request(http::verb::put, "/api/settings/remote_access",
                             R"({"mode":"private"})", owner(token));
    ASSERT_EQ(put.result_int(), 200) << put.body();
    const std::string url = Json::parse(put.body())["url"];
    ASSERT_THAT(url, ::testing::MatchesRegex("http://tunnel\\.example:13005/k/[0-9a-f]{32}/"));
    // The key is the 32 hex digits after "/k/".
    const std::string key = url.substr(url.find("/k/") + 3, 32);
    EXPECT_EQ(getJson("/api/settings/remote_access"),
              Json::parse(R"({"mode":"private"})"));  // no url unsigned

    // Without the key every path, including the health check, the page, a wrong key and the
    // session route, gets a bare 404 with no body and no Content-Type, even to a browser asking
    // for HTML.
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
    // Both meters come back, as neither is hidden in this test.
    EXPECT_EQ(Json::parse(viaKey.body()).size(), 2u);
    // The page at the viewer URL names its files relative to it: no cookie is needed, and
    // none is set; a viewer cookie of earlier versions lets nobody in.
    const auto page =
        request(http::verb::get, "/k/" + key + "/", {}, {{"Accept", "text/html"}}, tunnel);
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_THAT(page.body(), HasSubstr("<html"));
    EXPECT_EQ(page.count(http::field::set_cookie), 0u);
    // A file under the key's prefix answers 200 without any cookie.
    EXPECT_EQ(request(http::verb::get, "/k/" + key + "/ui/app.js", {}, {}, tunnel).result_int(),
              200);
    // A viewer cookie carrying the right key, sent to a path without the prefix, still gets 404.
    EXPECT_EQ(
        request(http::verb::get, "/api/health", {}, {{"Cookie", "quillaby_view=" + key}}, tunnel)
            .result_int(),
        404);
    // A session gets in once the owner allows sign-in through the tunnel; being on this
    // machine or the local network is enough anyway.
    EXPECT_EQ(request(http::verb::get, "/api/meters", {}, bearer(token), tunnel).result_int(), 404);
    // The main listener answers the viewer's read to a caller with no session or key.
    EXPECT_EQ(request(http::verb::get, "/api/meters").result_int(), 200);
    allowTunnelSignIn();
    EXPECT_EQ(request(http::verb::get, "/api/meters", {}, bearer(token), tunnel).result_int(), 200);

    // A regenerated key locks the old one out.
    const auto regenerated =
        request(http::verb::post, "/api/settings/remote_access/key", {}, owner(token));
    ASSERT_EQ(regenerated.result_int(), 200);
    const std::string newUrl = Json::parse(regenerated.body())["url"];
    EXPECT_NE(newUrl, url);
    EXPECT_EQ(request(http::verb::get, "/k/" + key + "/api/meters", {}, {}, tunnel).result_int(),
              404);

    const std::string newKey = newUrl.substr(newUrl.find("/k/") + 3, 32);
    EXPECT_EQ(request(http::verb::get, "/k/" + newKey + "/api/meters", {}, {}, tunnel).result_int(),
              200);
    const auto qr =
        request(http::verb::get, "/api/settings/remote_access/qr.svg", {}, bearer(token));
    EXPECT_EQ(qr.result_int(), 200);
    // The QR encodes the current URL, with the new key.
    EXPECT_EQ(qr.body(), "<svg>" + newUrl + "</svg>");
    EXPECT_EQ(qr[http::field::content_type], "image/svg+xml");
    EXPECT_EQ(request(http::verb::get, "/api/settings/remote_access/qr.svg").result_int(), 401);

    // Back to open: the tunnel is served again without a key.
    ASSERT_EQ(
        request(http::verb::put, "/api/settings/remote_access", R"({"mode":"open"})", owner(token))
            .result_int(),
        200);
    // In open mode the tunnel needs neither key nor session again.
    EXPECT_EQ(request(http::verb::get, "/api/meters", {}, {}, tunnel).result_int(), 200);
    // The mode and the key outlive a restart.
    EXPECT_EQ(harness.database().getSetting("remote_access"), "open");
    EXPECT_EQ(harness.database().getSetting("remote_access_key"), newKey);
}

}  // namespace
}  // namespace quillaby::api::testing
