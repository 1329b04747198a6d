// The real server with the tunnel variables set, against the fake tunnel server.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/server_database.h"
#include "db/sqlite.h"
#include "fake_tunnel_server.h"
#include "server_fixture.h"

namespace quillaby::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Stream = Process::Stream;

constexpr const char* kToken = "e2e-token-4711";

// Unbounded queues grew by gigabytes. The address sanitizer keeps up to 256 MB of freed
// memory in quarantine, so its build allows for that.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kGrowthBoundKb = 600 * 1024;
#else
constexpr long kGrowthBoundKb = 64 * 1024;
#endif

long memoryKb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

TEST(Tunnel, ServesTheApiSurvivesARestartAndShutsDownCleanly) {
    FakeTunnelServer::Config config;
    config.token = kToken;
    FakeTunnelServer tunnel(config);
    ServerRun run;
    run.start({}, tunnelSettings(tunnel.port(), kToken));
    auto& p = *run.process;

    const auto banner = p.readUntil(Stream::Out, "Initializing RTL-SDR dongle...");
    const auto hostLine = std::find_if(banner.begin(), banner.end(), [](const std::string& line) {
        return line.starts_with("Host ID: ");
    });
    ASSERT_NE(hostLine, banner.end());
    const std::string hostId = hostLine->substr(9);
    p.readUntil(Stream::Out, "Connecting tunnel...", 20s);
    // Start-up's own empty line may come between.
    EXPECT_EQ(p.readUntil(Stream::Out, "Tunnel active: ", 10s, true).back(),
              "Tunnel active: http://127.0.0.1:13005");
    EXPECT_EQ(p.readLine(Stream::Out),
              "Scan the QR code in the app, or open the URL in a browser.");
    ASSERT_EQ(tunnel.stats().newProxies.size(), 1u);
    EXPECT_EQ(tunnel.stats().newProxies[0]["proxy_name"], "quillaby-rtl-" + hostId);

    const auto health = httpRequest(tunnel.publicPort(), "GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_THAT(health.body, HasSubstr("\"host_id\":\"" + hostId + "\""));

    // The tunnel server restarts: after the 5 s pause the same port is asked for again.
    tunnel.dropSessions();
    EXPECT_EQ(p.readLine(Stream::Out), "[pro] Tunnel connection dropped \u2014 reconnecting...");
    EXPECT_EQ(p.readLine(Stream::Out, 15s), "Connecting tunnel...");
    EXPECT_EQ(p.readLine(Stream::Out), "Tunnel active: http://127.0.0.1:13005");
    EXPECT_EQ(p.readLine(Stream::Out),
              "Scan the QR code in the app, or open the URL in a browser.");
    EXPECT_EQ(httpRequest(tunnel.publicPort(), "GET", "/api/health").status, 200);

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
    const std::string out = p.drain(Stream::Out);
    const std::string err = p.drain(Stream::Err);
    EXPECT_THAT(out, HasSubstr("Shutting down..."));
    EXPECT_THAT(out, Not(HasSubstr("dropped")));
    EXPECT_THAT(out, Not(HasSubstr("\u2580")));  // no QR code in a log
    EXPECT_THAT(out + err, Not(HasSubstr(kToken)));
    EXPECT_EQ(tunnel.stats().sessions, 2);
    EXPECT_TRUE(tunnel.waitFor([](const auto& s) { return s.sessionsOpen == 0; }));
    EXPECT_TRUE(tunnel.stats().protocolErrors.empty());
}

// A long list goes out in chunks, piece by piece; through the tunnel it arrives whole, the
// same text as on the API's own port.
TEST(Tunnel, ALongListArrivesWholeThroughTheTunnel) {
    FakeTunnelServer::Config config;
    config.token = kToken;
    FakeTunnelServer tunnel(config);
    ServerRun run;
    {
        db::ServerDatabase database((run.dir.path() / "test.db").string());
        database.open();
        db::Transaction transaction(database.connection(), db::Transaction::Behavior::immediate);
        for (int i = 0; i < 10'000; ++i) database.insertReading(4242, 7, "SCM", 1'000'000 + i);
        transaction.commit();
    }
    run.start({}, tunnelSettings(tunnel.port(), kToken));
    run.process->readUntil(Stream::Out, "Tunnel active: ", 20s, true);
    const std::string target = "/api/meters/4242/readings?limit=10000";
    const auto direct = httpRequest(run.port, "GET", target, 30s);
    const auto tunnelled = httpRequest(tunnel.publicPort(), "GET", target, 30s);
    EXPECT_EQ(direct.headers.at("transfer-encoding"), "chunked");
    ASSERT_EQ(tunnelled.status, 200);
    EXPECT_EQ(std::count(direct.body.begin(), direct.body.end(), '{'), 10'000);
    EXPECT_TRUE(direct.body.ends_with("}]"));
    EXPECT_TRUE(tunnelled.body == direct.body) << tunnelled.body.size() << " bytes";
    run.process->signal(SIGTERM);
    EXPECT_EQ(run.process->wait(10s), 0);
}

// A tunnel server that means harm, before and after login: what it sends cannot make the
// server hold memory (today's peak stays within a generous bound over the level before the
// session, where unbounded queues grew by gigabytes), and the API keeps answering.
TEST(Tunnel, HostileServerCannotGrowTheServersMemory) {
    using Hostile = FakeTunnelServer::Config::Hostile;
    struct Case {
        const char* name;
        Hostile hostile;
        std::function<bool(const FakeTunnelServer::Stats&)> floodDone;
    };
    constexpr std::uint64_t kPings = 20'000'000;  // 240 MB of pings, never reading the answers
    const Case cases[] = {
        {"ping flood before login",
         {.pingsBeforeLogin = kPings},
         [](const auto& s) { return s.hostilePingsSent >= kPings; }},
        {"ping flood after login",
         {.pingsAfterLogin = kPings},
         [](const auto& s) { return s.hostilePingsSent >= kPings; }},
        {"100,000 requests for work connections",
         {.reqWorkConns = 100'000},
         [](const auto& s) { return s.workConnsReceived >= 64; }},
        {"8 MiB bodies before StartWorkConn",
         {.reqWorkConns = 100, .earlyBodyBytes = 8 << 20},
         [](const auto& s) { return s.workStreamsFinishedByClient >= 64; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTunnelServer::Config config;
        config.token = kToken;
        config.hostile = c.hostile;
        FakeTunnelServer tunnel(config);
        ServerRun run;
        run.start({}, tunnelSettings(tunnel.port(), kToken));
        auto& p = *run.process;
        p.readUntil(Stream::Out, "Connecting tunnel...", 20s);
        const long before = memoryKb(p.pid(), "VmRSS");

        ASSERT_TRUE(tunnel.waitFor(c.floodDone, 60s));
        EXPECT_EQ(httpRequest(run.port, "GET", "/health").status, 200);
        const long peak = memoryKb(p.pid(), "VmHWM");
        std::cout << c.name << ": peak " << peak - before << " kB above the level before\n";
        EXPECT_LT(peak - before, kGrowthBoundKb) << "peak " << peak << " kB, before " << before;
        if (c.hostile.reqWorkConns >= 100'000) {
            p.readUntil(Stream::Err, "[frp] 64 work connections open", 10s, true);
        }
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(10s), 0);
    }
}

}  // namespace
}  // namespace quillaby::testing
