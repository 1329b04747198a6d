// The tunnel client and its supervisor against the fake tunnel server, with work connections
// joined to the real API or to a local byte source.
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "api_harness.h"
#include "db/async/async_database.h"
#include "db/server_database.h"
#include "fake_tunnel_server.h"
#include "process.h"
#include "tunnel/frpc_client.h"
#include "tunnel/supervisor.h"

namespace quillaby::tunnel {
namespace {

using namespace std::chrono_literals;
using quillaby::testing::FakeTunnelServer;
using tcp = asio::ip::tcp;
using Stats = FakeTunnelServer::Stats;

// The fake server accepts this token and refuses others, and the login check below asserts that
// this text never appears in the login message.
constexpr const char* kToken = "tok-12345";

// The client's event loop on a thread of its own; steps run on it and are waited for here.
class Loop {
  public:
    // io is declared before _work and _thread, so it exists before the guard is made and before
    // the thread starts running it. The guard keeps run from returning while no step is queued.
    Loop() : _work(asio::make_work_guard(io)), _thread([this] { io.run(); }) {}
    // Releases the guard and stops io, so steps still queued are abandoned, then joins the thread
    // before io is destroyed.
    ~Loop() {
        _work.reset();
        io.stop();
        _thread.join();
    }
    template <typename T>
    T run(awaitable<T> step, std::chrono::seconds limit = 20s) {
        auto result = asio::co_spawn(io, std::move(step), asio::use_future);
        if (result.wait_for(limit) != std::future_status::ready) {
            throw std::runtime_error("step on the loop timed out");
        }
        return result.get();
    }
    template <typename F>
    auto call(F fn) {
        return run([fn]() -> awaitable<decltype(fn())> { co_return fn(); }());
    }
    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> _work;
    std::thread _thread;
};

TunnelEndpoint endpointOf(const FakeTunnelServer& server, std::string token = kToken) {
    return {"127.0.0.1", server.port(), std::move(token)};
}

// Short timings keep heartbeats, reply timeouts and the StartWorkConn wait well inside test time:
// heartbeat 50 ms, reply 2 s, StartWorkConn 1 s.
FrpcTimings fastTimings() {
    FrpcTimings t;
    t.heartbeat = 50ms;
    t.reply = 2s;
    t.startWorkConn = 1s;
    return t;
}

// An HTTP/1.1 GET through a port, read to the end of the connection.
std::string httpGet(std::uint16_t port, const std::string& target) {
    // Its own io_context and blocking calls on the calling thread, independent of the client's
    // loop. Connection: close makes the far end close, and the read loop stops at that close.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: tunnel\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    char buffer[4096];
    while (true) {
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        // The bytes from the last read are appended before its error is checked. End of stream and
        // errors both end the loop without throwing.
        answer.append(buffer, n);
        if (ec) break;
    }
    return answer;
}

// loop and err are declared before client. So the client is created after the loop exists and
// destroyed before it, and the destructor can still stop it on the running loop.
struct ClientRun {
    explicit ClientRun(FakeTunnelServer& server, std::string token = kToken, FrpcLimits limits = {})
        : client(FrpcClient::create(loop.io.get_executor(), endpointOf(server, std::move(token)),
                                    fastTimings(), err, limits)) {}
    ~ClientRun() { loop.run(client->stop()); }
    std::string connect(std::optional<int> preferred, int localPort = 8765) {
        // The fixed id "abc123def456" becomes the tail of the proxy name. localPort is where work
        // connections are joined to.
        return loop.run(client->connect("abc123def456", localPort, preferred));
    }
    std::string error() {
        // err is written on the loop thread, so it is also read there.
        return loop.call([this] { return err.str(); });
    }
    // Starts serving the tunnel's work connections, on the client's loop.
    void start() {
        loop.call([this] {
            client->start();
            return 0;
        });
    }
    Loop loop;
    std::ostringstream err;
    std::shared_ptr<FrpcClient> client;
};

TEST(FrpcClient, LogsInAndRegistersWithTheExactMessages) {
    FakeTunnelServer server;
    ClientRun run(server);
    // The returned text is the remote_addr the fake sends back for the granted port.
    EXPECT_EQ(run.connect(13005), ":13005");
    EXPECT_EQ(run.client->assignedRemotePort(), 13005);
    EXPECT_EQ(run.client->proxyName(), "quillaby-rtl-abc123def456");

    const Stats stats = server.stats();
    ASSERT_EQ(stats.logins.size(), 1u);
    const auto& login = stats.logins[0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : login.items()) keys.push_back(key);
    // The list of keys is pinned exactly, names and order alike, not just checked for presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "hostname", "os", "arch", "privilege_key",
                                              "timestamp", "run_id", "pool_count"}));
    EXPECT_EQ(login["version"], "0.65.0");
    EXPECT_EQ(login["os"], "linux");
    EXPECT_EQ(login["arch"], "amd64");
    EXPECT_EQ(login["run_id"], "");
    EXPECT_EQ(login["pool_count"], 1);
    EXPECT_TRUE(login["timestamp"].is_number_integer());
    // The token text appears nowhere in the dumped login, privilege_key included.
    EXPECT_EQ(login.dump().find(kToken), std::string::npos);
    // The fake could only read the NewProxy when the IV went out in front of it.
    EXPECT_TRUE(stats.firstEncryptedControlWasIvAndNewProxy);
    ASSERT_EQ(stats.newProxies.size(), 1u);
    EXPECT_EQ(
        stats.newProxies[0].dump(),
        R"({"proxy_name":"quillaby-rtl-abc123def456","proxy_type":"tcp","remote_port":13005})");
    // The pooled ReqWorkConn that came before start was dropped.
    EXPECT_FALSE(server.waitFor([](const Stats& s) { return s.workConnsReceived > 0; }, 200ms));
    EXPECT_EQ(run.error(), "");
}

// The fake refuses "wrong-tok". The refusal text comes through in the exception, the client ends,
// and the server's session closes. A second stop after that is harmless.
TEST(FrpcClient, RefusedLoginFailsAndStopsTheClient) {
    FakeTunnelServer server;
    ClientRun run(server, "wrong-tok");
    try {
        run.connect(13005);
        FAIL() << "connect succeeded";
    } catch (const TunnelError& e) {
        EXPECT_STREQ(e.what(),
                     "frps login failed: token in login doesn't match token from configuration");
    }
    EXPECT_TRUE(run.loop.call([&] { return run.client->done(); }));
    EXPECT_TRUE(server.waitFor([](const Stats& s) { return s.sessionsOpen == 0; }));
    run.loop.run(run.client->stop());  // again: nothing happens
}

// forPreferred answers a request for a nonzero port, forZero the retry with 0. A ProxyAnswer is an
// error text and a remote address, one of them empty. asked is the remote_port of each NewProxy in
// order. For example, "rejected then granted" asks 13005, then 0, and is given ":20001".
TEST(FrpcClient, ProxyRegistrationOutcomes) {
    struct Case {
        const char* name;
        std::optional<int> preferred;
        FakeTunnelServer::ProxyAnswer forPreferred;
        FakeTunnelServer::ProxyAnswer forZero;
        std::string result;  // remote_addr, or the failure text
        bool fails;
        std::optional<int> assigned;
        std::string stderrText;
        std::vector<int> asked;
    };
    const std::vector<Case> cases = {
        {"rejected then granted",
         13005,
         {"port already used", ""},
         {"", ":20001"},
         ":20001",
         false,
         20001,
         "[frp] preferred port 13005 rejected (port already used); retrying\n",
         {13005, 0}},
        {"rejected twice",
         13005,
         {"port already used", ""},
         {"port not allowed", ""},
         "frps new proxy failed: port not allowed",
         true,
         std::nullopt,
         "[frp] preferred port 13005 rejected (port already used); retrying\n",
         {13005, 0}},
        {"no preference, rejected",
         std::nullopt,
         {},
         {"port not allowed", ""},
         "frps new proxy failed: port not allowed",
         true,
         std::nullopt,
         "",
         {0}},
        {"address without a colon",
         13005,
         {"", "tunnel.example.org"},
         {},
         "tunnel.example.org",
         false,
         std::nullopt,
         "",
         {13005}},
        {"host and port",
         13005,
         {"", "tunnel.example.org:7001"},
         {},
         "tunnel.example.org:7001",
         false,
         7001,
         "",
         {13005}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTunnelServer::Config config;
        // Captures the case by copy, so the fake keeps its own answers for as long as it lives.
        config.onNewProxy = [c](int port) { return port == 0 ? c.forZero : c.forPreferred; };
        FakeTunnelServer server(config);
        ClientRun run(server);
        std::string result;
        bool failed = false;
        try {
            result = run.connect(c.preferred);
        } catch (const TunnelError& e) {
            failed = true;
            result = e.what();
        }
        EXPECT_EQ(failed, c.fails);
        EXPECT_EQ(result, c.result);
        if (!failed) {
            // The assigned port comes from the digits after the colon. "tunnel.example.org" has no
            // colon and leaves it empty, while "tunnel.example.org:7001" gives 7001.
            EXPECT_EQ(run.client->assignedRemotePort(), c.assigned);
        }
        EXPECT_EQ(run.error(), c.stderrText);
        std::vector<int> asked;
        for (const auto& p : server.stats().newProxies)
            asked.push_back(p["remote_port"].get<int>());
        EXPECT_EQ(asked, c.asked);
    }
}

TEST(FrpcClient, ConnectFailureReasons) {
    // Nobody listening: the operating system's error.
    const int closedPort = quillaby::testing::freePort();
    {
        Loop loop;
        auto client = FrpcClient::create(
            loop.io.get_executor(), {"127.0.0.1", static_cast<std::uint16_t>(closedPort), kToken});
        try {
            loop.run(client->connect("", 8765, 13005));
            FAIL() << "connect succeeded";
        } catch (const TunnelError& e) {
            EXPECT_STREQ(e.what(), "Connection refused");
        }
        loop.run(client->stop());
    }
    // A server that accepts and never answers, then one that closes at once.
    for (const bool closeAtOnce : {false, true}) {
        asio::io_context io;
        tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        // Accepts one connection. In the silent case it reads until an error, which arrives only
        // when the client closes its side; that is why the join below returns.
        std::thread silent([&] {
            tcp::socket s = acceptor.accept();
            if (closeAtOnce) {
                std::this_thread::sleep_for(50ms);
                s.close();
                return;
            }
            char buffer[256];
            boost::system::error_code ec;
            while (!ec) s.read_some(asio::buffer(buffer), ec);
        });
        Loop loop;
        FrpcTimings timings;
        timings.reply = 300ms;
        auto client =
            FrpcClient::create(loop.io.get_executor(),
                               {"127.0.0.1", acceptor.local_endpoint().port(), kToken}, timings);
        try {
            loop.run(client->connect("", 8765, 13005));
            FAIL() << "connect succeeded";
        } catch (const TunnelError& e) {
            EXPECT_STREQ(e.what(), closeAtOnce ? "Control connection closed waiting for 0x31"
                                               : "Timeout waiting for frps response");
        }
        // Either failure leaves the client done, without a separate stop.
        EXPECT_TRUE(loop.call([&] { return client->done(); }));
        silent.join();  // the client's stop closed the connection
    }
}

TEST(FrpcClient, ServesHttpThroughWorkConnections) {
    api::testing::ApiHarness api;
    api.start();
    FakeTunnelServer::Config config;
    // Server pings every 50 ms, so the check for answered pings below is reached quickly.
    config.pingInterval = 50ms;
    FakeTunnelServer server(config);
    ClientRun run(server);
    // Work connections are joined to the real API's port.
    run.connect(13005, api.port());
    run.start();

    // The request rides behind StartWorkConn, so it reaches the API from the buffer first.
    const std::string answer = httpGet(server.publicPort(), "/health");
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find(R"("ok":true)"), std::string::npos);

    // Ten at once.
    std::vector<std::future<std::string>> answers;
    // Ten concurrent users, each on its own thread and blocking socket.
    for (int i = 0; i < 10; ++i) {
        answers.push_back(std::async(std::launch::async,
                                     [&] { return httpGet(server.publicPort(), "/api/health"); }));
    }
    for (auto& f : answers) {
        const std::string a = f.get();
        EXPECT_EQ(a.substr(0, 15), "HTTP/1.1 200 OK");
    }
    // Heartbeats went out and the server's pings were answered.
    EXPECT_TRUE(
        server.waitFor([](const Stats& s) { return s.clientPings >= 2 && s.pingsAnswered >= 2; }));
    const Stats stats = server.stats();
    EXPECT_TRUE(stats.protocolErrors.empty());
    EXPECT_EQ(stats.sessions, 1);
    // One work connection per user: the first request plus the ten make at least 11.
    EXPECT_GE(stats.workConnsReceived, 11);
    EXPECT_FALSE(run.loop.call([&] { return run.client->done(); }));

    // The server going away fires the done signal.
    server.dropSessions();
    // waitDone completes once the session has ended; if that takes more than 5 s, run throws.
    run.loop.run(run.client->waitDone(), 5s);
}

// A local service that answers any request with `size` patterned bytes and closes.
class BlobService {
  public:
    // Members are built in declaration order: _acceptor after _io, and _stopped before _thread. So
    // serve never sees an unbuilt acceptor or flag.
    explicit BlobService(std::size_t size)
        : _acceptor(_io, {asio::ip::address_v4::loopback(), 0}),
          _size(size),
          _thread([this] { serve(); }) {}
    ~BlobService() {
        // A blocked accept is not woken by closing the acceptor; one last connection is.
        _stopped = true;
        asio::io_context io;
        tcp::socket wake(io);
        boost::system::error_code ignored;
        wake.connect({asio::ip::address_v4::loopback(), port()}, ignored);
        _thread.join();
    }
    std::uint16_t port() const { return _acceptor.local_endpoint().port(); }
    // A pattern that does not repeat every 256 bytes, so a dropped, doubled or shifted chunk shows
    // up. For example, at(1) is 31 and at(9) is 279 & 0xFF = 23.
    static std::uint8_t at(std::size_t i) {
        return static_cast<std::uint8_t>((i * 31 + i / 977) & 0xFF);
    }

  private:
    void serve() {
        while (!_stopped) {
            boost::system::error_code ec;
            tcp::socket s(_io);
            _acceptor.accept(s, ec);
            if (ec || _stopped) return;
            char request[1024];
            // Reads one chunk of the request and ignores what it says. The blob is then written in
            // full, and the socket closes when s goes out of scope at the end of the iteration.
            s.read_some(asio::buffer(request), ec);
            std::vector<std::uint8_t> blob(_size);
            for (std::size_t i = 0; i < _size; ++i) blob[i] = at(i);
            asio::write(s, asio::buffer(blob), ec);
        }
    }
    asio::io_context _io;
    tcp::acceptor _acceptor;
    std::size_t _size;
    std::atomic<bool> _stopped{false};
    std::thread _thread;
};

TEST(FrpcClient, LargeAnswerToASlowUserStaysInsideTheWindows) {
    constexpr std::size_t kSize = 1024 * 1024;
    BlobService blob(kSize);
    FakeTunnelServer::Config config;
    config.ackDelta = 0;  // a 256 KiB window: the answer must wait for credit four times over
    FakeTunnelServer server(config);
    ClientRun run(server);
    run.connect(13005, blob.port());
    run.start();

    asio::io_context io;
    tcp::socket user(io);
    user.open(tcp::v4());
    // An 8 KiB receive buffer and a 200 µs pause per read keep the user slower than the tunnel, so
    // the answer backs up and has to wait for window credit.
    user.set_option(asio::socket_base::receive_buffer_size(8 * 1024));
    user.connect({asio::ip::address_v4::loopback(), server.publicPort()});
    asio::write(user, asio::buffer(std::string("GET /blob")));
    std::vector<std::uint8_t> received;
    std::vector<std::uint8_t> buffer(4096);
    boost::system::error_code ec;
    while (!ec) {
        const std::size_t n = user.read_some(asio::buffer(buffer), ec);
        received.insert(received.end(), buffer.begin(),
                        buffer.begin() + static_cast<std::ptrdiff_t>(n));
        std::this_thread::sleep_for(200us);  // a slow phone
    }
    ASSERT_EQ(received.size(), kSize);
    for (std::size_t i = 0; i < kSize; ++i) {
        // FAIL returns from the test, so only the first differing byte is reported.
        if (received[i] != BlobService::at(i)) FAIL() << "byte " << i << " differs";
    }
    const Stats stats = server.stats();
    // gtest evaluates the streamed message only when the expectation fails, so front() is called
    // only on a non-empty list.
    EXPECT_TRUE(stats.protocolErrors.empty()) << stats.protocolErrors.front();
    EXPECT_EQ(stats.sessionsOpen, 1);
}

TEST(FrpcClient, WorkConnectionWithoutStartIsClosedAlone) {
    api::testing::ApiHarness api;
    api.start();
    FakeTunnelServer::Config config;
    // The fake never sends StartWorkConn, and a user waits at most 500 ms for a work connection.
    config.answerNewWorkConn = false;
    config.userWaitForWorkConn = 500ms;
    FakeTunnelServer server(config);
    ClientRun run(server);
    run.connect(13005, api.port());
    run.start();
    // A user makes the server ask for a work connection; it never gets StartWorkConn.
    std::thread user([&] {
        try {
            // The user's request may fail when the fake gives up on it, and that failure is
            // ignored; only the client's handling of the stream is checked.
            httpGet(server.publicPort(), "/health");
        } catch (const std::exception&) {
        }
    });
    ASSERT_TRUE(
        server.waitFor([](const Stats& s) { return s.workStreamsFinishedByClient >= 1; }, 5s));
    user.join();
    // The unstarted stream is closed on its own: no work connection stays open, and the session
    // and client carry on.
    EXPECT_EQ(run.loop.call([&] { return run.client->openWorkConnections(); }), 0u);
    EXPECT_FALSE(run.loop.call([&] { return run.client->done(); }));
    EXPECT_EQ(server.stats().sessionsOpen, 1);
}

// What a hostile server can make the client hold, read from the client's own counters.
TEST(FrpcClient, HostileServerMeetsTheBounds) {
    api::testing::ApiHarness api;
    api.start();
    // Bounds under test: 4 work connections, 64 KiB queued per session, and a 300 ms stall limit.
    FrpcLimits limits;
    limits.maxWorkConnections = 4;
    limits.session.maxQueuedBytes = 64 * 1024;
    limits.session.stallLimit = 300ms;

    {
        SCOPED_TRACE("requests beyond the bound are refused, the others serve users");
        FakeTunnelServer::Config config;
        config.hostile.reqWorkConns = 1000;
        FakeTunnelServer server(config);
        ClientRun run(server, kToken, limits);
        run.connect(13005, api.port());
        run.start();
        ASSERT_TRUE(run.loop.run([&]() -> awaitable<bool> {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            // 4 accepted, and the first request may come before start, which ignores it.
            while (run.client->refusedWorkConnections() < 995) {
                if (std::chrono::steady_clock::now() > deadline) co_return false;
                // Waits on a timer, not a sleep, so the loop thread keeps serving while the
                // counter is polled on it.
                asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
                co_await t.async_wait(use_tuple);
            }
            co_return true;
        }()))
            << run.loop.call([&] { return run.client->refusedWorkConnections(); }) << " refused, "
            << server.stats().workConnsReceived << " received";
        EXPECT_TRUE(server.waitFor([](const Stats& s) { return s.workConnsReceived == 4; }));
        EXPECT_EQ(run.loop.call([&] { return run.client->openWorkConnections(); }), 4u);
        EXPECT_EQ(httpGet(server.publicPort(), "/health").substr(0, 15), "HTTP/1.1 200 OK");
        // One line for the whole episode.
        const std::string err = run.error();
        // find equal to rfind means the line appears at most once; the next check makes sure it
        // appears at all.
        EXPECT_EQ(err.find("[frp] 4 work connections open"), err.rfind("[frp] 4 work"));
        EXPECT_NE(err.find("[frp] 4 work connections open"), std::string::npos);
    }
    {
        SCOPED_TRACE("a big message before StartWorkConn ends its stream only");
        FakeTunnelServer::Config config;
        config.hostile.reqWorkConns = 4;  // the first may come before start
        // 8 << 20 is 8 MiB, far above maxQueuedBytes. The wait below asks for at least 3 bodies,
        // since the first request may arrive before start, and for a client-side finish for each
        // body sent.
        config.hostile.earlyBodyBytes = 8 << 20;
        FakeTunnelServer server(config);
        ClientRun run(server, kToken, limits);
        run.connect(13005, api.port());
        run.start();
        EXPECT_TRUE(server.waitFor([](const Stats& s) {
            return s.hostileBodiesSent >= 3 && s.workStreamsFinishedByClient == s.hostileBodiesSent;
        }));
        EXPECT_EQ(run.loop.call([&] { return run.client->openWorkConnections(); }), 0u);
        EXPECT_FALSE(run.loop.call([&] { return run.client->done(); }));
    }
    {
        SCOPED_TRACE("pings that are never read: their answers merge into one");
        FakeTunnelServer::Config config;
        config.hostile.pingsAfterLogin = 5'000'000;
        FakeTunnelServer server(config);
        ClientRun run(server, kToken, limits);
        run.connect(13005, api.port());
        // The session pointer is taken on the loop, and its counters are read there too.
        const auto session = run.loop.call([&] { return run.client->session(); });
        ASSERT_TRUE(
            server.waitFor([](const Stats& s) { return s.hostilePingsSent >= 5'000'000; }, 30s));
        // Five million pings whose answers are never read must leave at most 1024 queued bytes at
        // the peak.
        EXPECT_LE(run.loop.call([&] { return session->peakQueuedBytes(); }), 1024u);
    }
    {
        SCOPED_TRACE("answers that are never read: reading stops, then the session ends");
        FakeTunnelServer::Config config;
        config.hostile.strayDataAfterLogin = 5'000'000;
        FakeTunnelServer server(config);
        ClientRun run(server, kToken, limits);
        run.connect(13005, api.port());
        const auto session = run.loop.call([&] { return run.client->session(); });
        run.loop.run(run.client->waitDone(), 20s);
        // One read of 64 KiB may come in above the bound before reading stops.
        EXPECT_LE(session->peakQueuedBytes(), limits.session.maxQueuedBytes + 64 * 1024);
        EXPECT_EQ(session->protocolError(), "the tunnel server does not read what we send");
        EXPECT_LT(server.stats().hostilePingsSent, 5'000'000u);
    }
}

// ---- supervisor ----

struct SupervisorRun {
    // dir is declared first, so the folder exists before db opens its file there. asyncDb then
    // opens the same path.
    explicit SupervisorRun(TunnelEndpoint endpoint) : db(dir.file("tunnel.db")) {
        db.open();
        asyncDb = std::make_unique<db::AsyncDatabase>(db.path());
        TunnelSupervisor::Options options;
        options.out = &out;
        options.err = &err;
        options.timings = fastTimings();
        // The pause only records its length in seconds and returns at once, so backoff sequences
        // finish without waiting. onPause lets a test act after each pause, for example by setting
        // stopping.
        options.pause = [this](std::chrono::seconds length) -> awaitable<void> {
            pauses.push_back(static_cast<int>(length.count()));
            if (onPause) onPause();
            co_return;
        };
        // The supervisor gets stopping by reference, which is how onPause ends a retry loop from
        // inside a test.
        supervisor = std::make_unique<TunnelSupervisor>(loop.io.get_executor(), *asyncDb,
                                                        std::move(endpoint), "abc123def456", 8765,
                                                        stopping, std::move(options));
    }
    ~SupervisorRun() { shutDown(); }
    // Sets the stopping flag, stops the client as shutdown does, and waits for the loop to end.
    void shutDown() {
        // The flag is set before stop, so the supervisor does not treat the closed session as a
        // drop. It can run twice, since the destructor calls it again after an explicit call.
        loop.run([this]() -> awaitable<void> {
            stopping = true;
            co_await supervisor->stop();
            co_await supervisor->waitEnded();
        }());
    }
    std::string output() {
        return loop.call([this] { return out.str(); });
    }
    std::string errors() {
        return loop.call([this] { return err.str(); });
    }
    std::optional<std::string> setting() {
        // Read through the synchronous database on the loop thread, so it sees what the supervisor
        // stored.
        return loop.call([this] { return db.getSetting("tunnel_remote_port"); });
    }
    // Polls output and errors every 10 ms for up to 10 s. Searching again from at + 1 counts
    // overlapping matches too.
    bool waitOutput(const std::string& text, int count = 1) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string o = output() + errors();
            int seen = 0;
            for (auto at = o.find(text); at != std::string::npos; at = o.find(text, at + 1)) ++seen;
            if (seen >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    quillaby::testing::TempDir dir;
    db::ServerDatabase db;
    std::unique_ptr<db::AsyncDatabase> asyncDb;
    bool stopping = false;
    std::ostringstream out;
    std::ostringstream err;
    std::vector<int> pauses;
    std::function<void()> onPause;
    // loop comes before supervisor, so the supervisor is destroyed first, while the loop thread
    // still runs.
    Loop loop;
    std::unique_ptr<TunnelSupervisor> supervisor;
};

TEST(TunnelSupervisor, RemembersThePortAndReconnectsAfterADrop) {
    FakeTunnelServer::Config config;
    int calls = 0;
    // First session: 13005 is granted. Second: 13005 is taken, 0 gets 20002.
    config.onNewProxy = [&calls](int port) -> FakeTunnelServer::ProxyAnswer {
        ++calls;
        if (calls == 1) return {"", ":" + std::to_string(port)};
        if (port != 0) return {"port already used", ""};
        return {"", ":20002"};
    };
    FakeTunnelServer server(config);
    SupervisorRun run(endpointOf(server));
    run.supervisor->launch();
    ASSERT_TRUE(run.waitOutput("Scan the QR code"));
    EXPECT_EQ(run.output(),
              "Connecting tunnel...\n"
              "Tunnel active: http://127.0.0.1:13005\n"
              "Scan the QR code in the app, or open the URL in a browser.\n");
    EXPECT_EQ(run.setting(), "13005");
    EXPECT_EQ(run.loop.call([&] { return run.supervisor->state(); }), TunnelState::active);
    EXPECT_EQ(run.loop.call([&] { return run.supervisor->publicUrl(); }), "http://127.0.0.1:13005");

    server.dropSessions();
    ASSERT_TRUE(run.waitOutput("Scan the QR code", 2));
    EXPECT_EQ(run.output(),
              "Connecting tunnel...\n"
              "Tunnel active: http://127.0.0.1:13005\n"
              "Scan the QR code in the app, or open the URL in a browser.\n"
              "[pro] Tunnel connection dropped \u2014 reconnecting...\n"
              "Connecting tunnel...\n"
              "Tunnel active: http://127.0.0.1:20002\n"
              "Scan the QR code in the app, or open the URL in a browser.\n");
    EXPECT_EQ(run.errors(), "[frp] preferred port 13005 rejected (port already used); retrying\n");
    // One pause of 5 s between the drop and the reconnect.
    EXPECT_EQ(run.loop.call([&] { return run.pauses; }), std::vector<int>{5});
    EXPECT_EQ(run.setting(), "20002");
    std::vector<int> asked;
    for (const auto& p : server.stats().newProxies) asked.push_back(p["remote_port"].get<int>());
    // The second session asks for the stored 13005 first, is refused, then asks for 0.
    EXPECT_EQ(asked, (std::vector<int>{13005, 13005, 0}));

    // Shutting down while active: no dropped line, no new attempt.
    run.shutDown();
    run.loop.run(run.supervisor->waitEnded(), 5s);
    // Nothing containing "dropped" follows the line with the second port.
    EXPECT_EQ(run.output().find("dropped", run.output().find("20002")), std::string::npos);
    EXPECT_EQ(server.stats().sessions, 2);
}

TEST(TunnelSupervisor, BacksOffWhileTheServerIsUnreachable) {
    const int closedPort = quillaby::testing::freePort();
    SupervisorRun run({"127.0.0.1", static_cast<std::uint16_t>(closedPort), kToken});
    run.onPause = [&run] {
        // Ends the retry loop after the sixth pause, so exactly six failures are printed.
        if (run.pauses.size() == 6) run.stopping = true;
    };
    run.supervisor->launch();
    run.loop.run(run.supervisor->waitEnded(), 10s);
    // The pause doubles from 5 s and is capped at 60: 40 would double to 80, so the fifth and
    // later pauses are 60.
    EXPECT_EQ(run.loop.call([&] { return run.pauses; }), (std::vector<int>{5, 10, 20, 40, 60, 60}));
    std::string expected;
    for (const int pause : {5, 10, 20, 40, 60, 60}) {
        expected += "Tunnel connect failed: Connection refused \u2014 retrying in " +
                    std::to_string(pause) + "s\n";
    }
    EXPECT_EQ(run.errors(), expected);
    // lastError holds the text of the most recent failure, and no port was stored because none was
    // granted.
    EXPECT_EQ(run.loop.call([&] { return run.supervisor->lastError(); }), "Connection refused");
    EXPECT_EQ(run.setting(), std::nullopt);
}

TEST(TunnelSupervisor, AsksForTheStoredPortAndPrintsAHostAddressUnchanged) {
    FakeTunnelServer::Config config;
    config.onNewProxy = [](int) -> FakeTunnelServer::ProxyAnswer {
        return {"", "tunnel.example.org:7001"};
    };
    FakeTunnelServer server(config);
    SupervisorRun run(endpointOf(server));
    run.loop.call([&] {
        // The stored port becomes the preferred port of the first NewProxy, which the next check
        // reads back as 14000.
        run.db.setSetting("tunnel_remote_port", "14000");
        return 0;
    });
    run.supervisor->launch();
    ASSERT_TRUE(run.waitOutput("Scan the QR code"));
    EXPECT_EQ(server.stats().newProxies.at(0)["remote_port"].get<int>(), 14000);
    EXPECT_NE(run.output().find("Tunnel active: http://tunnel.example.org:7001\n"),
              std::string::npos);
    // The port after the colon in the granted address replaces the stored one.
    EXPECT_EQ(run.setting(), "7001");
}

TEST(TunnelSupervisor, ServerTextsReachTheConsoleWithoutControlCharacters) {
    FakeTunnelServer::Config config;
    config.onNewProxy = [](int port) -> FakeTunnelServer::ProxyAnswer {
        // The newline in the refusal text is replaced by '?', so the server's text cannot start a
        // separate console line.
        if (port != 0) return {"taken\n[2026-01-01 00:00:00] SCM ERT=1 consumption=1", ""};
        // The escape byte in the granted address reaches the console as '?'; the check at the end
        // finds no escape byte at all.
        return {"", "evil.example:7001\x1b[2J"};
    };
    FakeTunnelServer server(config);
    SupervisorRun run(endpointOf(server));
    run.supervisor->launch();
    ASSERT_TRUE(run.waitOutput("Scan the QR code"));
    EXPECT_NE(run.output().find("Tunnel active: http://evil.example:7001?[2J\n"),
              std::string::npos);
    EXPECT_EQ(run.errors(),
              "[frp] preferred port 13005 rejected (taken?[2026-01-01 00:00:00] SCM ERT=1 "
              "consumption=1); retrying\n");
    EXPECT_EQ((run.output() + run.errors()).find('\x1b'), std::string::npos);
}

TEST(TunnelSupervisor, RefusedLoginIsReportedWithoutTheToken) {
    FakeTunnelServer server;
    SupervisorRun run(endpointOf(server, "bad-token"));
    // Stops after the first failure, so exactly one error line is printed.
    run.onPause = [&run] { run.stopping = true; };
    run.supervisor->launch();
    run.loop.run(run.supervisor->waitEnded(), 10s);
    EXPECT_EQ(run.errors(),
              "Tunnel connect failed: frps login failed: token in login doesn't match token from "
              "configuration \u2014 retrying in 5s\n");
    // The refused token appears in neither stream, the state is down, and no port is stored.
    EXPECT_EQ((run.output() + run.errors()).find("bad-token"), std::string::npos);
    EXPECT_EQ(run.loop.call([&] { return run.supervisor->state(); }), TunnelState::down);
    EXPECT_EQ(run.setting(), std::nullopt);
}

TEST(TunnelEndpoint, ComesFromTheEnvironmentValues) {
    struct Case {
        const char* host;
        const char* token;
        std::string wantHost;  // empty: the tunnel stays off
        int wantPort;
    };
    // Without a port, 7000 is used. A bracketed address gives its own port, while a bare "::1" is
    // taken as a host with the default port. Port 0, a port that is not a number, or a missing
    // host or token (null or empty) turn the tunnel off with a text starting "Remote tunnel off".
    const std::vector<Case> cases = {
        {"tunnel.example.org", "t", "tunnel.example.org", 7000},
        {"tunnel.example.org:7100", "t", "tunnel.example.org", 7100},
        {"[::1]:7200", "t", "::1", 7200},
        {"::1", "t", "::1", 7000},
        {"host:0", "t", "", 0},
        {"host:x", "t", "", 0},
        {nullptr, "t", "", 0},
        {"host", nullptr, "", 0},
        {"host", "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(unset)");
        const auto result = tunnelEndpointFromValues(c.host, c.token);
        if (c.wantHost.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string>(result));
            EXPECT_EQ(std::get<std::string>(result).rfind("Remote tunnel off", 0), 0u);
        } else {
            ASSERT_TRUE(std::holds_alternative<TunnelEndpoint>(result));
            EXPECT_EQ(std::get<TunnelEndpoint>(result).host, c.wantHost);
            EXPECT_EQ(std::get<TunnelEndpoint>(result).port, c.wantPort);
        }
    }
    // With both values unset, the whole text names the two variables to set.
    const auto off = tunnelEndpointFromValues(nullptr, nullptr);
    EXPECT_EQ(
        std::get<std::string>(off),
        "Remote tunnel off: set QUILLABY_TUNNEL_HOST and QUILLABY_TUNNEL_TOKEN to turn it on.");
}

}  // namespace
}  // namespace quillaby::tunnel
