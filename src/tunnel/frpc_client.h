#pragma once
// One attempt at the remote tunnel: log in to the tunnel server over yamux, register a public
// TCP port for the API, and join every work connection the server asks for to the API on
// 127.0.0.1. The supervisor makes a new client for every attempt.
// Thread safety: none; everything runs on one executor.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tunnel/frame.h"
#include "tunnel/frpc_fsm.h"
#include "tunnel/yamux.h"
#include "util/asio.h"
#include "util/event.h"

namespace quillaby::tunnel {

// Where the tunnel server listens, and the shared secret it checks at login.
struct TunnelEndpoint {
    std::string host;
    std::uint16_t port = 7000;
    std::string token;
};

// The time limits of the protocol; tests shorten them.
struct FrpcTimings {
    std::chrono::milliseconds heartbeat{15000};
    std::chrono::milliseconds reply{30000};
    std::chrono::milliseconds startWorkConn{15000};
};

// What a tunnel server may make this side hold. Work connections beyond the bound are
// refused (their requests ignored), and a work stream that sends more than a few KiB before
// StartWorkConn is dropped: nothing legitimate comes before it but small messages.
struct FrpcLimits {
    std::size_t maxWorkConnections = 64;
    std::size_t maxEarlyBytes = 4096;
    YamuxLimits session;
};

// A failed connection attempt; the text is what the console shows.
class TunnelError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class FrpcClient : public std::enable_shared_from_this<FrpcClient> {
  public:
    static std::shared_ptr<FrpcClient> create(asio::any_io_executor executor,
                                              TunnelEndpoint endpoint, FrpcTimings timings = {},
                                              std::ostream& err = std::cerr,
                                              FrpcLimits limits = {});
    FrpcClient(const FrpcClient&) = delete;
    FrpcClient& operator=(const FrpcClient&) = delete;
    ~FrpcClient();

    // Logs in and registers the proxy; returns the server's "remote_addr". Throws TunnelError
    // (after stop has run) or the connection error. Called once per client.
    awaitable<std::string> connect(std::string proxyNameSuffix, int localPort,
                                   std::optional<int> preferredRemotePort);
    // Heartbeat and work connections from now on; a second call does nothing.
    void start();
    // Completes when the control stream has ended or stop has run.
    awaitable<void> waitDone() { co_await _done.wait(); }
    bool done() const { return _done.isSet(); }
    // Releases everything and fires the done signal; may be called again, and after a
    // failed connect.
    awaitable<void> stop();

    std::optional<int> assignedRemotePort() const { return _fsm.assignedRemotePort(); }
    const std::string& proxyName() const { return _proxyName; }
    std::size_t openWorkConnections() const { return _workStreams.size(); }
    // Requests for work connections refused because the bound was reached.
    std::uint64_t refusedWorkConnections() const { return _refusedWorkConnections; }
    // For tests and benchmarks: the session, while there is one.
    std::shared_ptr<YamuxSession> session() const { return _session; }

  private:
    FrpcClient(asio::any_io_executor executor, TunnelEndpoint endpoint, FrpcTimings timings,
               std::ostream& err, FrpcLimits limits);
    void _onReqWorkConn();
    awaitable<std::string> _handshake();
    // The answer of the type as the machine's next event: arrived, timed out or cut off.
    awaitable<FrpEvent> _answer(std::uint8_t type);
    Json _login() const;
    awaitable<void> _sendCtrl(std::uint8_t type, const Json& body);
    awaitable<void> _feedControl(std::shared_ptr<FrpcClient> self);
    awaitable<void> _heartbeat(std::shared_ptr<FrpcClient> self);
    awaitable<void> _handleReqWorkConn(std::shared_ptr<FrpcClient> self);
    awaitable<void> _pipeStreamSocket(std::shared_ptr<YamuxStream> stream,
                                      std::shared_ptr<asio::ip::tcp::socket> local);
    void _markDone() { _done.set(); }
    void _forgetWork(const std::shared_ptr<YamuxStream>& stream,
                     const std::shared_ptr<asio::ip::tcp::socket>& local);

    asio::any_io_executor _executor;
    TunnelEndpoint _endpoint;
    FrpcTimings _timings;
    std::ostream& _err;
    FrpcLimits _limits;
    std::uint64_t _refusedWorkConnections = 0;
    std::size_t _workInProgress = 0;  // handlers started and not finished
    bool _refusing = false;           // within an episode of refusals: one line for all of it

    int _localPort = 8765;
    std::string _proxyName = "quillaby-rtl";
    std::shared_ptr<asio::ip::tcp::socket> _connecting;  // until the session owns it
    std::shared_ptr<asio::ip::tcp::resolver> _resolver;
    std::shared_ptr<YamuxSession> _session;
    std::shared_ptr<YamuxStream> _control;
    std::shared_ptr<FrameReader> _controlReader;
    FrameReader::Subscription _frameListener = 0;
    asio::steady_timer _heartbeatTimer;
    std::unique_ptr<FrpAesCfb128Cipher> _encryptor;
    std::optional<Iv> _pendingIv;
    bool _connectCalled = false;
    bool _stopped = false;
    std::vector<std::shared_ptr<YamuxStream>> _workStreams;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> _localSockets;
    util::Event _done;
    FrpcFsm _fsm{std::nullopt};  // decides; this class only carries out its steps
};

}  // namespace quillaby::tunnel
