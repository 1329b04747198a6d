// The tunnel client's protocol rules without a server: each case feeds the machine a sequence
// of events and checks every step, text and console line it answers with.
#include <gtest/gtest.h>

#include "tunnel/frpc_fsm.h"

namespace quillaby::tunnel {
namespace {

using Kind = FrpEvent::Kind;

// Wraps a server reply, given as JSON text, in an answer event.
FrpEvent answer(const char* json) {
    return {Kind::answer, Json::parse(json)};
}

// One exchange: the event fed in and the action expected back; lines are compared on every step,
// so the empty default asserts that no console output is produced.
struct Step {
    Step(FrpEvent e, FrpStep s, std::string t = {}, std::vector<std::string> l = {})
        : event(std::move(e)), step(s), text(std::move(t)), lines(std::move(l)) {}
    FrpEvent event;
    FrpStep step;
    std::string text;  // failed, registered
    std::vector<std::string> lines;
    // -1 leaves the port unchecked; proxyFor sets it, and then the action must also await a
    // new-proxy response.
    int remotePort = -1;  // sendNewProxy, when checked
};

Step proxyFor(FrpEvent e, int port, std::vector<std::string> lines = {}) {
    Step s(std::move(e), FrpStep::sendNewProxy, {}, std::move(lines));
    s.remotePort = port;
    return s;
}

// preferred goes to the machine's constructor; nullopt means no port was asked for.
struct Case {
    const char* name;
    std::optional<int> preferred;
    std::vector<Step> steps;
};

// A login reply whose error is an empty string counts as success.
const char* kLoggedIn = R"({"version":"0.65.0","run_id":"r1","error":""})";

// Events before begin or before started are ignored rather than failing; a refused preferred port
// is retried once with 0 meaning any port; after done, heartbeats give done again and other events
// are ignored. 0x31 and 0x32 are the awaited message types '1' and '2' printed in hex.
const std::vector<Case> kCases = {
    {"login, the preferred port, work connections and heartbeats until stopped",
     13005,
     {{{Kind::reqWorkConn}, FrpStep::ignore},  // before the login: dropped
      {{Kind::begin}, FrpStep::sendLogin},
      proxyFor(answer(kLoggedIn), 13005),
      {answer(R"({"proxy_name":"p","remote_addr":"tunnel.example:13005","error":null})"),
       FrpStep::registered, "tunnel.example:13005"},
      {{Kind::reqWorkConn}, FrpStep::ignore},  // before the start: dropped
      {{Kind::started}, FrpStep::startHeartbeat},
      {{Kind::started}, FrpStep::ignore},
      {{Kind::reqWorkConn}, FrpStep::openWork},
      {{Kind::heartbeatDue}, FrpStep::sendPing},
      {{Kind::stopped}, FrpStep::done},
      {{Kind::reqWorkConn}, FrpStep::ignore},
      {{Kind::heartbeatDue}, FrpStep::done},
      {{Kind::started}, FrpStep::ignore}}},
    {"a refused preferred port is asked once more as any port",
     13005,
     {{{Kind::begin}, FrpStep::sendLogin},
      proxyFor(answer(kLoggedIn), 13005),
      proxyFor(answer(R"({"error":"port already used"})"), 0,
               {"[frp] preferred port 13005 rejected (port already used); retrying"}),
      {answer(R"({"remote_addr":":40001"})"), FrpStep::registered, ":40001"}}},
    {"a second refusal ends the attempt",
     13005,
     {{{Kind::begin}, FrpStep::sendLogin},
      proxyFor(answer(kLoggedIn), 13005),
      proxyFor(answer(R"({"error":"port already used"})"), 0,
               {"[frp] preferred port 13005 rejected (port already used); retrying"}),
      {answer(R"({"error":"no ports left"})"), FrpStep::failed,
       "frps new proxy failed: no ports left"},
      {{Kind::started}, FrpStep::ignore}}},
    {"without a preferred port a refusal is final",
     std::nullopt,
     {{{Kind::begin}, FrpStep::sendLogin},
      proxyFor(answer(kLoggedIn), 0),
      {answer(R"({"error":"proxy name in use"})"), FrpStep::failed,
       "frps new proxy failed: proxy name in use"}}},
    {"a refused login",
     13005,
     {{{Kind::begin}, FrpStep::sendLogin},
      {answer(R"({"error":"authorization failed"})"), FrpStep::failed,
       "frps login failed: authorization failed"}}},
    {"a non-text error is shown as JSON",
     std::nullopt,
     {{{Kind::begin}, FrpStep::sendLogin},
      {answer(R"({"error":42})"), FrpStep::failed, "frps login failed: 42"}}},
    {"silence at login",
     std::nullopt,
     {{{Kind::begin}, FrpStep::sendLogin},
      {{Kind::timedOut}, FrpStep::failed, "Timeout waiting for frps response"}}},
    {"the control stream ends while waiting: the awaited type in hex",
     std::nullopt,
     {{{Kind::begin}, FrpStep::sendLogin},
      {{Kind::controlClosed}, FrpStep::failed, "Control connection closed waiting for 0x31"}}},
    {"the control stream ends while the proxy is asked for",
     std::nullopt,
     {{{Kind::begin}, FrpStep::sendLogin},
      proxyFor(answer(kLoggedIn), 0),
      {{Kind::controlClosed}, FrpStep::failed, "Control connection closed waiting for 0x32"}}},
    {"the end of the control stream while running ends the client",
     std::nullopt,
     {{{Kind::begin}, FrpStep::sendLogin},
      proxyFor(answer(kLoggedIn), 0),
      {answer(R"({"remote_addr":"x"})"), FrpStep::registered, "x"},
      {{Kind::started}, FrpStep::startHeartbeat},
      {{Kind::controlEnded}, FrpStep::done}}},
};

TEST(FrpcFsm, AnswersEverySequenceWithItsSteps) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new machine for each case, so no state leaks between sequences.
        FrpcFsm fsm(c.preferred);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // Nested traces make a failure name both the case and the step index.
            SCOPED_TRACE("step " + std::to_string(i));
            const auto& step = c.steps[i];
            const FrpAction action = fsm.resume(step.event);
            EXPECT_EQ(action.step, step.step);
            EXPECT_EQ(action.lines, step.lines);
            // Other steps carry no meaningful text, so it is compared only for these two.
            if (step.step == FrpStep::failed || step.step == FrpStep::registered) {
                EXPECT_EQ(action.text, step.text);
            }
            if (step.remotePort >= 0) {
                EXPECT_EQ(action.remotePort, step.remotePort);
                EXPECT_EQ(action.expect, msg::kNewProxyResp);
            }
            if (step.step == FrpStep::sendLogin) {
                EXPECT_EQ(action.expect, msg::kLoginResp);
            }
        }
    }
}

TEST(FrpcFsm, EncryptsFromTheFirstProxyRequestAndKeepsTheRunIdAndPort) {
    FrpcFsm fsm(13005);
    // Encryption switches on in the action that answers the login and sends the first proxy
    // request; the begin step still goes out in the clear.
    EXPECT_FALSE(fsm.resume({Kind::begin}).enableCrypto);
    EXPECT_TRUE(fsm.resume(answer(kLoggedIn)).enableCrypto);
    // The retry reports false because the flag marks only the switch-over, not whether encryption
    // is on.
    EXPECT_FALSE(fsm.resume(answer(R"({"error":"taken"})")).enableCrypto);  // already on
    EXPECT_EQ(fsm.runId(), "r1");
    // No port is known until a proxy is registered; the refusal leaves it empty.
    EXPECT_EQ(fsm.assignedRemotePort(), std::nullopt);
    fsm.resume(answer(R"({"remote_addr":"0.0.0.0:40001"})"));
    EXPECT_EQ(fsm.assignedRemotePort(), 40001);
}

TEST(FrpcFsm, PortOfRemoteAddr) {
    // The bracketed IPv6 case shows the port is what follows the final colon; no colon, an empty
    // suffix or a non-digit yields nullopt.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"tunnel.example:13005", 13005}, {":7000", 7000},         {"[::1]:443", 443},
        {"no-port", std::nullopt},       {"host:", std::nullopt}, {"host:12x", std::nullopt},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(portFromRemoteAddr(text), port) << text;
}

}  // namespace
}  // namespace quillaby::tunnel
