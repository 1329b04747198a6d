#pragma once
// The tunnel client's protocol decisions, apart from the sockets: login, then the proxy (a
// preferred public port, and once more with any port when the server refuses it), then work
// connections and heartbeats while running, and the reason every failure gives. The client
// sends what an action names and reports the answer, the end of the control stream or the
// passing of a time limit as the next event; nothing here does I/O, so the rules are tested
// with sequences of events alone.
// Thread safety: none; the client's executor owns it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tunnel/frame.h"

namespace quillaby::tunnel {

// The port after the last colon of a "remote_addr" text, when there is one.
std::optional<int> portFromRemoteAddr(std::string_view remoteAddr);

enum class FrpStep {
    sendLogin,       // send Login, then wait for `expect`
    sendNewProxy,    // send NewProxy for `remotePort`, then wait for `expect`
    registered,      // the proxy is up at `text` (the server's "remote_addr")
    failed,          // the attempt is over; `text` is what the console shows
    startHeartbeat,  // from now on a Ping every interval
    sendPing,
    openWork,  // a work connection for the server
    ignore,
    done,  // the control stream is over
};

struct FrpAction {
    FrpStep step = FrpStep::ignore;
    std::uint8_t expect = 0;    // the answer's message type
    int remotePort = 0;         // sendNewProxy
    bool enableCrypto = false;  // the control stream is encrypted from this message on
    std::string text;
    std::vector<std::string> lines;  // console lines (standard error) before the step
};

struct FrpEvent {
    enum class Kind {
        begin,
        answer,         // the awaited answer arrived with `body`
        timedOut,       // no answer within the limit
        controlClosed,  // the control stream ended while waiting
        started,        // the owner asked for heartbeat and work connections
        reqWorkConn,
        heartbeatDue,
        controlEnded,
        stopped,
    };
    FrpEvent(Kind k = Kind::begin, Json answerBody = {}) : kind(k), body(std::move(answerBody)) {}
    Kind kind;
    Json body;
};

class FrpcFsm {
  public:
    explicit FrpcFsm(std::optional<int> preferredRemotePort)
        : _asked(preferredRemotePort.value_or(0)) {}
    FrpAction resume(const FrpEvent& event);

    bool running() const { return _running; }
    const std::string& runId() const { return _runId; }
    std::optional<int> assignedRemotePort() const { return _assignedRemotePort; }

  private:
    enum class Phase { idle, login, proxy, registered, ended };
    FrpAction _fail(std::string text);

    Phase _phase = Phase::idle;
    int _asked;
    bool _retried = false;
    bool _running = false;
    std::uint8_t _waitingFor = 0;
    std::string _runId;
    std::optional<int> _assignedRemotePort;
};

}  // namespace quillaby::tunnel
