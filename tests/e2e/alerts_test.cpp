// The alerts of the running server on a database that a script filled: a leaking water meter,
// an electric meter far above its normal day, a household meter last heard hours ago while
// the radio is down, and a neighbour's meter leaking too. Each household alert is raised
// exactly once: at /api/alerts, at the webhook, as Home Assistant binary sensors through a
// real broker; the neighbour raises none; a restart repeats none.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/server_database.h"
#include "db/sqlite.h"
#include "fake_web_server.h"
#include "mqtt_broker.h"
#include "server_fixture.h"
#include "util/time.h"

namespace quillaby::testing {
namespace {

using Json = nlohmann::json;
using Stream = Process::Stream;
using namespace std::chrono;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Messages = std::vector<ReceivedMessage>;

constexpr std::int64_t kLeaking = 3001;    // water, listed
constexpr std::int64_t kNeighbour = 3002;  // water, the same flow, nobody's
constexpr std::int64_t kBusy = 5001;       // electric, at the address
constexpr std::int64_t kQuiet = 6001;      // electric, listed, last heard 5 hours ago

std::string timeText(std::int64_t at) {
    return util::localTimeText(util::TimePoint(seconds(at)));
}

void fill(const std::string& path, std::int64_t now) {
    db::ServerDatabase database(path);
    database.open();
    db::Connection& c = database.connection();
    std::string script =
        "INSERT INTO addresses(label, added_at) VALUES ('Home', '2024-01-01T00:00:00.000');";
    const auto meter = [&](std::int64_t ert, const char* kind, const char* address) {
        script +=
            "INSERT INTO meters(ert_id, name, kind, protocol, address_id, added_at) VALUES (" +
            std::to_string(ert) + ", 'Meter " + std::to_string(ert) + "', '" + kind + "', 'SCM', " +
            address + ", '2024-01-01T00:00:00.000');";
    };
    meter(kLeaking, "water", "NULL");
    meter(kNeighbour, "water", "NULL");
    meter(kBusy, "electric", "1");
    meter(kQuiet, "electric", "NULL");
    const auto reading = [&](std::int64_t ert, std::int64_t value, std::int64_t at) {
        script += "INSERT INTO readings(meter_id, consumption, timestamp, protocol) SELECT id, " +
                  std::to_string(value) + ", '" + timeText(at) +
                  "', 'SCM' FROM meters WHERE "
                  "ert_id=" +
                  std::to_string(ert) + ";";
    };
    const std::int64_t last = now - 60;
    std::int64_t water = 0;
    for (std::int64_t at = last - 30 * 3600; at <= last; at += 600) {
        ++water;
        reading(kLeaking, water, at);
        reading(kNeighbour, water, at);
    }
    // 20 days of 144 a day, then 720 in the last day: five times the normal day.
    std::int64_t energy = 0;
    for (std::int64_t at = last - 21 * 86400; at <= last; at += 600) {
        energy += at > last - 86400 ? 5 : 1;
        reading(kBusy, energy, at);
    }
    for (int i = 0; i < 30; ++i) reading(kQuiet, i, now - 5 * 3600 - (30 - i) * 600);
    c.exec("BEGIN; " + script + " COMMIT;");
}

TEST(AlertsServer, EachHouseholdAlertIsRaisedOnceEverywhereAndARestartRepeatsNone) {
    setenv("TZ", "UTC", 1);
    tzset();
    MosquittoBroker broker({});
    TestSubscriber sub(broker.port(), "#");
    std::vector<std::string> posts;
    std::mutex postsMutex;
    weather::FakeWebServer receiver([&](const weather::FakeRequest& r) {
        std::lock_guard lock(postsMutex);
        posts.push_back(r.body);
        return weather::FakeResponse{204, ""};
    });
    const auto received = [&] {
        std::lock_guard lock(postsMutex);
        return posts;
    };

    ServerRun run;
    const std::int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    fill((run.dir.path() / "test.db").string(), now);
    const std::map<std::string, std::string> env{
        {"TZ", "UTC"},
        {"QUILLABY_MQTT_URL", broker.url()},
        {"QUILLABY_MQTT_METERS", std::to_string(kLeaking) + "," + std::to_string(kQuiet)},
        {"QUILLABY_ALERT_URL", receiver.baseUrl() + "/hook/t0ken-s3cret"}};
    run.start({}, env);
    auto& p = *run.process;
    const auto banner = p.readUntil(Stream::Out, "Alerts:  ", 20s, true);
    EXPECT_EQ(banner.back(),
              "Alerts:  leak, silent after 2 h, high usage; webhook " + receiver.baseUrl() + "/…");
    std::string host;
    for (const auto& line : banner) {
        if (line.starts_with("Host ID: ")) host = line.substr(9);
    }

    // The radio's alert comes once the radio has failed; the others at start.
    std::vector<std::string> raised;
    for (int i = 0; i < 3; ++i) {
        const auto lines = p.readUntil(Stream::Out, "[alerts] raised: ", 30s, true);
        raised.push_back(lines.back());
    }
    EXPECT_THAT(raised, Contains(HasSubstr("raised: leak at meter 3001")));
    EXPECT_THAT(raised, Contains(HasSubstr("raised: high_usage at meter 5001")));
    EXPECT_THAT(raised, Contains(HasSubstr("raised: radio: The radio is down")));

    const auto response = httpRequest(run.port, "GET", "/api/alerts", 5s);
    ASSERT_EQ(response.status, 200);
    const Json alerts = Json::parse(response.body)["alerts"];
    ASSERT_EQ(alerts.size(), 3u) << alerts.dump();
    std::multiset<std::string> kinds;
    for (const Json& a : alerts) {
        kinds.insert(a["kind"].get<std::string>() + " " + a["ert_id"].dump());
        EXPECT_NE(a["ert_id"], kNeighbour);
        EXPECT_NE(a["ert_id"], kQuiet);  // not silent: the radio is down
    }
    EXPECT_EQ(kinds, (std::multiset<std::string>{"leak 3001", "high_usage 5001", "radio null"}));
    const Json status = Json::parse(httpRequest(run.port, "GET", "/api/status", 5s).body);
    EXPECT_EQ(status["alerts"]["active"], 3);

    // The webhook: one POST per alert raised.
    const auto deadline = steady_clock::now() + 20s;
    while (received().size() < 3 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    const auto bodies = received();
    ASSERT_EQ(bodies.size(), 3u);
    for (const auto& body : bodies) {
        const Json b = Json::parse(body);
        EXPECT_EQ(b["state"], "raised");
        EXPECT_EQ(b["host_id"], host);
    }

    // Home Assistant: the leak and high-usage sensors on, the others off; none next door.
    const std::string base = "quillaby/" + host + "/meter/";
    const auto on = [&](const std::string& topic, const std::string& payload) {
        return [topic, payload](const Messages& all) {
            const auto got = onTopic(all, topic);
            return !got.empty() && got.back().payload == payload;
        };
    };
    auto all = sub.waitFor(
        [&](const Messages& m) {
            return on(base + "3001/leak", "ON")(m) && on(base + "5001/high_usage", "ON")(m) &&
                   on(base + "6001/silent", "OFF")(m) && on(base + "3001/silent", "OFF")(m);
        },
        20s);
    EXPECT_TRUE(on(base + "3001/leak", "ON")(all));
    EXPECT_TRUE(on(base + "5001/high_usage", "ON")(all));
    EXPECT_EQ(
        onTopic(all, "homeassistant/binary_sensor/quillaby_" + host + "/3001_leak/config").size(),
        1u);
    for (const auto& m : all) EXPECT_THAT(m.topic, Not(HasSubstr("3002"))) << m.topic;

    // The secret part of the webhook's address is never printed.
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(15s), 0);
    const std::string out = p.drain(Stream::Out) + p.drain(Stream::Err);
    EXPECT_THAT(out, Not(HasSubstr("s3cret")));

    // A restart neither repeats nor forgets.
    run.start({}, env);
    auto& again = *run.process;
    again.readUntil(Stream::Out, "Alerts:  ", 20s, true);
    std::this_thread::sleep_for(2s);  // time for a repeat to show, if there were one
    const std::string later = again.drain(Stream::Out);
    EXPECT_THAT(later, Not(HasSubstr("[alerts] raised")));
    EXPECT_THAT(later, Not(HasSubstr("[alerts] cleared")));
    EXPECT_EQ(Json::parse(httpRequest(run.port, "GET", "/api/alerts", 5s).body)["alerts"], alerts);
    EXPECT_EQ(received().size(), 3u);
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(15s), 0);
}

}  // namespace
}  // namespace quillaby::testing
