#include "fake_web_server.h"

#include <openssl/ssl.h>

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace quillaby::testing::weather {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Makes each awaited operation hand back its error code as a tuple element instead of throwing, so
// the coroutines below test ec and return quietly on failure.
constexpr auto token = asio::as_tuple(asio::use_awaitable);

// Percent-decodes one query component: %XX becomes the byte with that hex value and + becomes a
// space, so "a%2Fb+c" gives "a/b c". A % is decoded only when two characters follow it; otherwise
// it is copied as is.
std::string decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            // Skips the two hex digits just consumed; the loop's ++i moves past the second.
            i += 2;
        } else if (text[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

// Linear scan in the order sent, so for a repeated key the first occurrence wins; a missing key
// and a key sent without = both give an empty string.
std::string FakeRequest::param(const std::string& key) const {
    for (const auto& [k, v] : query) {
        if (k == key) return v;
    }
    return {};
}

// Owns the context, acceptor, TLS context and recorded requests; handler and seen_ are touched by
// both the io thread and the test's thread, so they are guarded by mutex.
struct FakeWebServer::Impl {
    Impl(Handler h, std::optional<TlsIdentity> identity)
        : handler(std::move(h)), tls(ssl::context::tls_server), acceptor(io) {
        // TLS is configured only when an identity is passed; useTls then decides in serve whether
        // each connection is wrapped.
        if (identity) {
            useTls = true;
            tls.use_certificate_chain(asio::buffer(identity->certificatePem));
            tls.use_private_key(asio::buffer(identity->privateKeyPem), ssl::context::pem);
        }
        // Port 0 lets the system pick a free port, read back after bind so baseUrl can report it.
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        // The accept loop is queued before the thread starts, so io.run has work and does not
        // return at once.
        asio::co_spawn(io, accept(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    ~Impl() {
        io.stop();
        thread.join();
    }

    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(token);
            if (ec) co_return;
            // Each connection runs in its own coroutine, so a hanging handler answer does not hold
            // up later connections.
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        if (!useTls) {
            // Plain HTTP carries no SNI, so the recorded server name is empty.
            co_await exchange(socket, "");
            co_return;
        }
        ssl::stream<tcp::socket> stream(std::move(socket), tls);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, token);
        if (ec) co_return;  // the client refused our certificate
        // The host name the client sent in the handshake, or null when it sent none; recorded so
        // tests can check which name the client asked for.
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        co_await exchange(stream, name != nullptr ? name : "");
    }

    template <typename Stream>
    asio::awaitable<void> exchange(Stream& stream, std::string serverName) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [ec, n] = co_await http::async_read(stream, buffer, request, token);
        (void)n;
        // A read error records nothing and drops the connection.
        if (ec) co_return;

        FakeRequest seen;
        seen.method = std::string(request.method_string());
        seen.target = std::string(request.target());
        seen.body = request.body();
        seen.serverName = std::move(serverName);
        // Splits the target at the first ?; for "/points/1,2?a=x%20y&b" path is "/points/1,2" and
        // query is [("a","x y"),("b","")]. With no ? the path is the whole target.
        const std::size_t q = seen.target.find('?');
        seen.path = seen.target.substr(0, q);
        if (q != std::string::npos) {
            std::string_view rest = std::string_view(seen.target).substr(q + 1);
            while (!rest.empty()) {
                const std::size_t amp = rest.find('&');
                const std::string_view pair = rest.substr(0, amp);
                const std::size_t eq = pair.find('=');
                seen.query.emplace_back(
                    decode(pair.substr(0, eq)),
                    eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
                if (amp == std::string_view::npos) break;
                rest.remove_prefix(amp + 1);
            }
        }
        for (const auto& field : request) {
            std::string name(field.name_string());
            // Lower-cased names let tests look headers up regardless of the client's casing; a
            // repeated header keeps its last value.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            seen.headers[name] = std::string(field.value());
        }

        // The handler is copied under the lock and called outside it, so a slow handler does not
        // block requests() and a concurrent setHandler cannot replace it mid-call.
        Handler current;
        {
            std::lock_guard lock(mutex);
            seen_.push_back(seen);
            current = handler;
        }
        const FakeResponse answer = current(seen);
        // A hanging answer writes nothing and waits on an hour-long timer, holding the connection
        // open until the client gives up or the server stops.
        if (answer.hang) {
            asio::steady_timer wait(io, std::chrono::hours(1));
            co_await wait.async_wait(token);
            co_return;
        }
        // 11 is HTTP/1.1.
        http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
        for (const auto& [name, value] : answer.headers) response.set(name, value);
        // One request per connection, so the client is told to close it after the answer.
        response.set(http::field::connection, "close");
        response.body() = answer.body;
        // Sets Content-Length from the body.
        response.prepare_payload();
        co_await http::async_write(stream, response, token);
        // Only the TLS stream has a shutdown handshake; the plain socket is closed when serve
        // returns and it is destroyed.
        if constexpr (!std::is_same_v<Stream, tcp::socket>) {
            co_await stream.async_shutdown(token);
        }
    }

    Handler handler;
    asio::io_context io;
    ssl::context tls;
    bool useTls = false;
    tcp::acceptor acceptor;
    int port = 0;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<FakeRequest> seen_;
};

FakeWebServer::FakeWebServer(Handler handler, std::optional<TlsIdentity> tls)
    : _impl(std::make_unique<Impl>(std::move(handler), std::move(tls))) {}

// Defaulted here, where Impl is complete, since unique_ptr<Impl> needs the full type to delete it.
FakeWebServer::~FakeWebServer() = default;

int FakeWebServer::port() const {
    return _impl->port;
}

std::string FakeWebServer::baseUrl() const {
    return std::string(_impl->useTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void FakeWebServer::setHandler(Handler handler) {
    std::lock_guard lock(_impl->mutex);
    _impl->handler = std::move(handler);
}

// Returns a copy, so the caller can inspect it while the io thread keeps appending.
std::vector<FakeRequest> FakeWebServer::requests() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->seen_;
}

void FakeWebServer::clearRequests() {
    std::lock_guard lock(_impl->mutex);
    _impl->seen_.clear();
}

}  // namespace quillaby::testing::weather
