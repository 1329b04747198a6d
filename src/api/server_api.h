#pragma once
// The JSON HTTP API that the mobile app reads: health, meters, recent readings, a meter's
// readings, daily ranges and dashboard, and the unit costs. Read-only.
// Thread safety: none; runs on the main thread's event loop (the database work of an answer
// runs on the database's threads and is awaited).
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "api/owner.h"
#include "api/status_pages.h"
#include "meter/recent.h"
#include "util/asio.h"

namespace quillaby::db {
class AsyncDatabase;
}

namespace quillaby::api {

class ServerApi {
  public:
    // Port 0 lets the system choose (tests); port() then tells which.
    ServerApi(asio::any_io_executor executor, db::AsyncDatabase& database, std::uint16_t port,
              const meter::RecentList& recent, StatusPages status = {}, OwnerContext owner = {});
    ~ServerApi();
    ServerApi(const ServerApi&) = delete;
    ServerApi& operator=(const ServerApi&) = delete;

    // Binds 0.0.0.0:port and starts serving. Throws boost::system::system_error when the
    // bind fails (port in use, no permission).
    awaitable<void> start();
    // Closes the listener and every open connection; a second call does nothing.
    awaitable<void> stop();

    std::uint16_t port() const;
    // The loopback port where the tunnel hands over its connections; requests arriving
    // there count as coming through the tunnel.
    std::uint16_t tunnelPort() const;
    // Connections closed to make room for a newcomer since start (for the status page).
    std::uint64_t evictedConnections() const;
    // Client connections open now.
    std::size_t openConnections() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace quillaby::api
