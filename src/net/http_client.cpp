/*
 * Makes single HTTP or HTTPS GET and POST requests as coroutines. Each call parses its URL and
 * creates an Exchange that holds its resolver, stream and deadline timer. The Exchange is listed
 * in Impl's active list so that stop() can reach it. The call then resolves the host, connects,
 * runs a TLS handshake for https, writes the request and reads the whole answer within header and
 * body limits. The deadline and stop() both end an exchange by closing its socket, and after each
 * step the code checks `ended` so that the error names the timeout or the stop, not the I/O error
 * it caused.
 */
#include "net/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <list>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace quillaby::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Kind = HttpError::Kind;

// Header blocks of the services we call are a few KiB; this leaves room for a chatty proxy.
constexpr std::uint32_t kHeaderLimit = 32 * 1024;

bool isIpLiteral(const std::string& host) {
    error_code ec;
    // The error-code form returns instead of throwing; both IPv4 and IPv6 text count.
    asio::ip::make_address(host, ec);
    return !ec;
}

std::string seconds(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // 5000 ms shows as "5 s" and 1500 ms as "1500 ms"; anything below a millisecond is dropped.
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// One exchange: its socket, its name lookup and its deadline. The deadline and stop() end an
// exchange by closing what it waits on, which every pending step notices at once.
struct Exchange {
    enum class Ended { no, timedOut, stopped };

    Exchange(const asio::any_io_executor& executor, ssl::context& tls)
        : resolver(executor), stream(executor, tls), deadline(executor) {}

    void abort(Ended why) {
        // Only the first reason is kept: a stop that follows a timeout still reports the timeout.
        if (ended == Ended::no) ended = why;
        // The resolver is cancelled as well, because no socket is open yet while a name is being
        // looked up.
        resolver.cancel();
        error_code ignored;
        stream.lowest_layer().close(ignored);
    }

    tcp::resolver resolver;
    ssl::stream<tcp::socket> stream;
    asio::steady_timer deadline;
    Ended ended = Ended::no;
};

}  // namespace

struct HttpClient::Impl {
    Impl(asio::any_io_executor ex, std::size_t max)
        : executor(std::move(ex)), tls(ssl::context::tls_client), maxBody(max) {
        // The peer's certificate is checked against the system's default trust store.
        tls.set_default_verify_paths();
        tls.set_verify_mode(ssl::verify_peer);
    }

    asio::any_io_executor executor;
    ssl::context tls;
    std::size_t maxBody;
    bool stopped = false;
    // Weak pointers, so the list never keeps an exchange alive; each entry is removed by its
    // exchange's Unregister.
    std::list<std::weak_ptr<Exchange>> active;
};

Url Url::parse(std::string_view text) {
    Url url;
    std::string_view rest;
    if (text.starts_with("https://")) {
        url.tls = true;
        rest = text.substr(8);
    } else if (text.starts_with("http://")) {
        rest = text.substr(7);
    } else {
        throw HttpError(Kind::url, "not an http:// or https:// URL: '" + std::string(text) + "'");
    }
    const std::size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (url.target.front() == '?') url.target.insert(0, "/");
    if (authority.find('@') != std::string_view::npos) {
        throw HttpError(Kind::url,
                        "user information in a URL is not supported: '" + std::string(text) + "'");
    }
    std::string_view port;
    // For a bracketed address the brackets are stripped from the host, and a port is taken only
    // from ":" after "]".
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            throw HttpError(Kind::url, "unclosed IPv6 address in '" + std::string(text) + "'");
        }
        url.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (after.starts_with(':')) port = after.substr(1);
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        url.host = std::string(authority.substr(0, colon));
        port = authority.substr(colon + 1);
    } else {
        url.host = std::string(authority);
    }
    if (url.host.empty()) throw HttpError(Kind::url, "no host in URL '" + std::string(text) + "'");
    // With no port given, 443 is used for https and 80 for http.
    url.port = port.empty() ? (url.tls ? "443" : "80") : std::string(port);
    return url;
}

HttpClient::HttpClient(asio::any_io_executor executor, std::size_t maxBody)
    : _impl(std::make_shared<Impl>(std::move(executor), maxBody)) {}

HttpClient::~HttpClient() {
    // Stopping aborts every exchange still running, so none of them outlives the client unnoticed.
    stop();
}

void HttpClient::stop() {
    // Set first, so any later call throws Kind::stopped before it creates an exchange.
    _impl->stopped = true;
    for (auto& weak : _impl->active) {
        if (auto exchange = weak.lock()) exchange->abort(Exchange::Ended::stopped);
    }
}

bool HttpClient::stopped() const {
    return _impl->stopped;
}

namespace {

template <typename Stream>
awaitable<error_code> writeAndRead(Stream& stream, const http::request<http::string_body>& request,
                                   http::response_parser<http::string_body>& parser) {
    auto [writeError, written] = co_await http::async_write(stream, request, use_tuple);
    (void)written;
    if (writeError) co_return writeError;
    beast::flat_buffer buffer;
    auto [readError, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
    (void)read;
    co_return readError;
}

}  // namespace

awaitable<HttpResponse> HttpClient::get(std::string url, HttpHeaders headers,
                                        std::chrono::steady_clock::duration limit) {
    // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
    auto exchange =
        _exchange(http::verb::get, std::move(url), std::move(headers), std::string(), limit);
    // GET passes an empty body, and _exchange leaves it out of the request.
    co_return co_await std::move(exchange);
}

awaitable<HttpResponse> HttpClient::post(std::string url, HttpHeaders headers, std::string body,
                                         std::chrono::steady_clock::duration limit) {
    auto exchange =
        _exchange(http::verb::post, std::move(url), std::move(headers), std::move(body), limit);
    co_return co_await std::move(exchange);
}

awaitable<HttpResponse> HttpClient::_exchange(http::verb verb, std::string urlText,
                                              HttpHeaders headers, std::string body,
                                              std::chrono::steady_clock::duration limit) {
    // A local copy keeps Impl, with its list and TLS context, alive for the coroutine and for
    // Unregister, even if the client goes away.
    const std::shared_ptr<Impl> impl = _impl;
    const Url url = Url::parse(urlText);
    // Scheme, host and port only: the path and query may carry a secret.
    const std::string where = (url.tls ? "https://" : "http://") + url.host + ":" + url.port;
    const std::string method(http::to_string(verb));
    if (impl->stopped)
        throw HttpError(Kind::stopped, method + " " + where + " cancelled: stopping");

    auto exchange = std::make_shared<Exchange>(impl->executor, impl->tls);
    // After push_front, begin() is this entry; list iterators stay valid as other entries come and
    // go, so the destructor erases exactly this one on every exit, including a throw.
    impl->active.push_front(exchange);
    struct Unregister {
        std::shared_ptr<Impl> impl;
        std::list<std::weak_ptr<Exchange>>::iterator entry;
        ~Unregister() { impl->active.erase(entry); }
    } unregister{impl, impl->active.begin()};

    // One deadline covers the whole exchange, from the lookup to the last byte of the body.
    exchange->deadline.expires_after(limit);
    // The handler holds only a weak pointer; a cancelled wait arrives with an error and does
    // nothing.
    exchange->deadline.async_wait([weak = std::weak_ptr(exchange)](const error_code& ec) {
        if (ec) return;
        if (auto e = weak.lock()) e->abort(Exchange::Ended::timedOut);
    });

    // Every failure past this point reads alike whatever step it hit when the deadline or
    // stop() closed the socket under it.
    const auto fail = [&](Kind kind, const std::string& message) {
        switch (exchange->ended) {
            case Exchange::Ended::timedOut:
                return HttpError(Kind::timeout, method + " " + where + " timed out after " +
                                                    seconds(limit) + " without a complete answer");
            case Exchange::Ended::stopped:
                return HttpError(Kind::stopped, method + " " + where + " cancelled: stopping");
            case Exchange::Ended::no:
                break;
        }
        return HttpError(kind, message);
    };

    auto [resolveError, endpoints] =
        co_await exchange->resolver.async_resolve(url.host, url.port, use_tuple);
    // `ended` is checked even without an error, because the step may have finished just as the
    // deadline closed the socket.
    if (resolveError || exchange->ended != Exchange::Ended::no) {
        throw fail(Kind::dns, "cannot resolve host '" + url.host + "': " + resolveError.message());
    }
    auto [connectError, endpoint] =
        co_await asio::async_connect(exchange->stream.lowest_layer(), endpoints, use_tuple);
    (void)endpoint;
    if (connectError || exchange->ended != Exchange::Ended::no) {
        throw fail(Kind::connect, "cannot connect to " + where + ": " + connectError.message());
    }

    if (url.tls) {
        SSL* ssl = exchange->stream.native_handle();
        // SNI carries names only; an address is checked against the certificate's IP entries.
        if (isIpLiteral(url.host)) {
            // With an address the certificate must list that IP; with a name, SNI is sent and
            // verification requires the certificate to match the name.
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, url.host.c_str());
            SSL_set1_host(ssl, url.host.c_str());
        }
        auto [handshakeError] =
            co_await exchange->stream.async_handshake(ssl::stream_base::client, use_tuple);
        if (handshakeError || exchange->ended != Exchange::Ended::no) {
            // The verify result tells a rejected certificate apart from any other handshake
            // failure.
            const long verify = SSL_get_verify_result(ssl);
            std::string detail = verify != X509_V_OK ? std::string("certificate rejected: ") +
                                                           X509_verify_cert_error_string(verify)
                                                     : handshakeError.message();
            throw fail(Kind::tls, "TLS handshake with " + where + " failed: " + detail);
        }
    }

    // 11 stands for HTTP/1.1.
    http::request<http::string_body> request{verb, url.target, 11};
    const bool defaultPort = url.port == (url.tls ? "443" : "80");
    // An IPv6 host is bracketed, and the port is added only when it is not the scheme's default:
    // "[::1]:8443".
    const std::string hostName =
        url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    request.set(http::field::host, defaultPort ? hostName : hostName + ":" + url.port);
    // Caller headers are set after Host and replace any field with the same name, Host included.
    for (const auto& [name, value] : headers) request.set(name, value);
    if (verb != http::verb::get) {
        request.body() = std::move(body);
        // Sets Content-Length from the body; a GET goes out with neither a body nor the header.
        request.prepare_payload();
    }

    http::response_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(impl->maxBody);
    error_code ioError;
    // Plain http writes to the socket beneath the SSL stream, without TLS.
    if (url.tls) {
        ioError = co_await writeAndRead(exchange->stream, request, parser);
    } else {
        ioError = co_await writeAndRead(exchange->stream.next_layer(), request, parser);
    }
    // A server that ends its body by closing often skips TLS's close_notify; the body is
    // complete all the same.
    if (ioError == ssl::error::stream_truncated && parser.is_header_done() && parser.need_eof()) {
        ioError = {};
        parser.put_eof(ioError);
    }
    // Tested before the general failure so that an oversized answer is reported as Kind::size,
    // while a timeout or stop still takes precedence inside fail.
    if (ioError == http::error::body_limit) {
        throw fail(Kind::size, "answer from " + where + " is larger than " +
                                   std::to_string(impl->maxBody) + " bytes");
    }
    if (ioError || exchange->ended != Exchange::Ended::no) {
        throw fail(Kind::protocol, method + " " + where + " failed: " + ioError.message());
    }
    // Stops the timer so that it cannot fire into a finished exchange.
    exchange->deadline.cancel();
    auto& message = parser.get();
    // Any status comes back as it is; a 404 or a 500 is not thrown.
    co_return HttpResponse{message.result_int(), std::string(message.reason()),
                           std::move(message.body())};
}

}  // namespace quillaby::net
