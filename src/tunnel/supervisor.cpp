/*
 * Reads the tunnel endpoint and limits from environment values, then keeps the tunnel up. run
 * makes a new FrpcClient for each attempt and connects with the stored or default port. It stores
 * the port the server granted, prints the public URL with a QR code, and waits for the client to
 * finish. After each drop or failure it stops the client, trims the heap and waits for the
 * backoff's next pause. It loops until the caller-owned stopping flag is true, and stop cancels
 * that pause and stops the current client.
 */
#include "tunnel/supervisor.h"

#include <malloc.h>

#include <charconv>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "db/async/async_database.h"
#include "db/settings.h"
#include "tunnel/qr.h"
#include "util/backoff.h"
#include "util/remote_text.h"

namespace quillaby::tunnel {
namespace {

std::optional<int> decimal(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must parse: "", "80a" and " 80" give nullopt; a leading minus still parses,
    // so callers check the range.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::variant<TunnelEndpoint, std::string> tunnelEndpointFromValues(const char* host,
                                                                   const char* token) {
    static const std::string kHow =
        "Remote tunnel off: set QUILLABY_TUNNEL_HOST and QUILLABY_TUNNEL_TOKEN to turn it on.";
    // A missing or empty host or token turns the tunnel off with the instructions rather than an
    // error.
    if (!host || !*host || !token || !*token) return kHow;
    TunnelEndpoint endpoint;
    endpoint.token = token;
    std::string_view text(host);
    // "[v6]:port", "host:port" or a bare host; a bare IPv6 address keeps its colons.
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return "Remote tunnel off: QUILLABY_TUNNEL_HOST is not a host.";
        // "[::1]:7000" gives host "::1" and leaves "7000"; "[::1]" keeps the default port 7000;
        // "[]" leaves an empty host, which is rejected below.
        endpoint.host = std::string(text.substr(1, close - 1));
        text.remove_prefix(close + 1);
        if (!text.empty() && text.front() != ':') {
            return "Remote tunnel off: QUILLABY_TUNNEL_HOST is not a host.";
        }
        if (!text.empty()) text.remove_prefix(1);
    } else if (const auto colon = text.find(':');
               colon != std::string_view::npos && text.rfind(':') == colon) {
        endpoint.host = std::string(text.substr(0, colon));
        text.remove_prefix(colon + 1);
    } else {
        endpoint.host = std::string(text);
        text = {};
    }
    if (!text.empty()) {
        const auto port = decimal(text);
        if (!port || *port < 1 || *port > 65535) {
            return "Remote tunnel off: the port in QUILLABY_TUNNEL_HOST is not a port number.";
        }
        endpoint.port = static_cast<std::uint16_t>(*port);
    }
    // Catches the empty host of "[]" or ":7000".
    if (endpoint.host.empty()) return "Remote tunnel off: QUILLABY_TUNNEL_HOST is not a host.";
    return endpoint;
}

std::variant<TunnelEndpoint, std::string> tunnelEndpointFromEnvironment(
    const util::Environment& env) {
    const auto host = env("QUILLABY_TUNNEL_HOST");
    const auto token = env("QUILLABY_TUNNEL_TOKEN");
    return tunnelEndpointFromValues(host ? host->c_str() : nullptr,
                                    token ? token->c_str() : nullptr);
}

std::variant<FrpcLimits, std::string> tunnelLimitsFromEnvironment(const util::Environment& env) {
    FrpcLimits limits;
    // When the variable is absent, the default of 64 work connections stays.
    if (const auto text = env("QUILLABY_TUNNEL_MAX_CONNECTIONS")) {
        const auto value = decimal(*text);
        if (!value || *value < 1 || *value > 1000) {
            return "Remote tunnel off: QUILLABY_TUNNEL_MAX_CONNECTIONS is not a number from 1 to "
                   "1000.";
        }
        limits.maxWorkConnections = static_cast<std::size_t>(*value);
    }
    return limits;
}

TunnelSupervisor::TunnelSupervisor(asio::any_io_executor executor, db::AsyncDatabase& database,
                                   TunnelEndpoint endpoint, std::string hostId, int localPort,
                                   const bool& stopping, Options options)
    : _executor(executor),
      _database(database),
      _endpoint(std::move(endpoint)),
      _hostId(std::move(hostId)),
      _localPort(localPort),
      _stopping(stopping),
      _options(std::move(options)),
      _pauseTimer(executor),
      _ended(executor) {}

TunnelSupervisor::~TunnelSupervisor() = default;

void TunnelSupervisor::launch() {
    // The completion handler discards any exception; connect failures are caught inside run.
    asio::co_spawn(_executor, run(), [](std::exception_ptr) {});
}

awaitable<int> TunnelSupervisor::_preferredPort() {
    auto read = [](db::ServerDatabase& d) { return db::Settings(d).tunnelRemotePort(); };
    const auto stored = co_await _database.read(std::move(read));
    co_return stored.value_or(kDefaultRemotePort);
}

awaitable<void> TunnelSupervisor::_pause(std::chrono::seconds length) {
    // A pause given in the options (for tests) replaces the timer.
    if (_options.pause) {
        co_await _options.pause(length);
        co_return;
    }
    _pauseTimer.expires_after(length);
    // use_tuple keeps the cancel from stop from throwing, so run returns to its loop check.
    co_await _pauseTimer.async_wait(use_tuple);
}

awaitable<void> TunnelSupervisor::run() {
    std::ostream& out = *_options.out;
    std::ostream& err = *_options.err;
    util::Backoff<std::chrono::seconds> backoff(std::chrono::seconds{5}, std::chrono::seconds{60});
    while (!_stopping) {
        _state = TunnelState::connecting;
        _client = FrpcClient::create(_executor, _endpoint, _options.timings, err, _options.limits);
        // The local copy keeps this attempt's client for the whole iteration.
        const auto client = _client;
        std::string failure;
        try {
            out << "Connecting tunnel...\n" << std::flush;
            const int preferred = co_await _preferredPort();
            const std::string remoteAddr = co_await client->connect(_hostId, _localPort, preferred);
            // Only a positive granted port is stored, so the next attempt prefers the same public
            // port.
            if (const auto granted = client->assignedRemotePort(); granted && *granted > 0) {
                // Named, not a temporary of the co_await: g++ 12 destroys such a capturing
                // lambda twice.
                auto store = [port = *granted](db::ServerDatabase& d) {
                    db::Settings(d).setTunnelRemotePort(port);
                };
                co_await _database.write(std::move(store));
            }
            client->start();
            // The address is the tunnel server's text: shown, and drawn as a QR code.
            const std::string address = util::printable(
                !remoteAddr.empty() && remoteAddr.front() == ':' ? _endpoint.host + remoteAddr
                                                                 : remoteAddr);
            _publicUrl = "http://" + address;
            _state = TunnelState::active;
            out << "Tunnel active: " << *_publicUrl << "\n"
                << "Scan the QR code in the app, or open the URL in a browser.\n";
            if (_options.showQrCode)
                out << renderQrCode(_options.qrText ? _options.qrText(*_publicUrl) : *_publicUrl);
            out << std::flush;
            // After a successful connect, the next failure starts again from the shortest pause.
            backoff.reset();
            co_await client->waitDone();
        } catch (const std::exception& e) {
            failure = e.what();
            if (failure.empty()) failure = "unknown error";
        }
        _state = TunnelState::down;
        // Taken before the branches, so a clean drop also advances the backoff.
        const std::chrono::seconds pause = backoff.next();
        // No failure text means waitDone completed: the control stream ended or stop ran.
        if (failure.empty()) {
            if (_stopping) break;
            out << "[pro] Tunnel connection dropped \u2014 reconnecting...\n" << std::flush;
            _lastError = "Tunnel connection dropped";
        } else {
            err << "Tunnel connect failed: " << util::printable(failure) << " \u2014 retrying in "
                << pause.count() << "s\n"
                << std::flush;
            _lastError = failure;
        }
        try {
            // Also runs after a failed connect; errors from stopping are ignored so the loop goes
            // on.
            co_await client->stop();
        } catch (const std::exception&) {
        }
        // What a session held goes back to the system, not only to the allocator.
        ::malloc_trim(0);
        // Checked again because stopping may have been set while this attempt was being torn down.
        if (_stopping) break;
        co_await _pause(pause);
    }
    _state = TunnelState::down;
    // Signals whoever waits on _ended that run has finished.
    _ended.set();
}

awaitable<void> TunnelSupervisor::stop() {
    // Wakes run out of a pause so it can see the stopping flag.
    _pauseTimer.cancel();
    // The copy keeps the client alive while it stops, even if run replaces _client meanwhile.
    if (const auto client = _client) co_await client->stop();
}

}  // namespace quillaby::tunnel
