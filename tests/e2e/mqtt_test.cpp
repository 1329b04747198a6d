// The running server with MQTT on: readings of the listed meters reach a real broker, the
// others do not, and the broker says "offline" for a server that was killed or shut down.
#include <signal.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mqtt_broker.h"
#include "server_fixture.h"
#include "synth.h"

namespace quillaby::testing {
namespace {

using nlohmann::json;
using Stream = Process::Stream;
using Messages = std::vector<ReceivedMessage>;

// Reads the banner up to the MQTT line; returns the host id.
std::string readBanner(Process& p, const MosquittoBroker& broker) {
    const auto out = p.readUntil(Stream::Out, "MQTT:    ", 10s, true);
    std::string host;
    for (const auto& line : out) {
        if (line.starts_with("Host ID: ")) host = line.substr(9);
    }
    EXPECT_EQ(out.back(), "MQTT:    " + broker.url() + " as quillaby/" + host);
    return host;
}

auto hasPayload(const std::string& topic, const std::string& payload) {
    return [topic, payload](const Messages& all) {
        for (const auto& m : onTopic(all, topic)) {
            if (m.payload == payload) return true;
        }
        return false;
    };
}

TEST(MqttServer, ListedMetersArePublishedAndAKilledServerLeavesItsLastWill) {
    MosquittoBroker broker({});
    TestSubscriber sub(broker.port(), "#");
    ServerRun run;
    using iqgen::Protocol;
    const std::vector<iqgen::Packet> packets = {
        {Protocol::Scm, 50000000, 7, 123456},
        {Protocol::R900, 1234567890, 42, 987654},
        {Protocol::Scm, 31, 2, 250},
        {Protocol::Scm, 50000000, 7, 123470},
        // A reading goes to the broker when the next of its meter confirms it: these two
        // confirm 123470 and 250 and wait themselves.
        {Protocol::Scm, 31, 2, 251},
        {Protocol::Scm, 50000000, 7, 123480},
    };
    iqgen::SynthOptions options;
    options.snrDb = 25;
    options.seed = 3;
    const auto signal = iqgen::synthesise(packets, options);
    const auto iq = run.dir.path() / "meters.cu8";
    std::ofstream(iq, std::ios::binary)
        .write(reinterpret_cast<const char*>(signal.samples.data()),
               static_cast<std::streamsize>(signal.samples.size()));

    run.start({}, {{"QUILLABY_FAKE_USB_DEVICES", "0bda:2838"},
                   {"QUILLABY_FAKE_USB_RATE", "max"},
                   {"QUILLABY_FAKE_USB_IQ", iq.string()},
                   {"QUILLABY_MQTT_URL", broker.url()},
                   {"QUILLABY_MQTT_METERS", "50000000, 31"}});
    auto& p = *run.process;
    const std::string host = readBanner(p, broker);
    const std::string base = "quillaby/" + host;

    const auto electric = base + "/meter/50000000/state";
    const auto gas = base + "/meter/31/state";
    const auto all = sub.waitFor(
        [&](const Messages& m) {
            for (const auto& s : onTopic(m, electric)) {
                if (json::parse(s.payload)["consumption"] == 123470 && !onTopic(m, gas).empty())
                    return true;
            }
            return false;
        },
        30s);
    // The decoder may report a packet twice at a block edge; the order is what counts.
    std::vector<std::int64_t> seen;
    for (const auto& m : onTopic(all, electric)) {
        const auto c = json::parse(m.payload)["consumption"].get<std::int64_t>();
        if (seen.empty() || seen.back() != c) seen.push_back(c);
    }
    EXPECT_EQ(seen, (std::vector<std::int64_t>{123456, 123470}));
    ASSERT_FALSE(onTopic(all, gas).empty());
    const json g = json::parse(onTopic(all, gas)[0].payload);
    EXPECT_EQ(g["kind"], "gas");
    EXPECT_DOUBLE_EQ(g["value"].get<double>(), 2.5);
    EXPECT_EQ(g["unit"], "CCF");
    EXPECT_EQ(onTopic(all, "homeassistant/sensor/quillaby_" + host + "/50000000/config").size(),
              1u);
    for (const auto& m : all) EXPECT_EQ(m.topic.find("1234567890"), std::string::npos) << m.topic;
    EXPECT_TRUE(hasPayload(base + "/status", "online")(all));

    // The console line of each reading is unchanged by MQTT.
    EXPECT_THAT(p.drain(Stream::Out), ::testing::HasSubstr("] SCM ERT=31 consumption=250\n"));

    p.signal(SIGKILL);
    p.wait(10s);
    const auto offline = hasPayload(base + "/status", "offline");
    EXPECT_TRUE(offline(sub.waitFor(offline)));
}

TEST(MqttServer, ShutdownSaysOffline) {
    MosquittoBroker broker({});
    TestSubscriber sub(broker.port(), "quillaby/#");
    ServerRun run;
    run.start({}, {{"QUILLABY_MQTT_URL", broker.url()}});
    auto& p = *run.process;
    const std::string base = "quillaby/" + readBanner(p, broker);
    p.readUntil(Stream::Out, "[mqtt] connected to " + broker.url());
    const auto online = hasPayload(base + "/status", "online");
    ASSERT_TRUE(online(sub.waitFor(online)));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(15s), 0);
    const auto offline = hasPayload(base + "/status", "offline");
    EXPECT_TRUE(offline(sub.waitFor(offline)));
    EXPECT_EQ(p.drain(Stream::Err).find("[mqtt]"), std::string::npos);
}

}  // namespace
}  // namespace quillaby::testing
