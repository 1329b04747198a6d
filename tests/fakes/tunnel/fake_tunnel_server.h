#pragma once
// A tunnel server for tests, written the way the real one behaves on the wire: the server
// side of yamux (accepting the client's streams, granting windows, pinging, and tearing the
// session down when a stream overruns its receive window) and the server side of the frp
// messages (login check, encrypted control stream, proxy registration, pooled work
// connections handed to users who connect to its public port).
//
// It runs its own event loop on a thread of its own; the accessors may be called from any
// thread. Thread safety: observations are guarded by one mutex.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillaby::testing {

class FakeTunnelServer {
  public:
    struct ProxyAnswer {
        std::string error;       // non-empty: the registration is refused with this text
        std::string remoteAddr;  // the "remote_addr" of a granted registration
    };

    struct Config {
        std::string token = "tok-12345";
        // Decides each NewProxy by the port asked for; by default grants ":<port>" (":20000"
        // for port 0).
        std::function<ProxyAnswer(int requestedPort)> onNewProxy;
        // What the answer to a stream's SYN adds to the 256 KiB initial window.
        std::uint32_t ackDelta = 6 * 1024 * 1024 - 256 * 1024;
        std::chrono::milliseconds pingInterval{60000};
        std::chrono::milliseconds pingTimeout{10000};
        std::chrono::milliseconds userWaitForWorkConn{10000};
        // How long a user connection may deliver its first bytes before StartWorkConn leaves,
        // so that they travel right behind it.
        std::chrono::milliseconds firstBytesWait{300};
        bool answerNewWorkConn = true;  // false: work connections get no StartWorkConn
        // The send buffer of user connections: small, so that a slow user holds data back in
        // the tunnel instead of in the kernel; 0 keeps the system's default (benchmarks).
        int userSendBuffer = 16 * 1024;

        // A hostile server, for what it can make a client hold. Pings are sent as fast as the
        // client takes them, and from the first ping on the session's socket is never read.
        struct Hostile {
            std::uint64_t pingsBeforeLogin = 0;  // at once, before even reading the Login
            std::uint64_t pingsAfterLogin = 0;   // once the proxy is registered
            // Once the proxy is registered, one-byte Data frames for a stream that does not
            // exist: each earns a Window Update that is never read.
            std::uint64_t strayDataAfterLogin = 0;
            int reqWorkConns = 0;  // ReqWorkConn messages after registration
            // Instead of StartWorkConn, every work stream gets the header of a message with an
            // 8 MiB body and then this many bytes of that body.
            std::size_t earlyBodyBytes = 0;
        } hostile;
    };

    struct Stats {
        int sessions = 0;  // yamux sessions accepted
        int sessionsOpen = 0;
        int loginsRefused = 0;
        int workConnsReceived = 0;            // NewWorkConn messages with the right run id
        int workStreamsFinishedByClient = 0;  // unanswered work streams the client ended
        int pingsAnswered = 0;                // our pings that came back
        std::uint64_t hostilePingsSent = 0;
        int hostileBodiesSent = 0;            // work streams that got the early body
        int clientPings = 0;                  // frp Ping messages on the control stream
        std::uint64_t windowUpdatesSent = 0;  // on work streams, as the user consumed data
        std::vector<nlohmann::ordered_json> logins;
        std::vector<nlohmann::ordered_json> newProxies;
        std::vector<std::string> protocolErrors;  // why a session was torn down by us
        bool firstEncryptedControlWasIvAndNewProxy = false;
    };

    FakeTunnelServer();
    explicit FakeTunnelServer(Config config);
    ~FakeTunnelServer();
    FakeTunnelServer(const FakeTunnelServer&) = delete;
    FakeTunnelServer& operator=(const FakeTunnelServer&) = delete;

    std::uint16_t port() const { return _port; }              // where the client logs in
    std::uint16_t publicPort() const { return _publicPort; }  // where users connect
    Stats stats() const;
    // Polls the stats until the predicate holds or the limit passes.
    bool waitFor(const std::function<bool(const Stats&)>& predicate,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Closes every client session, as a restarting server does.
    void dropSessions();
    // Stops accepting logins: the listener is closed (connections are refused).
    void closeListener();

    struct Impl;

  private:
    std::shared_ptr<Impl> _impl;
    std::uint16_t _port = 0;
    std::uint16_t _publicPort = 0;
    std::thread _thread;
};

}  // namespace quillaby::testing
