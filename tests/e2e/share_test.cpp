// Several receivers and one collector through a real mosquitto broker: two receivers hear the
// same signal and one another, and the collector stores each transmission once with the
// receiver that heard it; a receiver restarted after its broker was down catches up exactly;
// a collector that was away finds everything waiting (its session persists); hostile messages
// on the receivers' topics are counted and dropped, and store nothing.
#include <signal.h>
#include <sqlite3.h>

#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "mqtt_broker.h"
#include "server_fixture.h"
#include "synth.h"
#include "util/time.h"

namespace quillaby::testing {
namespace {

using Json = nlohmann::json;
using Stream = Process::Stream;
using iqgen::Protocol;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A reading as the collector stored it: what was heard and who heard it.
struct Row {
    std::int64_t ert;
    std::string protocol;
    std::int64_t consumption;
    std::string receiver;  // host id; empty: the collector's own dongle
    auto key() const { return std::tie(ert, protocol, consumption); }
    bool operator<(const Row& o) const {
        return std::tie(ert, protocol, consumption, receiver) <
               std::tie(o.ert, o.protocol, o.consumption, o.receiver);
    }
};

std::vector<Row> rowsOf(const std::filesystem::path& path) {
    db::Connection c(path.string(), SQLITE_OPEN_READWRITE);
    db::Statement st(c,
                     "SELECT m.ert_id, r.protocol, r.consumption, IFNULL(x.host_id, '') FROM "
                     "readings r JOIN meters m ON m.id = r.meter_id LEFT JOIN receivers x ON "
                     "x.id = r.receiver_id ORDER BY r.id");
    std::vector<Row> rows;
    while (st.step()) {
        rows.push_back({st.column(0).getInt64(), st.column(1).getText(), st.column(2).getInt64(),
                        st.column(3).getText()});
    }
    return rows;
}

// What was heard, each once, whoever heard it.
std::set<std::tuple<std::int64_t, std::string, std::int64_t>> heard(const std::vector<Row>& rows) {
    std::set<std::tuple<std::int64_t, std::string, std::int64_t>> out;
    for (const Row& r : rows) out.insert(r.key());
    return out;
}

std::string writeSignal(const TempDir& dir, const std::string& name,
                        const std::vector<iqgen::Packet>& packets, std::uint64_t seed) {
    iqgen::SynthOptions options;
    options.snrDb = 25;
    options.seed = seed;
    const auto signal = iqgen::synthesise(packets, options);
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(signal.samples.data()),
               static_cast<std::streamsize>(signal.samples.size()));
    return path;
}

std::map<std::string, std::string> receiverEnv(const MosquittoBroker& broker,
                                               const std::string& iq) {
    std::map<std::string, std::string> env{{"QUILLABY_MQTT_URL", broker.url()},
                                           {"QUILLABY_MQTT_SHARE", "all"}};
    if (!iq.empty()) {
        env["QUILLABY_FAKE_USB_DEVICES"] = "0bda:2838";
        env["QUILLABY_FAKE_USB_RATE"] = "max";
        env["QUILLABY_FAKE_USB_IQ"] = iq;
    }
    return env;
}

std::map<std::string, std::string> collectorEnv(const MosquittoBroker& broker) {
    return {{"QUILLABY_MQTT_URL", broker.url()}, {"QUILLABY_MQTT_COLLECT", "on"}};
}

// Starts the server and reads its banner; returns its host id.
std::string start(ServerRun& run, std::map<std::string, std::string> env) {
    run.start({}, std::move(env));
    const auto lines = run.process->readUntil(Stream::Out, "MQTT:    ", 60s, true);
    for (const auto& line : lines) {
        if (line.starts_with("Host ID: ")) return line.substr(9);
    }
    ADD_FAILURE() << "no host id in the banner";
    return {};
}

Json status(const ServerRun& run) {
    const auto response = httpRequest(run.port, "GET", "/api/status", 5s);
    return response.status == 200 ? Json::parse(response.body) : Json::object();
}

template <typename Pred>
bool waitUntil(Pred done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::int64_t number(const Json& j, std::initializer_list<const char*> path) {
    const Json* at = &j;
    for (const char* key : path) {
        if (!at->is_object() || !at->contains(key)) return -1;
        at = &(*at)[key];
    }
    return at->is_number() ? at->get<std::int64_t>() : -1;
}

// Every reading the receiver stored has been acknowledged by the broker.
bool caughtUp(const ServerRun& receiver) {
    const Json s = status(receiver);
    return number(s, {"mqtt", "shared", "pending"}) == 0 &&
           number(s, {"readings", "pending"}) == 0 && s.contains("mqtt") &&
           s["mqtt"]["state"] == "connected";
}

// This machine's offset from UTC now, "+02:00", as a receiver beside it would send it.
std::string offsetNow() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char text[8] = {};
    std::strftime(text, sizeof text, "%z", &local);
    return std::string(text, 3) + ":" + std::string(text + 3);
}

// The collector takes in what the broker carries: a bad message sent until it is counted
// proves the subscription stands (and stores nothing).
void waitSubscribed(const ServerRun& collector, TestSubscriber& sub) {
    ASSERT_TRUE(waitUntil([&] {
        sub.publish("quillaby/fffffffffff0/readings", "probe");
        return number(status(collector), {"mqtt", "collected", "rejected"}) > 0;
    })) << "the collector never took a message in";
}

const std::vector<iqgen::Packet> kFront = {
    {Protocol::Scm, 50000000, 7, 1000},
    {Protocol::R900, 1234567890, 42, 5000},
    {Protocol::Scm, 50000000, 7, 1010},
    {Protocol::R900, 1234567890, 42, 5010},
};
const std::vector<iqgen::Packet> kBack = {
    {Protocol::Scm, 31, 2, 250},
    {Protocol::Scm, 31, 2, 260},
};

TEST(SharedReadings, TwoReceiversHearingTheSameAndOneAnotherMakeOneStoreOfEachReading) {
    MosquittoBroker broker({});
    TestSubscriber sub(broker.port(), "quillaby/#");
    ServerRun collector;
    start(collector, collectorEnv(broker));
    waitSubscribed(collector, sub);

    const std::string front = writeSignal(collector.dir, "front.cu8", kFront, 11);
    const std::string back = writeSignal(collector.dir, "back.cu8", kBack, 12);
    ServerRun a, b, c;
    const std::string hostA = start(a, receiverEnv(broker, front));
    const std::string hostB = start(b, receiverEnv(broker, front));
    const std::string hostC = start(c, receiverEnv(broker, back));

    // Every reading each receiver stored went out, and the collector has judged every one.
    std::int64_t sent = 0;
    ASSERT_TRUE(waitUntil([&] {
        sent = 0;
        for (ServerRun* r : {&a, &b, &c}) {
            const Json s = status(*r);
            if (!caughtUp(*r) || number(s, {"readings", "stored"}) < 2) return false;
            sent += number(s, {"mqtt", "shared", "sent"});
        }
        const Json s = status(collector);
        return number(s, {"mqtt", "collected", "received"}) == sent &&
               number(s, {"mqtt", "collected", "stored"}) +
                       number(s, {"mqtt", "collected", "duplicates"}) ==
                   sent &&
               number(s, {"readings", "pending"}) == 0;
    })) << status(collector).dump();

    const auto rows = rowsOf(collector.dir.path() / "test.db");
    std::map<std::tuple<std::int64_t, std::string, std::int64_t>, std::vector<std::string>> byKey;
    for (const Row& r : rows) byKey[r.key()].push_back(r.receiver);
    const std::map<std::tuple<std::int64_t, std::string, std::int64_t>, std::set<std::string>>
        expected = {
            {{50000000, "SCM", 1000}, {hostA, hostB}},
            {{50000000, "SCM", 1010}, {hostA, hostB}},
            {{1234567890, "R900", 5000}, {hostA, hostB}},
            {{1234567890, "R900", 5010}, {hostA, hostB}},
            {{31, "SCM", 250}, {hostC}},
            {{31, "SCM", 260}, {hostC}},
        };
    ASSERT_EQ(byKey.size(), expected.size());
    for (const auto& [key, receivers] : expected) {
        ASSERT_TRUE(byKey.contains(key)) << std::get<0>(key) << " " << std::get<2>(key);
        ASSERT_EQ(byKey[key].size(), 1u) << "stored more than once: " << std::get<2>(key);
        EXPECT_TRUE(receivers.contains(byKey[key][0])) << byKey[key][0];
    }
    // The copies of the second receiver of the front signal were counted, not stored.
    EXPECT_GE(number(status(collector), {"mqtt", "collected", "duplicates"}), 4);

    // One dashboard: every meter is listed by the collector, with its kind from the type.
    const Json meters = Json::parse(httpRequest(collector.port, "GET", "/api/meters").body);
    std::map<std::int64_t, std::string> kinds;
    for (const auto& m : meters) kinds[m["ert_id"].get<std::int64_t>()] = m["kind"];
    EXPECT_EQ(kinds, (std::map<std::int64_t, std::string>{
                         {31, "gas"}, {50000000, "electric"}, {1234567890, "unknown"}}));
    std::set<std::int64_t> listed;
    for (const auto& r : Json::parse(httpRequest(collector.port, "GET", "/api/recent").body))
        listed.insert(r["ert_id"].get<std::int64_t>());
    EXPECT_EQ(listed, (std::set<std::int64_t>{31, 50000000, 1234567890}));
    const std::string out = collector.process->drain(Stream::Out);
    EXPECT_THAT(out, HasSubstr("] SCM ERT=31 consumption=260 (receiver " + hostC + ")"));
    // What went over the broker, as any subscriber sees it.
    const auto onC = onTopic(sub.messages(), "quillaby/" + hostC + "/readings");
    ASSERT_FALSE(onC.empty());
    const Json first = Json::parse(onC.front().payload);
    EXPECT_EQ(first["ert_id"], 31);
    EXPECT_EQ(first["msg_type"], 2);
    EXPECT_EQ(first["reading_id"], 1);
    EXPECT_FALSE(onC.front().retain);
    EXPECT_EQ(onC.front().qos, 1);
}

TEST(SharedReadings, AReceiverRestartedAfterItsBrokerWasDownCatchesUpExactly) {
    MosquittoBroker::Options options;
    options.persistence = true;
    MosquittoBroker broker(options);
    // A session of its own, so that it hears what comes after the broker's restart too.
    TestSubscriber::Options watcher;
    watcher.clientId = "share-test-watcher";
    TestSubscriber sub(broker.port(), "quillaby/#", watcher);
    ServerRun collector;
    start(collector, collectorEnv(broker));
    waitSubscribed(collector, sub);

    // Shared while the broker is there.
    ServerRun receiver;
    const std::string front = writeSignal(receiver.dir, "front.cu8", kFront, 21);
    const std::string back = writeSignal(receiver.dir, "back.cu8", kBack, 22);
    const std::string host = start(receiver, receiverEnv(broker, front));
    ASSERT_TRUE(waitUntil([&] {
        return caughtUp(receiver) && number(status(receiver), {"readings", "stored"}) >= 4;
    }));
    receiver.process->signal(SIGTERM);
    ASSERT_EQ(receiver.process->wait(15s), 0);

    // Stored while it is away, by a receiver that then stops before it comes back.
    broker.stop();
    start(receiver, receiverEnv(broker, back));
    ASSERT_TRUE(waitUntil([&] { return number(status(receiver), {"readings", "stored"}) >= 2; }));
    receiver.process->signal(SIGTERM);
    ASSERT_EQ(receiver.process->wait(15s), 0);
    const auto stored = rowsOf(receiver.dir.path() / "test.db");

    // Back: the receiver, without a dongle now, sends what the broker never acknowledged.
    broker.start();
    start(receiver, receiverEnv(broker, ""));
    ASSERT_TRUE(waitUntil([&] {
        if (!caughtUp(receiver)) return false;
        return number(status(collector), {"mqtt", "collected", "received"}) ==
               static_cast<std::int64_t>(stored.size());
    })) << status(receiver).dump()
        << status(collector).dump();
    const Json s = status(receiver);
    EXPECT_EQ(number(s, {"mqtt", "shared", "last_acked_id"}),
              static_cast<std::int64_t>(stored.size()));  // row ids 1..N, all acknowledged

    // Each of the receiver's readings exactly once at the collector: no gap, no duplicate.
    ASSERT_TRUE(waitUntil([&] { return number(status(collector), {"readings", "pending"}) == 0; }));
    const auto collected = rowsOf(collector.dir.path() / "test.db");
    EXPECT_EQ(heard(collected), heard(stored));
    EXPECT_EQ(collected.size(), heard(stored).size());
    for (const Row& r : collected) EXPECT_EQ(r.receiver, host);
    // Each row went over the broker once: nothing the broker had was sent again.
    EXPECT_EQ(onTopic(sub.messages(), "quillaby/" + host + "/readings").size(), stored.size());
}

TEST(SharedReadings, ACollectorThatWasAwayFindsEverythingWaiting) {
    MosquittoBroker broker({});
    TestSubscriber sub(broker.port(), "quillaby/#");
    ServerRun collector;
    start(collector, collectorEnv(broker));
    waitSubscribed(collector, sub);
    collector.process->signal(SIGTERM);
    ASSERT_EQ(collector.process->wait(15s), 0);

    ServerRun receiver;
    const std::string front = writeSignal(receiver.dir, "front.cu8", kFront, 31);
    start(receiver, receiverEnv(broker, front));
    ASSERT_TRUE(waitUntil([&] {
        return caughtUp(receiver) && number(status(receiver), {"readings", "stored"}) >= 4;
    }));
    const auto stored = rowsOf(receiver.dir.path() / "test.db");

    start(collector, collectorEnv(broker));
    ASSERT_TRUE(waitUntil([&] {
        const Json s = status(collector);
        return number(s, {"mqtt", "collected", "received"}) ==
                   static_cast<std::int64_t>(stored.size()) &&
               number(s, {"readings", "pending"}) == 0;
    })) << status(collector).dump();
    EXPECT_EQ(heard(rowsOf(collector.dir.path() / "test.db")), heard(stored));
}

TEST(SharedReadings, HostileMessagesAreCountedAndDroppedAndStoreNothing) {
    MosquittoBroker broker({});
    TestSubscriber sub(broker.port(), "quillaby/#");
    ServerRun collector;
    start(collector, collectorEnv(broker));
    waitSubscribed(collector, sub);
    // A probe still on its way is counted late: the count must have settled first.
    auto before = number(status(collector), {"mqtt", "collected", "rejected"});
    for (int quiet = 0; quiet < 3;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto count = number(status(collector), {"mqtt", "collected", "rejected"});
        quiet = count == before ? quiet + 1 : 0;
        before = count;
    }

    const std::string topic = "quillaby/0123456789ab/readings";
    const std::string now = util::localTimeText(util::now());
    const auto reading = [offset = offsetNow()](const std::string& fields) {
        return R"({"ert_id":77,"protocol":"SCM","msg_type":7,"reading_id":9,"utc_offset":")" +
               offset + "\"," + fields + "}";
    };
    const std::vector<std::pair<std::string, std::string>> hostile = {
        {topic, "{\"ert_id\":77,"},
        {topic, std::string(100000, '[')},
        {topic, reading(R"("consumption":"12","timestamp":")" + now + "\"")},
        {topic, reading(R"("consumption":12,"timestamp":"2999-01-01T00:00:00.000")")},
        {topic, R"({"ert_id":77,"protocol":"SCM');DROP TABLE readings;--","msg_type":7,)"
                R"("consumption":1,"reading_id":1,"timestamp":"x","utc_offset":"+00:00"})"},
        {"quillaby/not-a-host/readings", reading(R"("consumption":12,"timestamp":")" + now + "\"")},
    };
    for (const auto& [t, payload] : hostile) sub.publish(t, payload);
    sub.publish(topic, reading(R"("consumption":12,"timestamp":")" + now + "\""));
    ASSERT_TRUE(waitUntil([&] {
        const Json s = status(collector);
        return number(s, {"mqtt", "collected", "rejected"}) ==
                   before + static_cast<std::int64_t>(hostile.size()) &&
               number(s, {"mqtt", "collected", "stored"}) == 1;
    })) << status(collector).dump();

    // One line for the spell of bad messages (the probe began it), none per message.
    const std::string err = collector.process->drain(Stream::Err);
    std::size_t lines = 0;
    for (std::size_t at = err.find("[mqtt] dropped a shared reading"); at != std::string::npos;
         at = err.find("[mqtt] dropped a shared reading", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << err;
    // The one good reading is all that was written.
    const auto rows = rowsOf(collector.dir.path() / "test.db");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ert, 77);
    EXPECT_EQ(rows[0].consumption, 12);
    EXPECT_EQ(rows[0].receiver, "0123456789ab");
}

}  // namespace
}  // namespace quillaby::testing
