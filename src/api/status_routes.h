#pragma once
// What the server says about itself: health (with the host id), the readings heard lately
// (from memory), its status figures, alerts and metrics, and the answer to a path that no
// route has.
// Thread safety: the event loop's.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "api/answer.h"
#include "api/owner.h"
#include "api/status_pages.h"
#include "api/url.h"
#include "meter/recent.h"

namespace quillaby::db {
class AsyncDatabase;
}

namespace quillaby::api {

// How many entries of the recent list /api/recent returns.
inline constexpr std::size_t kRecentServed = 50;

class StatusRoutes {
  public:
    StatusRoutes(db::AsyncDatabase& database, const meter::RecentList& recent,
                 const OwnerState& owner, StatusPages pages);

    // Reads the host id once; later calls return at once.
    awaitable<void> loadHostId();

    awaitable<Answer> health(const Request& request, const Target& target);
    awaitable<Answer> recent(const Request& request, const Target& target);
    awaitable<Answer> status(const Request& request, const Target& target);
    awaitable<Answer> alerts(const Request& request, const Target& target);
    awaitable<Answer> metrics(const Request& request, const Target& target);
    // 404 "not found", once the host id is made sure of, as for every read route.
    awaitable<Answer> notFound(const Request& request, const Target& target);

  private:
    db::AsyncDatabase& _db;
    const meter::RecentList& _recent;
    const OwnerState& _owner;
    StatusPages _pages;
    // The host id once a request has ensured it: health answers never wait for the
    // database (they are what monitoring and the app poll to see the server is alive).
    std::optional<std::string> _hostId;
    // The last /api/recent body and what it was made from: the page and the app poll it far
    // more often than readings arrive.
    struct RecentAnswer {
        std::uint64_t changes = 0;
        std::set<std::int64_t> hidden;
        std::string body;
    };
    std::optional<RecentAnswer> _recentAnswer;
};

}  // namespace quillaby::api
