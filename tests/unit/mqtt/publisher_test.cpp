// The publisher against a real mosquitto broker: which meters appear, what the discovery
// configs and state messages look like, readings kept across a broker restart, refused
// logins, TLS, Home Assistant's restart and the goodbye at shutdown.
#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "alerts/kinds.h"
#include "db/async/async_database.h"
#include "db/server_database.h"
#include "mqtt/mqtt_publisher.h"
#include "mqtt_broker.h"

namespace quillaby::mqtt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::MosquittoBroker;
using testing::onTopic;
using testing::ReceivedMessage;
using testing::TempDir;
using testing::TestSubscriber;
using Messages = std::vector<ReceivedMessage>;

constexpr char kHost[] = "00aa11bb22cc";
constexpr std::int64_t kLinkedElectric = 50000000;  // linked to an address
constexpr std::int64_t kListedGas = 31;             // listed in the settings only
constexpr std::int64_t kNeighbour = 77;             // neither: never published
constexpr std::int64_t kLinkedWater = 4242;         // kind set to water by its owner
constexpr std::int64_t kListedUnheard = 12345678;   // listed, registered by its first reading

std::string stateTopic(std::int64_t ert) {
    return "quillaby/" + std::string(kHost) + "/meter/" + std::to_string(ert) + "/state";
}
std::string configTopic(std::int64_t ert) {
    return "homeassistant/sensor/quillaby_" + std::string(kHost) + "/" + std::to_string(ert) +
           "/config";
}
const std::string kStatus = "quillaby/" + std::string(kHost) + "/status";

Reading reading(std::int64_t ert, std::int64_t type, std::int64_t consumption,
                meter::Protocol protocol = meter::Protocol::scm) {
    return {protocol, ert, type, consumption, util::now()};
}

class MqttPublisherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        database.open();
        database.insertReading(kLinkedElectric, 7, "SCM", 1);
        database.insertReading(kListedGas, 2, "SCM", 1);
        database.insertReading(kNeighbour, 12, "R900", 1);
        database.insertReading(kLinkedWater, 12, "R900", 1);
        database.connection().exec(
            "INSERT INTO addresses(label, added_at) VALUES ('Home', '2024-01-01T00:00:00.000')");
        link(kLinkedElectric);
        link(kLinkedWater);
        database.connection().exec("UPDATE meters SET kind='water' WHERE ert_id=4242");
        database.setSetting("mqtt_unit_water", "L");
    }
    void TearDown() override {
        publisher.reset();
        io.run_for(10ms);
    }

    void link(std::int64_t ert) {
        database.connection().exec("UPDATE meters SET address_id=1 WHERE ert_id=" +
                                   std::to_string(ert));
    }

    MqttConfig config(const MosquittoBroker& broker) {
        MqttConfig c;
        c.host = "127.0.0.1";
        c.port = broker.port();
        c.extraMeters = {kListedGas, kListedUnheard};
        return c;
    }

    static PublisherOptions fast() {
        PublisherOptions o;
        o.client.firstRetry = 100ms;
        o.client.longestRetry = 400ms;
        o.client.configResendInterval = 300ms;
        return o;
    }

    void startPublisher(MqttConfig c, PublisherOptions o = fast()) {
        publisher = std::make_unique<MqttPublisher>(
            io.get_executor(), async, kHost, std::move(c),
            [this](bool error, const std::string& line) {
                lines.push_back({error, line});
            },
            o);
        publisher->start();
    }

    // Runs the event loop until `done` holds; false when the limit passes first.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io.run_for(10ms);
        }
        return true;
    }
    // Connected, and the meters to publish read: only then are their configs on the way (the
    // subscriber's waits do not run this loop).
    bool connected() {
        return runUntil([&] { return publisher->connected() && publisher->metersRead(); }, 30s);
    }
    // The client's lines reach the event loop a moment after its state changes: waits a little.
    bool hasLine(bool error, const std::string& text) {
        return runUntil(
            [&] {
                return std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
                    return l.first == error && l.second.find(text) != std::string::npos;
                });
            },
            5s);
    }
    std::string allLines() const {
        std::string s;
        for (const auto& l : lines) s += (l.first ? "E " : "O ") + l.second + "\n";
        return s;
    }
    void stopPublisher() {
        bool done = false;
        asio::co_spawn(io, publisher->stop(), [&](std::exception_ptr) { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }, 10s));
    }

    TempDir dir;
    db::ServerDatabase database{dir.file("t.db")};
    db::AsyncDatabase async{database.path()};
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::pair<bool, std::string>> lines;
    std::unique_ptr<MqttPublisher> publisher;
};

auto count(const std::string& topic, std::size_t n) {
    return [topic, n](const Messages& all) { return onTopic(all, topic).size() >= n; };
}

TEST_F(MqttPublisherTest, PublishesLinkedAndListedMetersOnly) {
    MosquittoBroker broker({});
    TestSubscriber sub(broker.port(), "#");
    startPublisher(config(broker));
    ASSERT_TRUE(connected()) << allLines();
    auto all = sub.waitFor([](const Messages& m) {
        return count(configTopic(kLinkedElectric), 1)(m) && count(configTopic(kListedGas), 1)(m) &&
               count(configTopic(kLinkedWater), 1)(m);
    });
    EXPECT_TRUE(
        hasLine(false, "[mqtt] publishing 3 meters to Home Assistant (1 listed, not heard yet)"))
        << allLines();
    EXPECT_TRUE(
        hasLine(false, "[mqtt] connected to mqtt://127.0.0.1:" + std::to_string(broker.port())));

    const auto status = onTopic(all, kStatus);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].payload, "online");
    EXPECT_EQ(status[0].qos, 1);

    struct Expect {
        std::int64_t ert;
        json deviceClass, unit;
    };
    for (const Expect& e : {Expect{kLinkedElectric, "energy", "kWh"},
                            Expect{kListedGas, "gas", "CCF"}, Expect{kLinkedWater, "water", "L"}}) {
        const auto configs = onTopic(all, configTopic(e.ert));
        ASSERT_EQ(configs.size(), 1u) << e.ert;
        const json c = json::parse(configs[0].payload);
        EXPECT_EQ(c["device_class"], e.deviceClass);
        EXPECT_EQ(c["unit_of_measurement"], e.unit);
        EXPECT_EQ(c["state_topic"], stateTopic(e.ert));
        EXPECT_EQ(c["unique_id"], "quillaby_" + std::string(kHost) + "_" + std::to_string(e.ert));
        EXPECT_EQ(c["device"]["name"], "Meter " + std::to_string(e.ert));
    }

    // The neighbour's reading is stored by the server but goes nowhere; the listed meter
    // heard for the first time gets its config before its first state. Each reading goes
    // when the next one of its meter confirms it, so every meter is heard twice.
    sub.clear();
    for (int round = 0; round < 2; ++round) {
        publisher->publish(reading(kNeighbour, 12, 5));
        publisher->publish(reading(kLinkedElectric, 7, 123456));
        publisher->publish(reading(kListedGas, 2, 250, meter::Protocol::r900));
        publisher->publish(reading(kLinkedWater, 12, 9876));
        publisher->publish(reading(kListedUnheard, 5, 1000));
    }
    all = sub.waitFor(count(stateTopic(kListedUnheard), 1));
    EXPECT_TRUE(hasLine(false, "[mqtt] publishing 4 meters to Home Assistant")) << allLines();

    for (const auto& m : all) {
        EXPECT_EQ(m.topic.find("/" + std::to_string(kNeighbour) + "/"), std::string::npos)
            << m.topic;
    }
    struct State {
        std::int64_t ert;
        std::string kind, protocol;
        std::int64_t type, consumption;
        double value;
        json unit;
    };
    for (const State& s : {State{kLinkedElectric, "electric", "SCM", 7, 123456, 123.456, "kWh"},
                           State{kListedGas, "gas", "R900", 2, 250, 2.5, "CCF"},
                           State{kLinkedWater, "water", "SCM", 12, 9876, 9876.0, "L"},
                           State{kListedUnheard, "electric", "SCM", 5, 1000, 1.0, "kWh"}}) {
        SCOPED_TRACE(s.ert);
        const auto states = onTopic(all, stateTopic(s.ert));
        ASSERT_EQ(states.size(), 1u);
        EXPECT_EQ(states[0].qos, 1);
        const json j = json::parse(states[0].payload);
        EXPECT_EQ(j["ert_id"], s.ert);
        EXPECT_EQ(j["kind"], s.kind);
        EXPECT_EQ(j["protocol"], s.protocol);
        EXPECT_EQ(j["msg_type"], s.type);
        EXPECT_EQ(j["consumption"], s.consumption);
        EXPECT_DOUBLE_EQ(j["value"].get<double>(), s.value);
        EXPECT_EQ(j["unit"], s.unit);
        EXPECT_THAT(j["timestamp"].get<std::string>(),
                    ::testing::MatchesRegex(
                        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3,6}[+-][0-9]{2}:[0-9]{2}"));
    }
    const auto firstConfig = std::find_if(all.begin(), all.end(), [](const auto& m) {
        return m.topic == configTopic(kListedUnheard);
    });
    const auto firstState = std::find_if(all.begin(), all.end(), [](const auto& m) {
        return m.topic == stateTopic(kListedUnheard);
    });
    EXPECT_LT(firstConfig - all.begin(), firstState - all.begin());

    // What a subscriber that comes later (Home Assistant starting) gets: retained copies.
    TestSubscriber late(broker.port(), "#");
    const std::vector<std::string> topics = {
        kStatus, configTopic(kLinkedElectric), stateTopic(kLinkedElectric),
        configTopic(kListedUnheard), stateTopic(kListedUnheard)};
    const auto retained = late.waitFor([&](const Messages& m) {
        return std::all_of(topics.begin(), topics.end(),
                           [&](const std::string& t) { return !onTopic(m, t).empty(); });
    });
    for (const auto& topic : topics) {
        const auto got = onTopic(retained, topic);
        ASSERT_EQ(got.size(), 1u) << topic;
        EXPECT_TRUE(got[0].retain) << topic;
    }
    EXPECT_EQ(onTopic(retained, kStatus)[0].payload, "online");
}

TEST_F(MqttPublisherTest, NewlyLinkedMeterAppearsWithoutRestart) {
    MosquittoBroker broker({});
    TestSubscriber sub(broker.port(), "#");
    auto options = fast();
    options.refreshEvery = 100ms;
    startPublisher(config(broker), options);
    ASSERT_TRUE(connected());
    publisher->publish(reading(kNeighbour, 12, 5));
    link(kNeighbour);
    ASSERT_TRUE(runUntil([&] { return publisher->meterCount() == 4; })) << allLines();
    publisher->publish(reading(kNeighbour, 12, 6));
    publisher->publish(reading(kNeighbour, 12, 7));  // confirms 6
    const auto all = sub.waitFor(count(stateTopic(kNeighbour), 1));
    ASSERT_EQ(onTopic(all, configTopic(kNeighbour)).size(), 1u);
    const auto states = onTopic(all, stateTopic(kNeighbour));
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(json::parse(states[0].payload)["consumption"], 6);
    EXPECT_EQ(
        json::parse(onTopic(all, configTopic(kNeighbour))[0].payload).value("device_class", json()),
        json());
}

TEST_F(MqttPublisherTest, ReadingsDuringABrokerRestartArriveInOrder) {
    MosquittoBroker::Options persistent;
    persistent.persistence = true;
    MosquittoBroker broker(persistent);
    // A persistent session: the broker keeps what arrives while the subscriber reconnects.
    TestSubscriber::Options session;
    session.clientId = "restart-watcher";
    TestSubscriber sub(broker.port(), "quillaby/#", session);
    auto options = fast();
    options.client.queueCapacity = 10;
    startPublisher(config(broker), options);
    ASSERT_TRUE(connected());

    // Each reading goes when the next confirms it: 6 confirms 5.
    for (int i = 1; i <= 6; ++i) publisher->publish(reading(kLinkedElectric, 7, i));
    sub.waitFor(count(stateTopic(kLinkedElectric), 5));
    // Acknowledged, so none of them is sent again (an unacknowledged one would be).
    ASSERT_TRUE(runUntil([&] { return publisher->stats().published == 5; }));
    broker.stop();
    const std::string lost =
        "[mqtt] connection to mqtt://127.0.0.1:" + std::to_string(broker.port()) + " lost: ";
    ASSERT_TRUE(runUntil([&] { return hasLine(true, lost); })) << allLines();
    EXPECT_FALSE(publisher->connected());
    // Fifteen while it is away: the queue holds ten, the five oldest are dropped and counted.
    for (int i = 7; i <= 21; ++i) publisher->publish(reading(kLinkedElectric, 7, i));
    EXPECT_EQ(publisher->queued(), 10u);
    EXPECT_EQ(publisher->dropped(), 5u);
    ASSERT_TRUE(hasLine(true, "[mqtt] the queue of 10 readings is full"));
    runUntil([] { return false; }, 600ms);  // a few failed attempts: one line, not one each
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) {
                                return l.second.find("cannot connect") != std::string::npos;
                            }),
              1)
        << allLines();
    // Five drops in one episode: one line.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const auto& l) { return l.second.find("is full") != std::string::npos; }),
        1)
        << allLines();

    broker.start();
    ASSERT_TRUE(connected()) << allLines();
    const auto all = sub.waitFor(
        [](const Messages& m) {
            const auto states = onTopic(m, stateTopic(kLinkedElectric));
            return !states.empty() &&
                   states.back().payload.find("\"consumption\":20,") != std::string::npos;
        },
        15s);
    std::vector<std::int64_t> consumption;
    for (const auto& m : onTopic(all, stateTopic(kLinkedElectric))) {
        // The broker may hand the test's own session messages again after its restart (those
        // it had not yet recorded as delivered); the publisher's own count is checked below.
        const auto c = json::parse(m.payload)["consumption"].get<std::int64_t>();
        if (std::find(consumption.begin(), consumption.end(), c) != consumption.end()) continue;
        consumption.push_back(c);
    }
    std::vector<std::int64_t> expected = {1, 2, 3, 4, 5};
    for (int i = 11; i <= 20; ++i) expected.push_back(i);
    EXPECT_EQ(consumption, expected);
    ASSERT_TRUE(runUntil([&] { return publisher->queued() == 0; }));
    EXPECT_EQ(publisher->stats().published, 15u);
}

TEST_F(MqttPublisherTest, WrongPasswordIsReportedAndRetried) {
    MosquittoBroker::Options login;
    login.user = "ha";
    login.password = "right";
    MosquittoBroker broker(login);
    auto c = config(broker);
    c.user = "ha";
    c.password = "wrong-secret";
    startPublisher(c);
    ASSERT_TRUE(runUntil([&] { return publisher->stats().attempts >= 3; })) << allLines();
    EXPECT_FALSE(publisher->connected());
    EXPECT_TRUE(hasLine(true, "[mqtt] mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                                  " refused the login: Connection Refused: not authorised."))
        << allLines();
    EXPECT_EQ(allLines().find("wrong-secret"), std::string::npos);

    publisher.reset();
    lines.clear();
    c.password = "right";
    startPublisher(c);
    EXPECT_TRUE(connected()) << allLines();
}

TEST_F(MqttPublisherTest, TlsIsVerifiedAgainstTheCaFile) {
    TempDir certs, otherCerts;
    const testing::TestCertificates ca(certs.path()), otherCa(otherCerts.path());
    MosquittoBroker::Options tls;
    tls.tls = &ca;
    MosquittoBroker broker(tls);
    auto c = config(broker);
    c.tls = true;

    struct Case {
        std::string caFile;
        bool trusted;
    };
    // The system store knows nothing of a CA made a moment ago.
    for (const Case& k : {Case{otherCa.caFile, false}, Case{"", false}, Case{ca.caFile, true}}) {
        SCOPED_TRACE(k.caFile);
        publisher.reset();
        lines.clear();
        c.caFile = k.caFile;
        startPublisher(c);
        if (k.trusted) {
            ASSERT_TRUE(connected()) << allLines();
            TestSubscriber::Options trusting;
            trusting.caFile = ca.caFile;
            TestSubscriber sub(broker.port(), kStatus, trusting);
            EXPECT_EQ(sub.waitFor(count(kStatus, 1))[0].payload, "online");
        } else {
            // Loading the system store is slow under the sanitizers: a generous limit.
            ASSERT_TRUE(runUntil([&] { return publisher->stats().attempts >= 2; }, 60s))
                << allLines();
            EXPECT_FALSE(publisher->connected());
            EXPECT_TRUE(hasLine(true, "[mqtt] cannot connect to mqtts://127.0.0.1:")) << allLines();
        }
    }
}

TEST_F(MqttPublisherTest, HomeAssistantOnlineResendsEveryConfig) {
    MosquittoBroker broker({});
    TestSubscriber sub(broker.port(), "homeassistant/#");
    startPublisher(config(broker));
    ASSERT_TRUE(connected());
    sub.waitFor(count(configTopic(kLinkedWater), 1));
    // A retained announcement met at connection is old news; only a live one counts.
    sub.publish("homeassistant/status", "offline");
    runUntil([] { return false; }, 300ms);
    sub.clear();
    sub.publish("homeassistant/status", "online");
    const auto all = sub.waitFor([](const Messages& m) {
        return count(configTopic(kLinkedElectric), 1)(m) && count(configTopic(kListedGas), 1)(m) &&
               count(configTopic(kLinkedWater), 1)(m);
    });
    for (auto ert : {kLinkedElectric, kListedGas, kLinkedWater}) {
        EXPECT_EQ(onTopic(all, configTopic(ert)).size(), 1u) << ert;
    }
}

TEST_F(MqttPublisherTest, AFloodOfOnlineMessagesDoesNotBecomeAFloodOfConfigs) {
    MosquittoBroker broker({});
    TestSubscriber sub(broker.port(), "homeassistant/#");
    auto options = fast();
    options.client.configResendInterval = 10s;  // the real interval
    startPublisher(config(broker), options);
    ASSERT_TRUE(connected());
    sub.waitFor(count(configTopic(kLinkedWater), 1));
    sub.clear();
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000; ++i) sub.publish("homeassistant/status", "online");
    // The last of them has reached the broker when a marker sent after them comes back.
    sub.publish("homeassistant/marker", "end");
    sub.waitFor(count("homeassistant/marker", 1), 120s);
    runUntil([] { return false; }, 500ms);
    const auto all = sub.waitFor([](const Messages&) { return true; });
    // Sent at connection just before, then again at most once per ten seconds (counted
    // generously from a moment after that sending), however long the flood took to arrive: a
    // slow build is no reason to fail, nor to pass. Unpaced, the flood republishes thousands.
    const auto periods = (std::chrono::steady_clock::now() - began) / 10s;
    for (auto ert : {kLinkedElectric, kListedGas, kLinkedWater}) {
        EXPECT_LE(onTopic(all, configTopic(ert)).size(), static_cast<std::size_t>(periods) + 2)
            << ert;
    }
}

TEST_F(MqttPublisherTest, AReadingHeardBeforeTheMetersAreReadIsPublishedOnceTheyAre) {
    MosquittoBroker broker({});
    TestSubscriber sub(broker.port(), "#");
    startPublisher(config(broker));
    // The loop has not run: the set of meters to publish is not read yet.
    publisher->publish(reading(kNeighbour, 12, 5));
    publisher->publish(reading(kLinkedElectric, 7, 123456));
    publisher->publish(reading(kLinkedElectric, 7, 123457));
    ASSERT_TRUE(connected()) << allLines();
    const auto all = sub.waitFor(count(stateTopic(kLinkedElectric), 1));
    const auto states = onTopic(all, stateTopic(kLinkedElectric));
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(json::parse(states[0].payload)["consumption"], 123456);
    for (const auto& m : all) {
        EXPECT_EQ(m.topic.find("/" + std::to_string(kNeighbour) + "/"), std::string::npos)
            << m.topic;
    }
}

// A wild value that passes the CRC never reaches Home Assistant, where a value that jumps
// and falls back would count as a replaced meter; a 24-bit counter's wrap goes as it is.
TEST_F(MqttPublisherTest, AGlitchIsNeverSentAndAWrapIs) {
    MosquittoBroker broker({});
    TestSubscriber sub(broker.port(), "#");
    startPublisher(config(broker));
    ASSERT_TRUE(connected()) << allLines();
    for (const std::int64_t value : {100, 9'000'000, 120, 130, 16'777'200, 5, 20, 30})
        publisher->publish(reading(kLinkedElectric, 7, value));
    sub.waitFor(count(stateTopic(kLinkedElectric), 6));
    runUntil([] { return false; }, 200ms);  // nothing more comes
    std::vector<std::int64_t> sent;
    for (const auto& m : onTopic(sub.messages(), stateTopic(kLinkedElectric)))
        sent.push_back(json::parse(m.payload)["consumption"].get<std::int64_t>());
    EXPECT_EQ(sent, (std::vector<std::int64_t>{100, 120, 130, 16'777'200, 5, 20}));
}

TEST_F(MqttPublisherTest, StopSaysOfflineAndDisconnects) {
    MosquittoBroker broker({});
    TestSubscriber sub(broker.port(), kStatus);
    startPublisher(config(broker));
    ASSERT_TRUE(connected());
    sub.waitFor(count(kStatus, 1));
    // The fourth is still waiting for its successor and is not sent.
    for (int i = 1; i <= 4; ++i) publisher->publish(reading(kLinkedElectric, 7, i));
    stopPublisher();
    const auto status = sub.waitFor(count(kStatus, 2));
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[1].payload, "offline");
    EXPECT_FALSE(publisher->connected());
    EXPECT_EQ(publisher->stats().published, 3u);  // what was queued went before the goodbye
    TestSubscriber late(broker.port(), kStatus);
    const auto retained = late.waitFor(count(kStatus, 1));
    ASSERT_EQ(retained.size(), 1u);
    EXPECT_EQ(retained[0].payload, "offline");
    EXPECT_TRUE(retained[0].retain);
}

}  // namespace
}  // namespace quillaby::mqtt

namespace quillaby::mqtt {
namespace {

std::string alertConfigTopic(std::int64_t ert, const std::string& kind) {
    return "homeassistant/binary_sensor/quillaby_" + std::string(kHost) + "/" +
           std::to_string(ert) + "_" + kind + "/config";
}
std::string alertStateTopic(std::int64_t ert, const std::string& kind) {
    return "quillaby/" + std::string(kHost) + "/meter/" + std::to_string(ert) + "/" + kind;
}

TEST_F(MqttPublisherTest, AlertsAreBinarySensorsOnTheMetersDevicesWithRetainedStates) {
    MosquittoBroker broker({});
    TestSubscriber sub(broker.port(), "#");
    startPublisher(config(broker));
    ASSERT_TRUE(connected()) << allLines();
    // The sensors as the server hands them over from the alerts' table.
    const auto alerted = [](MeterInfo meter) {
        AlertedMeter out{meter, {}};
        for (alerts::AlertKind kind : alerts::sensorKinds(meter.kind)) {
            const alerts::AlertKindInfo& info = alerts::infoOf(kind);
            out.sensors.push_back({std::string(info.name), std::string(info.sensorName),
                                   std::string(info.deviceClass)});
        }
        return out;
    };
    const AlertedMeter water = alerted({kLinkedWater, "Garden", meter::MeterKind::water, "R900"});
    const AlertedMeter electric =
        alerted({kLinkedElectric, "Meter 50000000", meter::MeterKind::electric, "SCM"});
    publisher->setAlerts({water, electric}, {{kLinkedWater, "leak"}});
    const std::vector<std::pair<std::int64_t, std::string>> sensors{
        {kLinkedWater, "leak"},
        {kLinkedWater, "silent"},
        {kLinkedWater, "high_usage"},
        {kLinkedElectric, "silent"},
        {kLinkedElectric, "high_usage"}};
    auto all = sub.waitFor([&](const Messages& m) {
        return std::all_of(sensors.begin(), sensors.end(), [&](const auto& s) {
            return count(alertStateTopic(s.first, s.second), 1)(m) &&
                   count(alertConfigTopic(s.first, s.second), 1)(m);
        });
    });
    const struct {
        std::int64_t ert;
        const char* kind;
        const char* deviceClass;
        const char* state;
    } expected[] = {
        {kLinkedWater, "leak", "moisture", "ON"},
        {kLinkedWater, "silent", "problem", "OFF"},
        {kLinkedWater, "high_usage", "problem", "OFF"},
        {kLinkedElectric, "silent", "problem", "OFF"},
        {kLinkedElectric, "high_usage", "problem", "OFF"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(std::to_string(e.ert) + " " + e.kind);
        const auto configs = onTopic(all, alertConfigTopic(e.ert, e.kind));
        ASSERT_EQ(configs.size(), 1u);
        const json c = json::parse(configs[0].payload);
        EXPECT_EQ(c["device_class"], e.deviceClass);
        EXPECT_EQ(c["state_topic"], alertStateTopic(e.ert, e.kind));
        EXPECT_EQ(c["payload_on"], "ON");
        EXPECT_EQ(c["payload_off"], "OFF");
        EXPECT_EQ(c["availability_topic"], kStatus);
        // The reading sensor's device, so Home Assistant shows the alerts beside it.
        EXPECT_EQ(c["device"]["identifiers"][0],
                  "quillaby_" + std::string(kHost) + "_" + std::to_string(e.ert));
        const auto states = onTopic(all, alertStateTopic(e.ert, e.kind));
        ASSERT_EQ(states.size(), 1u);
        EXPECT_EQ(states[0].payload, e.state);
    }
    EXPECT_TRUE(onTopic(all, alertConfigTopic(kLinkedElectric, "leak")).empty());

    // Only what changes goes out again: the leak is cleared, a silent alert raised.
    sub.clear();
    publisher->setAlerts({water, electric}, {{kLinkedElectric, "silent"}});
    all = sub.waitFor([&](const Messages& m) {
        return count(alertStateTopic(kLinkedWater, "leak"), 1)(m) &&
               count(alertStateTopic(kLinkedElectric, "silent"), 1)(m);
    });
    io.run_for(300ms);
    all = sub.messages();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(onTopic(all, alertStateTopic(kLinkedWater, "leak"))[0].payload, "OFF");
    EXPECT_EQ(onTopic(all, alertStateTopic(kLinkedElectric, "silent"))[0].payload, "ON");

    // Home Assistant starting later finds configs and states retained.
    TestSubscriber late(broker.port(), "#");
    const auto retained = late.waitFor([&](const Messages& m) {
        return std::all_of(sensors.begin(), sensors.end(), [&](const auto& s) {
            return count(alertStateTopic(s.first, s.second), 1)(m) &&
                   count(alertConfigTopic(s.first, s.second), 1)(m);
        });
    });
    for (const auto& [ert, kind] : sensors) {
        for (const auto& topic : {alertStateTopic(ert, kind), alertConfigTopic(ert, kind)}) {
            const auto got = onTopic(retained, topic);
            ASSERT_EQ(got.size(), 1u) << topic;
            EXPECT_TRUE(got[0].retain) << topic;
        }
    }
    EXPECT_EQ(onTopic(retained, alertStateTopic(kLinkedElectric, "silent"))[0].payload, "ON");
    EXPECT_EQ(onTopic(retained, alertStateTopic(kLinkedWater, "leak"))[0].payload, "OFF");
}

// Each household meter's device gets a diagnostic sensor of how strongly it is heard; its state
// follows every packet (a glitch's too: it says how the packet came, not what it said), and a
// neighbour's packets say nothing.
TEST_F(MqttPublisherTest, HouseholdMetersHaveADiagnosticSignalSensor) {
    MosquittoBroker broker({});
    TestSubscriber sub(broker.port(), "#");
    startPublisher(config(broker));
    ASSERT_TRUE(connected()) << allLines();
    const std::string signalConfig = "homeassistant/sensor/quillaby_" + std::string(kHost) + "/" +
                                     std::to_string(kLinkedElectric) + "_signal/config";
    const std::string signalState =
        "quillaby/" + std::string(kHost) + "/meter/" + std::to_string(kLinkedElectric) + "/signal";
    publisher->setAlerts({{{kLinkedElectric, "House", meter::MeterKind::electric, "SCM"}, {}}}, {});
    Reading heard = reading(kLinkedElectric, 7, 5);
    heard.signalDb = 23.44f;
    publisher->publish(heard);
    Reading neighbour = reading(kNeighbour, 12, 5, meter::Protocol::r900);
    neighbour.signalDb = 30.0f;
    publisher->publish(neighbour);
    const auto all = sub.waitFor(
        [&](const Messages& m) { return count(signalConfig, 1)(m) && count(signalState, 1)(m); });
    const json c = json::parse(onTopic(all, signalConfig).at(0).payload);
    EXPECT_EQ(c["entity_category"], "diagnostic");
    EXPECT_EQ(c["device_class"], "signal_strength");
    EXPECT_EQ(c["unit_of_measurement"], "dB");
    EXPECT_EQ(c["state_topic"], signalState);
    EXPECT_EQ(c["unique_id"], "quillaby_" + std::string(kHost) + "_50000000_signal");
    EXPECT_EQ(c["device"]["identifiers"][0], "quillaby_" + std::string(kHost) + "_50000000");
    EXPECT_EQ(onTopic(all, signalState).at(0).payload, "23.4");
    // Kept by the broker for a Home Assistant that starts later.
    TestSubscriber late(broker.port(), "#");
    const auto retained = late.waitFor(count(signalState, 1));
    EXPECT_TRUE(onTopic(retained, signalState).at(0).retain);
    io.run_for(300ms);
    for (const auto& m : sub.messages())
        EXPECT_EQ(m.topic.find("/" + std::to_string(kNeighbour) + "/signal"), std::string::npos);
}

// A household meter whose kind has a price gets a cost sensor that Home Assistant's Energy
// dashboard can take: the cost of the billing cycle so far, a total that starts again with
// each cycle. A meter without a price gets none.
TEST_F(MqttPublisherTest, PricedHouseholdMetersHaveACostSensor) {
    database.setSetting("unit_cost_electric", "0.25");
    database.setSetting("currency", "USD");
    database.insertReading(kLinkedElectric, 7, "SCM", 2001);  // 2 kWh after the first reading
    MosquittoBroker broker({});
    TestSubscriber sub(broker.port(), "#");
    startPublisher(config(broker));
    ASSERT_TRUE(connected()) << allLines();
    const std::string costConfig = "homeassistant/sensor/quillaby_" + std::string(kHost) + "/" +
                                   std::to_string(kLinkedElectric) + "_cost/config";
    const std::string costState =
        "quillaby/" + std::string(kHost) + "/meter/" + std::to_string(kLinkedElectric) + "/cost";
    const auto all = sub.waitFor(
        [&](const Messages& m) { return count(costConfig, 1)(m) && count(costState, 1)(m); });
    const json c = json::parse(onTopic(all, costConfig).at(0).payload);
    EXPECT_EQ(c["device_class"], "monetary");
    EXPECT_EQ(c["state_class"], "total");
    EXPECT_EQ(c["unit_of_measurement"], "USD");
    EXPECT_EQ(c["state_topic"], costState);
    EXPECT_EQ(c["value_template"], "{{ value_json.cost }}");
    EXPECT_EQ(c["last_reset_value_template"], "{{ value_json.last_reset }}");
    EXPECT_EQ(c["unique_id"], "quillaby_" + std::string(kHost) + "_50000000_cost");
    EXPECT_EQ(c["device"]["identifiers"][0], "quillaby_" + std::string(kHost) + "_50000000");
    const json state = json::parse(onTopic(all, costState).at(0).payload);
    EXPECT_DOUBLE_EQ(state["cost"].get<double>(), 0.5);
    EXPECT_EQ(state["currency"], "USD");
    const std::string today = util::dayText(util::now());
    EXPECT_EQ(state["cycle_start"], today.substr(0, 8) + "01");  // calendar months by default
    EXPECT_EQ(state["last_reset"].get<std::string>().substr(0, 10), today.substr(0, 8) + "01");
    // Kept by the broker for a Home Assistant that starts later.
    TestSubscriber late(broker.port(), "#");
    const auto retained = late.waitFor(count(costState, 1));
    EXPECT_TRUE(onTopic(retained, costState).at(0).retain);
    io.run_for(300ms);
    for (const auto& m : sub.messages())
        EXPECT_EQ(m.topic.find("/" + std::to_string(kLinkedWater) + "_cost"), std::string::npos);
}

}  // namespace
}  // namespace quillaby::mqtt
