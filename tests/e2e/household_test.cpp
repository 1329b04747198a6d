// The household's settings through the page's API in the running server: each written and
// read back, the environment winning where it sets one, bad input refused whole, secrets never
// shown back; and MQTT moving to another real broker, with a login and a new prefix, without
// a restart.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_harness.h"
#include "mqtt_broker.h"
#include "server_fixture.h"

namespace quillaby::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Stream = Process::Stream;
using Json = nlohmann::ordered_json;
using Messages = std::vector<ReceivedMessage>;
namespace http = api::testing::http;
using api::testing::Fields;

// Sent on the sign-in and on every owner call; ownerOf copies these and adds the Authorization
// header after them.
const Fields kOwnHeaders = {{"X-Requested-With", "quillaby"}, {"Content-Type", "application/json"}};

// Narrows the int port of ServerRun to the harness's 16-bit port and forwards the rest unchanged;
// callers read result_int() and body() from the answer.
api::testing::Response call(int port, http::verb method, std::string_view target,
                            std::string_view body, const Fields& fields) {
    return api::testing::httpRequest(static_cast<std::uint16_t>(port), method, target, body,
                                     fields);
}

// Starts the server, sets a password with the command and signs in; returns the headers of
// the owner's requests.
Fields ownerOf(ServerRun& run, std::map<std::string, std::string> env = {}) {
    // The extra environment reaches the server process, which is how a test makes a setting come
    // from the environment.
    run.start({}, std::move(env));
    run.process->readUntil(Stream::Out, "Initializing RTL-SDR dongle...", 20s);
    Process::Options options;
    // Runs the server binary a second time as a command on the same database file, with the
    // password on its standard input; it must exit with 0 before the sign-in can succeed.
    options.args = {"--set-password", "--db", (run.dir.path() / "test.db").string()};
    options.input = "house-password\n";
    Process set(kServerPath, options);
    EXPECT_EQ(set.wait(30s), 0);
    // Raises the harness's read patience for the requests that follow.
    api::testing::setReadPatience(60s);
    const auto r = call(run.port, http::verb::post, "/api/session",
                        R"({"password":"house-password"})", kOwnHeaders);
    EXPECT_EQ(r.result_int(), 200) << r.body();
    Fields fields = kOwnHeaders;
    // Parsed without throwing on bad JSON; the token is taken from the session answer, and a
    // missing "token" field leaves it empty.
    fields.emplace_back("Authorization",
                        "Bearer " + Json::parse(r.body(), nullptr, false).value("token", ""));
    return fields;
}

TEST(HouseholdSettings, WrittenReadBackWithTheEnvironmentWinningAndSecretsNeverShown) {
    ServerRun run;
    // Only the contact email comes from the environment here, so only its "environment" names a
    // variable while every "value" starts null.
    const Fields owner = ownerOf(run, {{"QUILLABY_CONTACT_EMAIL", "ops@example.net"}});
    const auto get = [&] {
        const auto r = call(run.port, http::verb::get, "/api/settings/household", {}, owner);
        EXPECT_EQ(r.result_int(), 200);
        return r.body();
    };
    // On a fresh database nothing is stored; the two secrets answer with "set" rather than a
    // "value".
    EXPECT_EQ(Json::parse(get()), Json::parse(R"({
        "water_unit":{"value":null,"environment":null},
        "mqtt_url":{"value":null,"environment":null},
        "mqtt_user":{"value":null,"environment":null},
        "mqtt_password":{"set":false,"environment":null},
        "mqtt_prefix":{"value":null,"environment":null},
        "mqtt_meters":{"value":null,"environment":null},
        "alert_url":{"set":false,"environment":null},
        "alert_silent_hours":{"value":null,"environment":null},
        "contact_email":{"value":null,"environment":"QUILLABY_CONTACT_EMAIL"}})"));
    // Nobody else reads them.
    EXPECT_EQ(call(run.port, http::verb::get, "/api/settings/household", {}, {}).result_int(), 401);

    struct Case {
        const char* name;
        Json sent;
        // Normalised forms: the URL trimmed and its trailing slash dropped, the prefix's outer
        // slashes stripped, the repeated meter id 31 kept once in order.
        Json readBack;  // the "value" (or "set") the GET answers then
    } cases[] = {
        {"water_unit", "m\u00b3", "m\u00b3"},
        {"mqtt_url", " mqtts://broker.lan:8883/ ", "mqtts://broker.lan:8883"},
        {"mqtt_user", "ha user", "ha user"},
        {"mqtt_password", "p@ss:word/secret", true},
        {"mqtt_prefix", "/house/meters/", "house/meters"},
        {"mqtt_meters", Json::parse("[31, 50000000, 31]"), Json::parse("[31, 50000000]")},
        {"alert_url", "https://hooks.example.net/t/TOKEN-4711?x=1", true},
        {"alert_silent_hours", 3.5, 3.5},
        {"contact_email", "me@example.org", "me@example.org"},
    };
    // Each PUT carries one field, so the settings written before it stay stored and the bad-input
    // snapshot below holds all nine.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto put = call(run.port, http::verb::put, "/api/settings/household",
                              Json{{c.name, c.sent}}.dump(), owner);
        ASSERT_EQ(put.result_int(), 200) << put.body();
        const Json back = Json::parse(get());
        // Secrets are read back through "set", every other setting through "value".
        EXPECT_EQ(back[c.name].contains("set") ? back[c.name]["set"] : back[c.name]["value"],
                  c.readBack);
    }
    // The whole GET answer is searched, so no field may echo a fragment of the MQTT password or
    // the webhook token.
    const std::string all = get();
    EXPECT_THAT(all, Not(HasSubstr("p@ss")));
    EXPECT_THAT(all, Not(HasSubstr("TOKEN-4711")));
    // A value stored in the database still leaves "environment" naming the variable that sets it.
    EXPECT_EQ(Json::parse(all)["contact_email"]["environment"], "QUILLABY_CONTACT_EMAIL");
    // The dashboard and the units table read the water unit at once.
    EXPECT_EQ(
        Json::parse(call(run.port, http::verb::get, "/api/units", {}, {}).body())["water"]["unit"],
        "m\u00b3");

    // Bad input: refused with the reason, nothing of the request stored.
    struct Bad {
        Json body;
        const char* reason;
    } bad[] = {
        {{{"water_unit", "barrels"}}, "'water_unit' must be one of gal, ft\u00b3, m\u00b3, L"},
        {{{"mqtt_url", "http://broker"}}, "'mqtt_url' must begin with mqtt:// or mqtts://"},
        {{{"mqtt_url", "mqtt://u:p@broker"}}, "fields of their own"},
        {{{"mqtt_url", "mqtt://broker:99999"}}, "port must be a number from 1 to 65535"},
        {{{"mqtt_prefix", "a/+/b"}}, "may not contain '+' or '#'"},
        {{{"mqtt_meters", Json::parse("[1, -2]")}}, "list of ERT ids"},
        {{{"alert_url", "ftp://x"}}, "must begin with http:// or https://"},
        {{{"alert_silent_hours", 0}}, "above 0"},
        {{{"contact_email", "me@example.org\r\nX-Injected: 1"}}, "'contact_email'"},
        {{{"water_unit", "L"}, {"colour", "red"}}, "unknown setting 'colour'"},
    };
    // Snapshot of every setting; the last bad case pairs a valid water unit with an unknown key,
    // so an unchanged snapshot shows that a request is refused whole, not in part.
    const std::string before = get();
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.body.dump());
        const auto r =
            call(run.port, http::verb::put, "/api/settings/household", b.body.dump(), owner);
        EXPECT_EQ(r.result_int(), 400);
        EXPECT_THAT(Json::parse(r.body()).value("error", ""), HasSubstr(b.reason));
    }
    EXPECT_EQ(get(), before);

    // null and an empty text remove a setting; a secret left out stays.
    ASSERT_EQ(call(run.port, http::verb::put, "/api/settings/household",
                   R"({"mqtt_user":"","alert_url":null,"water_unit":"gal"})", owner)
                  .result_int(),
              200);
    const Json after = Json::parse(get());
    EXPECT_EQ(after["mqtt_user"]["value"], nullptr);
    EXPECT_EQ(after["alert_url"]["set"], false);
    EXPECT_EQ(after["mqtt_password"]["set"], true);
    // The server must stop cleanly on SIGTERM, exiting with 0.
    run.process->signal(SIGTERM);
    EXPECT_EQ(run.process->wait(10s), 0);
}

// Returns a predicate over all messages received so far; it serves both as the waitFor condition
// and to check what waitFor returned.
auto hasPayload(const std::string& topic, const std::string& payload) {
    return [topic, payload](const Messages& all) {
        for (const auto& m : onTopic(all, topic)) {
            if (m.payload == payload) return true;
        }
        return false;
    };
}

TEST(HouseholdSettings, MqttMovesToAnotherBrokerWithoutARestart) {
    // Two brokers: the first without a login, the second requiring the user and password that the
    // server is later given.
    MosquittoBroker first({});
    MosquittoBroker::Options withLogin;
    withLogin.user = "ha";
    withLogin.password = "b:r@ker pass";
    MosquittoBroker second(withLogin);
    // Subscribed to "#", each subscriber sees every topic on its broker, old prefix and new.
    TestSubscriber onFirst(first.port(), "#");
    TestSubscriber::Options login;
    login.user = "ha";
    login.password = "b:r@ker pass";
    TestSubscriber onSecond(second.port(), "#", login);
    ServerRun run;
    const Fields owner = ownerOf(run);
    // The host id, read from /health without signing in, forms the second level of every status
    // topic.
    const std::string host =
        Json::parse(call(run.port, http::verb::get, "/health", {}, {}).body()).value("host_id", "");
    ASSERT_EQ(host.size(), 12u);

    auto put = [&](const Json& body) {
        const auto r =
            call(run.port, http::verb::put, "/api/settings/household", body.dump(), owner);
        EXPECT_EQ(r.result_int(), 200) << r.body();
    };
    put({{"mqtt_url", first.url()}});
    // The last line starting "MQTT:    " shows the broker and the topic root; with no prefix set,
    // the root is "quillaby".
    EXPECT_EQ(run.process->readUntil(Stream::Out, "MQTT:    ", 10s, true).back(),
              "MQTT:    " + first.url() + " as quillaby/" + host);
    const auto onlineFirst = hasPayload("quillaby/" + host + "/status", "online");
    EXPECT_TRUE(onlineFirst(onFirst.waitFor(onlineFirst)));

    // The second broker, with its login and another prefix: the first is told "offline".
    put({{"mqtt_url", second.url()},
         {"mqtt_user", "ha"},
         {"mqtt_password", "b:r@ker pass"},
         {"mqtt_prefix", "house"}});
    // Every MQTT line printed since the change is checked, so the broker password must not appear
    // in any of them.
    const auto lines = run.process->readUntil(Stream::Out, "MQTT:    ", 10s, true);
    EXPECT_EQ(lines.back(), "MQTT:    " + second.url() + " as house/" + host);
    for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr("r@ker")));
    // Leaving the first broker, the server publishes "offline" under its old prefix there.
    const auto offlineFirst = hasPayload("quillaby/" + host + "/status", "offline");
    EXPECT_TRUE(offlineFirst(onFirst.waitFor(offlineFirst)));
    const auto onlineSecond = hasPayload("house/" + host + "/status", "online");
    EXPECT_TRUE(onlineSecond(onSecond.waitFor(onlineSecond))) << second.log();

    // Off again: removing the broker stops the client.
    put({{"mqtt_url", nullptr}});
    EXPECT_THAT(run.process->readUntil(Stream::Out, "MQTT:    ", 10s, true).back(),
                HasSubstr("MQTT:    off"));
    const auto offlineSecond = hasPayload("house/" + host + "/status", "offline");
    EXPECT_TRUE(offlineSecond(onSecond.waitFor(offlineSecond)));
    run.process->signal(SIGTERM);
    EXPECT_EQ(run.process->wait(10s), 0);
}

}  // namespace
}  // namespace quillaby::testing
