#pragma once
// A small HTTP(S) client for the event loop: one GET or POST per connection, one time limit over
// the whole exchange (name lookup, connect, TLS, request, answer), a cap on the answer's size, and
// an HttpError with a readable text for every way it can fail. HTTPS verifies the certificate chain
// against OpenSSL's default trust store (SSL_CERT_FILE and SSL_CERT_DIR apply) and the host name,
// and sends the host name as SNI. Thread safety: none; one event loop uses it.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/verb.hpp>

#include "util/asio.h"

namespace quillaby::net {

struct HttpResponse {
    unsigned status = 0;
    std::string reason;
    std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpError : public std::runtime_error {
  public:
    enum class Kind { url, dns, connect, timeout, tls, protocol, size, stopped };
    HttpError(Kind kind, const std::string& message) : std::runtime_error(message), _kind(kind) {}
    Kind kind() const noexcept { return _kind; }

  private:
    Kind _kind;
};

// The parts of an absolute http:// or https:// URL. Throws HttpError (url) for anything
// else.
struct Url {
    bool tls = false;
    std::string host;    // without brackets for an IPv6 literal
    std::string port;    // the scheme's default when the URL names none
    std::string target;  // path and query, "/" when empty
    static Url parse(std::string_view text);
};

class HttpClient {
  public:
    static constexpr std::size_t kDefaultMaxBody = 1024 * 1024;

    // Loads the trust store once, here, so that no request reads it on the event loop.
    explicit HttpClient(asio::any_io_executor executor, std::size_t maxBody = kDefaultMaxBody);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Any status is an answer; only a failure to get one throws HttpError. Redirects are
    // not followed.
    awaitable<HttpResponse> get(std::string url, HttpHeaders headers,
                                std::chrono::steady_clock::duration limit);
    // The same with a body (give its Content-Type in the headers).
    awaitable<HttpResponse> post(std::string url, HttpHeaders headers, std::string body,
                                 std::chrono::steady_clock::duration limit);

    // Ends every exchange in flight with HttpError (stopped) and refuses new ones. Again:
    // nothing.
    void stop();
    bool stopped() const;

  private:
    awaitable<HttpResponse> _exchange(boost::beast::http::verb verb, std::string url,
                                      HttpHeaders headers, std::string body,
                                      std::chrono::steady_clock::duration limit);
    struct Impl;
    std::shared_ptr<Impl> _impl;
};

}  // namespace quillaby::net
