// The broker connection's rules without a broker: each case feeds the machine a sequence of
// events and checks every step and console line it answers with.
#include <gtest/gtest.h>

#include "mqtt/client_fsm.h"

namespace quillaby::mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = LinkEvent::Clock;
using Kind = LinkEvent::Kind;

const Clock::time_point t0{};
const LinkOptions kOptions{1000ms, 8000ms, 15000ms};
const std::string kWhere = "mqtt://broker:1883";

LinkEvent ev(Kind kind, Clock::duration at = {}) {
    LinkEvent e;
    e.kind = kind;
    e.now = t0 + at;
    return e;
}
LinkEvent stopping(LinkEvent e) {
    e.stopping = true;
    return e;
}
LinkEvent polled(int connack, Clock::duration at = 1s) {
    LinkEvent e = ev(Kind::polled, at);
    e.connack = connack;
    if (connack > 0) e.connackText = "Connection Refused: not authorised.";
    return e;
}
LinkEvent broken(std::string text, int connack = -1, std::string libraryError = {}) {
    LinkEvent e = polled(connack);
    e.broken = true;
    e.text = std::move(text);
    e.libraryError = std::move(libraryError);
    return e;
}
LinkEvent connectFailed(std::string text) {
    LinkEvent e = ev(Kind::connectFailed);
    e.text = std::move(text);
    return e;
}
// After the pump while shutting down: the deadline at 3 s and the drain limit at 1.5 s.
LinkEvent shutdown(Clock::duration at, bool drained, bool offlineSent = false, bool acked = false) {
    LinkEvent e = stopping(ev(Kind::pumped, at));
    e.stopDeadline = t0 + 3s;
    e.drainUntil = t0 + 1500ms;
    e.drained = drained;
    e.offlineSent = offlineSent;
    e.offlineAcked = acked;
    return e;
}

struct Step {
    Step(LinkEvent e, LinkStep s, std::vector<ConsoleLine> l = {}, std::chrono::milliseconds d = {})
        : event(std::move(e)), step(s), lines(std::move(l)), delay(d) {}
    LinkEvent event;
    LinkStep step;
    std::vector<ConsoleLine> lines;
    std::chrono::milliseconds delay;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

const ConsoleLine kConnected{false, "[mqtt] connected to " + kWhere};
ConsoleLine failure(const std::string& reason) {
    return {true, "[mqtt] cannot connect to " + kWhere + ": " + reason};
}

const Case kCases[] = {
    {"connects and publishes until the connection is lost, then backs off from the start",
     {{ev(Kind::start), LinkStep::connect},
      {ev(Kind::connectStarted), LinkStep::poll},
      {polled(-1), LinkStep::poll},
      {polled(0), LinkStep::pump, {kConnected}},
      {ev(Kind::pumped), LinkStep::poll},
      {polled(0), LinkStep::pump},
      {broken("The connection was lost.", 0),
       LinkStep::requeue,
       {{true,
         "[mqtt] connection to " + kWhere + " lost: The connection was lost.; reconnecting"}}},
      {ev(Kind::closed), LinkStep::wait, {}, 1000ms},
      {ev(Kind::waited), LinkStep::connect}}},
    {"accepted and lost in one poll prints both lines",
     {{ev(Kind::start), LinkStep::connect},
      {ev(Kind::connectStarted), LinkStep::poll},
      {broken("Lost", 0),
       LinkStep::requeue,
       {kConnected, {true, "[mqtt] connection to " + kWhere + " lost: Lost; reconnecting"}}}}},
    {"a broker that stays away: one line, delays doubling to the longest",
     {{ev(Kind::start), LinkStep::connect},
      {connectFailed("Connection refused"), LinkStep::close, {failure("Connection refused")}},
      {ev(Kind::closed), LinkStep::wait, {}, 1000ms},
      {ev(Kind::waited), LinkStep::connect},
      {connectFailed("Connection refused"), LinkStep::close},
      {ev(Kind::closed), LinkStep::wait, {}, 2000ms},
      {ev(Kind::waited), LinkStep::connect},
      {ev(Kind::connectStarted), LinkStep::poll},
      {broken("Connection refused"), LinkStep::close},
      {ev(Kind::closed), LinkStep::wait, {}, 4000ms},
      {ev(Kind::waited), LinkStep::connect},
      {connectFailed("Host is down"), LinkStep::close, {failure("Host is down")}},
      {ev(Kind::closed), LinkStep::wait, {}, 8000ms},
      {ev(Kind::waited), LinkStep::connect},
      {connectFailed("Host is down"), LinkStep::close},
      {ev(Kind::closed), LinkStep::wait, {}, 8000ms}}},
    {"the library's own error is added; silence past the limit fails the attempt",
     {{ev(Kind::start), LinkStep::connect},
      {ev(Kind::connectStarted, 1s), LinkStep::poll},
      {broken("Protocol error", -1, "OpenSSL Error: certificate verify failed"),
       LinkStep::close,
       {failure("Protocol error (OpenSSL Error: certificate verify failed)")}},
      {ev(Kind::closed), LinkStep::wait, {}, 1000ms},
      {ev(Kind::waited), LinkStep::connect},
      {ev(Kind::connectStarted, 1s), LinkStep::poll},
      {polled(-1, 16s), LinkStep::poll},
      {polled(-1, 16s + 1ms), LinkStep::close, {failure("no answer in time")}}}},
    {"a refused login is printed once until a connection succeeds",
     {{ev(Kind::start), LinkStep::connect},
      {ev(Kind::connectStarted), LinkStep::poll},
      {polled(5),
       LinkStep::close,
       {{true, "[mqtt] " + kWhere + " refused the login: Connection Refused: not authorised."}}},
      {ev(Kind::closed), LinkStep::wait, {}, 1000ms},
      {ev(Kind::waited), LinkStep::connect},
      {ev(Kind::connectStarted), LinkStep::poll},
      {polled(5), LinkStep::close},
      {ev(Kind::closed), LinkStep::wait, {}, 2000ms},
      {ev(Kind::waited), LinkStep::connect},
      {ev(Kind::connectStarted), LinkStep::poll},
      {polled(0), LinkStep::pump, {kConnected}},
      {broken("Lost", 0),
       LinkStep::requeue,
       {{true, "[mqtt] connection to " + kWhere + " lost: Lost; reconnecting"}}},
      {ev(Kind::closed), LinkStep::wait, {}, 1000ms},
      {ev(Kind::waited), LinkStep::connect},
      {ev(Kind::connectStarted), LinkStep::poll},
      {polled(5),
       LinkStep::close,
       {{true, "[mqtt] " + kWhere + " refused the login: Connection Refused: not authorised."}}}}},
    {"set-up failures are always printed and end the attempt",
     {{ev(Kind::start), LinkStep::connect},
      {[] {
           LinkEvent e = ev(Kind::setupFailed);
           e.text = "[mqtt] cannot set up TLS: Invalid arguments provided.";
           return e;
       }(),
       LinkStep::close,
       {{true, "[mqtt] cannot set up TLS: Invalid arguments provided."}}},
      {ev(Kind::closed), LinkStep::wait, {}, 1000ms}}},
    {"stopping: the queue drains, then offline, then a clean disconnect",
     {{ev(Kind::start), LinkStep::connect},
      {ev(Kind::connectStarted), LinkStep::poll},
      {polled(0), LinkStep::pump, {kConnected}},
      {shutdown(100ms, false), LinkStep::poll},
      {shutdown(200ms, true), LinkStep::sendOffline},
      {shutdown(300ms, true, true), LinkStep::poll},
      {shutdown(400ms, true, true, true), LinkStep::disconnect},
      {stopping(ev(Kind::closed)), LinkStep::finish}}},
    {"stopping: offline goes at the drain limit even with readings left",
     {{ev(Kind::start), LinkStep::connect},
      {ev(Kind::connectStarted), LinkStep::poll},
      {polled(0), LinkStep::pump, {kConnected}},
      {shutdown(1499ms, false), LinkStep::poll},
      {shutdown(1500ms, false), LinkStep::sendOffline}}},
    {"stopping: no acknowledgement by the deadline closes without a goodbye",
     {{ev(Kind::start), LinkStep::connect},
      {ev(Kind::connectStarted), LinkStep::poll},
      {polled(0), LinkStep::pump, {kConnected}},
      {shutdown(2999ms, true, true), LinkStep::poll},
      {shutdown(3s, true, true), LinkStep::close},
      {stopping(ev(Kind::closed)), LinkStep::finish}}},
    {"stopping: an offline that could not be sent is not sent at the deadline",
     {{ev(Kind::start), LinkStep::connect},
      {ev(Kind::connectStarted), LinkStep::poll},
      {polled(0), LinkStep::pump, {kConnected}},
      {shutdown(3s, true), LinkStep::close}}},
    {"stopping before the broker answers, or between attempts, ends without waiting",
     {{ev(Kind::start), LinkStep::connect},
      {ev(Kind::connectStarted), LinkStep::poll},
      {stopping(polled(-1)), LinkStep::close},
      {stopping(ev(Kind::closed)), LinkStep::finish}}},
    {"stopped during the pause",
     {{ev(Kind::start), LinkStep::connect},
      {connectFailed("Connection refused"), LinkStep::close, {failure("Connection refused")}},
      {ev(Kind::closed), LinkStep::wait, {}, 1000ms},
      {stopping(ev(Kind::waited)), LinkStep::finish}}},
    {"stopped before the start", {{stopping(ev(Kind::start)), LinkStep::finish}}},
};

TEST(MqttLinkFsm, AnswersEverySequenceWithItsSteps) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        LinkFsm fsm(kWhere, kOptions);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const auto& step = c.steps[i];
            const LinkAction action = fsm.resume(step.event);
            EXPECT_EQ(action.step, step.step);
            EXPECT_EQ(action.lines, step.lines);
            EXPECT_EQ(action.delay, step.delay);
        }
    }
}

TEST(MqttLinkFsm, CountsAttemptsAndIsConnectedOnlyBetweenAcceptanceAndTheEnd) {
    LinkFsm fsm(kWhere, kOptions);
    fsm.resume(ev(Kind::start));
    fsm.resume(ev(Kind::connectStarted));
    EXPECT_FALSE(fsm.connected());
    fsm.resume(polled(0));
    EXPECT_TRUE(fsm.connected());
    fsm.resume(broken("Lost", 0));
    EXPECT_FALSE(fsm.connected());
    fsm.resume(ev(Kind::closed));
    fsm.resume(ev(Kind::waited));
    EXPECT_EQ(fsm.attempts(), 2u);
}

OutMessage reading(int n) {
    return {"t", std::to_string(n), false};
}
std::vector<std::string> payloads(std::vector<OutMessage> messages) {
    std::vector<std::string> out;
    for (auto& m : messages) out.push_back(m.payload);
    return out;
}

TEST(MqttOutbox, DropsTheOldestAndGivesBackInOrder) {
    Outbox none(0);
    EXPECT_FALSE(none.push(reading(1)));
    EXPECT_EQ(none.size(), 0u);

    Outbox box(3);
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(box.push(reading(n)));
    EXPECT_FALSE(box.push(reading(4)));  // 1 goes
    auto taken = box.take(2);
    EXPECT_EQ(payloads(taken), (std::vector<std::string>{"2", "3"}));
    box.push(reading(5));
    box.push(reading(6));
    box.putBack(std::move(taken));  // unacknowledged: in front again, in their order
    EXPECT_EQ(box.size(), 5u);
    EXPECT_EQ(box.trim(), 2u);  // the oldest two fall out
    EXPECT_EQ(payloads(box.take(10)), (std::vector<std::string>{"4", "5", "6"}));
    EXPECT_TRUE(box.empty());
}

TEST(MqttConfigLedger, SendsNewOrChangedAtOnceAndAllAgainAtMostOncePerInterval) {
    ConfigLedger ledger(10s);
    const ConfigLedger::Clock::time_point start{};
    std::map<std::int64_t, OutMessage> configs{{1, {"c/1", "a"}}, {2, {"c/2", "b"}}};
    EXPECT_EQ(payloads(ledger.due(configs, false, start)), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(ledger.due(configs, false, start).empty());
    configs[2].payload = "b2";
    configs[3] = {"c/3", "c"};
    EXPECT_EQ(payloads(ledger.due(configs, false, start + 4s)),
              (std::vector<std::string>{"b2", "c"}));
    // Home Assistant asks for all of them, a thousand times: each goes again once its last
    // sending is ten seconds old, and only once.
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(ledger.due(configs, true, start + 5s).empty());
    EXPECT_EQ(payloads(ledger.due(configs, false, start + 10s)), (std::vector<std::string>{"a"}));
    EXPECT_EQ(payloads(ledger.due(configs, false, start + 14s)),
              (std::vector<std::string>{"b2", "c"}));
    EXPECT_TRUE(ledger.due(configs, false, start + 60s).empty());
    EXPECT_EQ(payloads(ledger.due(configs, true, start + 60s)),
              (std::vector<std::string>{"a", "b2", "c"}));
    ledger.newConnection();
    EXPECT_EQ(ledger.due(configs, false, start + 61s).size(), 3u);
}

}  // namespace
}  // namespace quillaby::mqtt
