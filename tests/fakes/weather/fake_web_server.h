#pragma once
// A local HTTP or HTTPS server on 127.0.0.1 and a port of its own choosing, on a thread of
// its own, answering every request through a handler and remembering what it was asked.
// Stands in for the public weather and geolocation services in tests.
// Thread safety: all members may be called from any thread.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_pki.h"

namespace quillaby::testing::weather {

struct FakeRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in the order sent
    std::map<std::string, std::string> headers;              // names lower-cased
    std::string serverName;                                  // TLS SNI, empty without
    std::string body;

    // The decoded value of a query key, or empty.
    std::string param(const std::string& key) const;
};

struct FakeResponse {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}};
    // Never answer: hold the connection open until the server stops.
    bool hang = false;
};

using Handler = std::function<FakeResponse(const FakeRequest&)>;

class FakeWebServer {
  public:
    // HTTPS with the identity when one is given, plain HTTP otherwise.
    explicit FakeWebServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
    ~FakeWebServer();
    FakeWebServer(const FakeWebServer&) = delete;
    FakeWebServer& operator=(const FakeWebServer&) = delete;

    int port() const;
    // http://127.0.0.1:PORT or https://127.0.0.1:PORT, without a trailing slash.
    std::string baseUrl() const;
    void setHandler(Handler handler);
    std::vector<FakeRequest> requests() const;
    void clearRequests();

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace quillaby::testing::weather
