// The real server with the tunnel variables set, against the fake tunnel server.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_tunnel_server.h"
#include "server_fixture.h"

namespace quillaby::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Stream = Process::Stream;

constexpr const char* kToken = "e2e-token-4711";

TEST(Tunnel, ServesTheApiSurvivesARestartAndShutsDownCleanly) {
    FakeTunnelServer::Config config;
    config.token = kToken;
    FakeTunnelServer tunnel(config);
    ServerRun run;
    run.start({}, {{"QUILLABY_TUNNEL_HOST", "127.0.0.1:" + std::to_string(tunnel.port())},
                   {"QUILLABY_TUNNEL_TOKEN", kToken}});
    auto& p = *run.process;

    const auto banner = p.readUntil(Stream::Out, "Initializing RTL-SDR dongle...");
    const std::string hostId = banner[2].substr(9);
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

}  // namespace
}  // namespace quillaby::testing
