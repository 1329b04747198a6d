// The owner's set-up in the running server: the password set from the command line while
// the server runs, and private remote access through the real tunnel client and the fake
// tunnel server, with the viewer key kept out of every output.
#include <signal.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_harness.h"
#include "db/server_database.h"
#include "fake_tunnel_server.h"
#include "server_fixture.h"

namespace quillaby::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using Stream = Process::Stream;
using Json = nlohmann::ordered_json;
namespace http = api::testing::http;
using api::testing::Fields;

constexpr const char* kToken = "e2e-token-4711";

// Runs quillaby-server --set-password on the database with `input` as standard input.
struct SetPassword {
    int code = -1;
    std::string out;
    std::string err;
};
SetPassword setPassword(const std::filesystem::path& db, const std::string& input) {
    Process::Options options;
    options.args = {"--set-password", "--db", db.string()};
    options.input = input;
    Process p(kServerPath, options);
    SetPassword result;
    result.code = p.wait(30s).value_or(-1);
    result.out = p.drain(Stream::Out);
    result.err = p.drain(Stream::Err);
    return result;
}

api::testing::Response call(int port, http::verb method, std::string_view target,
                            std::string_view body = {}, const Fields& fields = {}) {
    return api::testing::httpRequest(static_cast<std::uint16_t>(port), method, target, body,
                                     fields);
}

const Fields kOwnHeaders = {{"X-Requested-With", "quillaby"}, {"Content-Type", "application/json"}};

// Signs in and returns the session token.
std::string signIn(int port, const std::string& password) {
    // Each check costs 128 MiB and real time: on a loaded machine it can take seconds.
    api::testing::setReadPatience(60s);
    const auto r = call(port, http::verb::post, "/api/session", Json{{"password", password}}.dump(),
                        kOwnHeaders);
    EXPECT_EQ(r.result_int(), 200) << r.body();
    return Json::parse(r.body(), nullptr, false).value("token", "");
}

Fields owner(const std::string& token) {
    Fields fields = kOwnHeaders;
    fields.emplace_back("Authorization", "Bearer " + token);
    return fields;
}

TEST(SetUp, PasswordIsSetWhileTheServerRunsAndANewOneSignsEveryoneOut) {
    ServerRun run;
    run.start();
    auto& p = *run.process;
    p.readUntil(Stream::Out, "Initializing RTL-SDR dongle...");
    const auto db = run.dir.path() / "test.db";

    EXPECT_EQ(call(run.port, http::verb::patch, "/api/meters/1", R"({"name":"x"})", kOwnHeaders)
                  .result_int(),
              403);
    const auto tooShort = setPassword(db, "short\n");
    EXPECT_EQ(tooShort.code, 1);
    EXPECT_THAT(tooShort.err, HasSubstr("at least 8 characters"));
    // Bytes that JSON cannot carry could never be typed into the sign-in.
    const auto latin1 = setPassword(db, "gr\xFC\xDF dich, Welt\n");
    EXPECT_EQ(latin1.code, 1);
    EXPECT_THAT(latin1.err, HasSubstr("the password must be UTF-8 text; nothing was changed"));
    // Seven characters in fourteen bytes are too few (counted in bytes they would pass).
    EXPECT_EQ(setPassword(db, "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA4\xC3\xB6\xC3\xBC\n").code,
              1);

    const auto first = setPassword(db, "first-password\n");
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_THAT(first.out, MatchesRegex("Password set in [^\n]*\n"));  // one line
    {
        db::ServerDatabase check(db.string());
        check.open();
        const auto stored = check.getSetting("password_hash");
        ASSERT_TRUE(stored.has_value());
        EXPECT_THAT(*stored, MatchesRegex("scrypt\\$17\\$8\\$1\\$[0-9a-f]{32}\\$[0-9a-f]{64}"));
        EXPECT_THAT(*stored, Not(HasSubstr("first-password")));
    }
    EXPECT_EQ(call(run.port, http::verb::post, "/api/session", R"({"password":"first-passwor"})",
                   kOwnHeaders)
                  .result_int(),
              401);
    std::this_thread::sleep_for(1s);  // the wait after a wrong password
    const std::string token = signIn(run.port, "first-password");
    EXPECT_EQ(call(run.port, http::verb::put, "/api/settings/unit_costs",
                   R"({"electric":0.2,"currency":"USD"})", owner(token))
                  .result_int(),
              200);

    ASSERT_EQ(setPassword(db, "second-password\r\n").code, 0);
    EXPECT_EQ(
        call(run.port, http::verb::put, "/api/settings/unit_costs", R"({"gas":1})", owner(token))
            .result_int(),
        401);
    signIn(run.port, "second-password");
    // Reading the prices needs nobody signed in.
    EXPECT_EQ(Json::parse(call(run.port, http::verb::get, "/api/settings/unit_costs").body()),
              Json::parse(R"({"electric":0.2,"gas":null,"water":null,"currency":"USD"})"));

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
}

TEST(SetUp, PrivateRemoteAccessThroughTheTunnelKeepsTheKeySecret) {
    FakeTunnelServer::Config config;
    config.token = kToken;
    FakeTunnelServer tunnel(config);
    ServerRun run;
    run.start({}, tunnelSettings(tunnel.port(), kToken));
    auto& p = *run.process;
    p.readUntil(Stream::Out, "Tunnel active: ", 20s, true);
    ASSERT_EQ(setPassword(run.dir.path() / "test.db", "tunnel-password\n").code, 0);
    const int remote = tunnel.publicPort();

    // Open: the tunnel serves like the local network.
    EXPECT_EQ(call(remote, http::verb::get, "/api/meters").result_int(), 200);
    const std::string token = signIn(run.port, "tunnel-password");
    const auto put = call(run.port, http::verb::put, "/api/settings/remote_access",
                          R"({"mode":"private"})", owner(token));
    ASSERT_EQ(put.result_int(), 200) << put.body();
    const std::string url = Json::parse(put.body())["url"];
    ASSERT_THAT(url, MatchesRegex("http://127\\.0\\.0\\.1:13005/k/[0-9a-f]{32}/"));
    const std::string key = url.substr(url.find("/k/") + 3, 32);

    const auto refused = call(remote, http::verb::get, "/api/meters");
    EXPECT_EQ(refused.result_int(), 404);
    EXPECT_EQ(refused.body(), "");
    EXPECT_EQ(call(remote, http::verb::get, "/health").result_int(), 404);
    EXPECT_EQ(call(remote, http::verb::get, "/k/" + key + "/api/meters").result_int(), 200);
    // Through the tunnel (plain HTTP over the internet) the session opens nothing, and
    // sign-in and changes are refused with the reason, until the owner allows them.
    const Fields bearer = {{"Authorization", "Bearer " + token}};
    EXPECT_EQ(call(remote, http::verb::get, "/api/meters", {}, bearer).result_int(), 404);
    const std::string viaKey = "/k/" + key;
    const auto tunnelSignIn = call(remote, http::verb::post, viaKey + "/api/session",
                                   R"({"password":"tunnel-password"})", kOwnHeaders);
    EXPECT_EQ(tunnelSignIn.result_int(), 403);
    EXPECT_THAT(tunnelSignIn.body(), HasSubstr("plain HTTP"));
    EXPECT_EQ(
        call(remote, http::verb::patch, viaKey + "/api/meters/1", R"({"name":"x"})", owner(token))
            .result_int(),
        403);
    ASSERT_EQ(call(run.port, http::verb::put, "/api/settings/remote_access",
                   R"({"tunnel_sign_in":true})", owner(token))
                  .result_int(),
              200);
    const auto allowed = call(remote, http::verb::post, viaKey + "/api/session",
                              R"({"password":"tunnel-password"})", kOwnHeaders);
    EXPECT_EQ(allowed.result_int(), 200) << allowed.body();
    EXPECT_EQ(call(remote, http::verb::get, "/api/meters", {}, bearer).result_int(), 200);
    // This machine is not the tunnel, though the tunnel's pipe is on loopback too.
    EXPECT_EQ(call(run.port, http::verb::get, "/api/meters").result_int(), 200);

    const auto regenerated =
        call(run.port, http::verb::post, "/api/settings/remote_access/key", {}, owner(token));
    ASSERT_EQ(regenerated.result_int(), 200);
    const std::string newUrl = Json::parse(regenerated.body())["url"];
    const std::string newKey = newUrl.substr(newUrl.find("/k/") + 3, 32);
    EXPECT_NE(newKey, key);
    EXPECT_EQ(call(remote, http::verb::get, "/k/" + key + "/api/meters").result_int(), 404);
    EXPECT_EQ(call(remote, http::verb::get, "/k/" + newKey + "/api/health").result_int(), 200);

    // Neither key in the status, the metrics, the console or the journal's lines.
    const std::string status = call(run.port, http::verb::get, "/api/status").body();
    const std::string metrics = call(run.port, http::verb::get, "/metrics").body();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
    const std::string out = p.drain(Stream::Out) + p.drain(Stream::Err);
    for (const std::string& secret : {key, newKey}) {
        EXPECT_THAT(status, Not(HasSubstr(secret)));
        EXPECT_THAT(metrics, Not(HasSubstr(secret)));
        EXPECT_THAT(out, Not(HasSubstr(secret)));
    }
    EXPECT_THAT(out, Not(HasSubstr("\u2580")));  // no QR code when the output is no terminal
}

}  // namespace
}  // namespace quillaby::testing
