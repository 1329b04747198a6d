#pragma once
// Keeps the remote tunnel up for the life of the process: connect, show the public address,
// wait for the connection to end, reconnect after a pause that grows after failures. The
// granted public port is remembered in the settings, so the address stays the same.
// Thread safety: none; everything runs on one executor.
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/steady_timer.hpp>

#include "tunnel/frpc_client.h"
#include "util/asio.h"
#include "util/environment.h"
#include "util/event.h"

namespace quillaby::db {
class AsyncDatabase;
}

namespace quillaby::tunnel {

inline constexpr int kDefaultRemotePort = 13005;

// The tunnel server from QUILLABY_TUNNEL_HOST ("host" or "host:port", port 7000 by default)
// and QUILLABY_TUNNEL_TOKEN. Returns the one-line reason when the tunnel stays off.
std::variant<TunnelEndpoint, std::string> tunnelEndpointFromValues(const char* host,
                                                                   const char* token);
std::variant<TunnelEndpoint, std::string> tunnelEndpointFromEnvironment(
    const util::Environment& env);
// The bounds on what the tunnel server may make us hold, with the number of work connections
// from QUILLABY_TUNNEL_MAX_CONNECTIONS (1 to 1000). Returns the one-line reason when the value
// is not valid; the tunnel then stays off.
std::variant<FrpcLimits, std::string> tunnelLimitsFromEnvironment(const util::Environment& env);

enum class TunnelState { connecting, active, down };

class TunnelSupervisor {
  public:
    // Waits between attempts; tests replace it so that they need not wait.
    using Pause = std::function<awaitable<void>(std::chrono::seconds)>;

    struct Options {
        std::ostream* out = &std::cout;
        std::ostream* err = &std::cerr;
        bool showQrCode = false;  // only when the output is a terminal
        // The text of that QR code for a public URL (the viewer URL, which may hold a
        // secret key: hence on a terminal only); empty: the public URL itself.
        std::function<std::string(const std::string&)> qrText;
        Pause pause;  // empty: a real timer that stop() cuts short
        FrpcTimings timings;
        FrpcLimits limits;
    };

    // `stopping` is the server's flag; the loop ends once it sees it set.
    TunnelSupervisor(asio::any_io_executor executor, db::AsyncDatabase& database,
                     TunnelEndpoint endpoint, std::string hostId, int localPort,
                     const bool& stopping, Options options);
    ~TunnelSupervisor();
    TunnelSupervisor(const TunnelSupervisor&) = delete;
    TunnelSupervisor& operator=(const TunnelSupervisor&) = delete;

    // Runs the loop on the executor without waiting for it.
    void launch();
    awaitable<void> run();
    // After the server set its stopping flag: stops the present client and cuts a pause short.
    awaitable<void> stop();
    // Completes when the loop has ended.
    awaitable<void> waitEnded() { co_await _ended.wait(); }

    // For the status page.
    TunnelState state() const { return _state; }
    const std::optional<std::string>& publicUrl() const { return _publicUrl; }
    const std::optional<std::string>& lastError() const { return _lastError; }

  private:
    awaitable<int> _preferredPort();
    awaitable<void> _pause(std::chrono::seconds length);

    asio::any_io_executor _executor;
    db::AsyncDatabase& _database;
    TunnelEndpoint _endpoint;
    std::string _hostId;
    int _localPort;
    const bool& _stopping;
    Options _options;
    std::shared_ptr<FrpcClient> _client;
    asio::steady_timer _pauseTimer;
    TunnelState _state = TunnelState::down;
    std::optional<std::string> _publicUrl;
    std::optional<std::string> _lastError;
    util::Event _ended;
};

}  // namespace quillaby::tunnel
