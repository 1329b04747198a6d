/*
 * Turns each event into the tunnel client's next step through FrpcFsm::resume. The phase moves
 * from idle to login, proxy and registered, and ends on a failure or a stop. The running flag, set
 * by the first accepted started event, decides whether work requests and due heartbeats are acted
 * on. Answers are read through textMember, so an absent or null error means success. A refused
 * preferred port gets one retry with port 0, and the granted port is parsed from the remote_addr
 * text.
 */
#include "tunnel/frpc_fsm.h"

#include <charconv>
#include <utility>

#include "util/hex.h"

namespace quillaby::tunnel {
namespace {

// A text member of an answer; absent or null counts as empty.
std::string textMember(const Json& body, const char* key) {
    // A value that is not a string comes back as its JSON text, so a numeric run_id or error still
    // counts as present.
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

FrpAction act(FrpStep step) {
    FrpAction action;
    action.step = step;
    return action;
}

// remotePort defaults to 0, which is what the retry sends to ask for any port.
FrpAction send(FrpStep step, std::uint8_t expect, int remotePort = 0) {
    FrpAction action = act(step);
    action.expect = expect;
    action.remotePort = remotePort;
    return action;
}

}  // namespace

// rfind takes the last colon, so "[::1]:6000" gives 6000; text with no colon, nothing after the
// colon, or trailing junk such as "6000x" gives nullopt.
std::optional<int> portFromRemoteAddr(std::string_view remoteAddr) {
    const auto colon = remoteAddr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view digits = remoteAddr.substr(colon + 1);
    int port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return std::nullopt;
    }
    return port;
}

// After a failure the phase is ended, so later answers, timeouts, closed-stream events and start
// requests are all ignored.
FrpAction FrpcFsm::_fail(std::string text) {
    _phase = Phase::ended;
    FrpAction action = act(FrpStep::failed);
    action.text = std::move(text);
    return action;
}

FrpAction FrpcFsm::resume(const FrpEvent& e) {
    using Kind = FrpEvent::Kind;
    switch (e.kind) {
        case Kind::begin:
            // Begin counts only once; a second begin changes nothing.
            if (_phase != Phase::idle) return act(FrpStep::ignore);
            _phase = Phase::login;
            _waitingFor = msg::kLoginResp;
            return send(FrpStep::sendLogin, msg::kLoginResp);

        case Kind::answer: {
            const std::string error = textMember(e.body, "error");
            if (_phase == Phase::login) {
                if (!error.empty()) return _fail("frps login failed: " + error);
                _runId = textMember(e.body, "run_id");
                _phase = Phase::proxy;
                _waitingFor = msg::kNewProxyResp;
                // The proxy request carries the preferred port (0 when none was given), and the
                // control stream is encrypted from this message on.
                FrpAction action = send(FrpStep::sendNewProxy, msg::kNewProxyResp, _asked);
                action.enableCrypto = true;
                return action;
            }
            if (_phase != Phase::proxy) return act(FrpStep::ignore);
            // Only a specific preferred port is retried, and only once. With 7001 asked and an
            // error, NewProxy goes out again with 0 while the phase stays proxy; a second error,
            // or an error when 0 was asked, fails.
            if (!error.empty() && _asked != 0 && !_retried) {
                _retried = true;
                FrpAction action = send(FrpStep::sendNewProxy, msg::kNewProxyResp, 0);
                action.lines.push_back("[frp] preferred port " + std::to_string(_asked) +
                                       " rejected (" + error + "); retrying");
                return action;
            }
            if (!error.empty()) return _fail("frps new proxy failed: " + error);
            _phase = Phase::registered;
            FrpAction action = act(FrpStep::registered);
            action.text = textMember(e.body, "remote_addr");
            // The port may stay unset when remote_addr has no parsable port after its last colon.
            _assignedRemotePort = portFromRemoteAddr(action.text);
            return action;
        }

        case Kind::timedOut:
            if (_phase != Phase::login && _phase != Phase::proxy) return act(FrpStep::ignore);
            return _fail("Timeout waiting for frps response");

        case Kind::controlClosed:
            if (_phase != Phase::login && _phase != Phase::proxy) return act(FrpStep::ignore);
            return _fail("Control connection closed waiting for 0x" + util::hexNumber(_waitingFor));

        case Kind::started:
            if (_running || _phase == Phase::ended) return act(FrpStep::ignore);
            _running = true;
            return act(FrpStep::startHeartbeat);

        // Frames nobody waits for before the start (a ReqWorkConn among them) are dropped.
        case Kind::reqWorkConn:
            // Work requests that arrive before started, or after stopped, are dropped.
            return act(_running ? FrpStep::openWork : FrpStep::ignore);

        case Kind::heartbeatDue:
            return act(_running ? FrpStep::sendPing : FrpStep::done);

        case Kind::controlEnded:
            return act(FrpStep::done);

        case Kind::stopped:
            // Clearing running makes later work requests ignored and turns a due heartbeat into
            // done instead of a ping.
            _running = false;
            _phase = Phase::ended;
            return act(FrpStep::done);
    }
    // Reached only for values outside the listed kinds.
    return act(FrpStep::ignore);
}

}  // namespace quillaby::tunnel
