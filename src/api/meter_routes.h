#pragma once
// The meters: the list, a meter's readings, daily ranges and dashboard for every viewer; the
// owner's list with the hidden meters and how often and how strongly each was heard, Find my
// meter, and the owner's changes to a meter (name, kind, address, hidden).
// Thread safety: the event loop's; the reads run as jobs on the database's read connections.
#include <cstdint>

#include "api/answer.h"
#include "api/owner.h"
#include "api/url.h"

namespace quillaby::db {
class AsyncDatabase;
}

namespace quillaby::api {

class MeterRoutes {
  public:
    // maxReadings: the most readings one request gets (see ServerLimits).
    MeterRoutes(db::AsyncDatabase& database, OwnerState& owner, const OwnerHooks& hooks,
                std::int64_t maxReadings);

    awaitable<Answer> list(const Request& request, const Target& target);
    awaitable<Answer> readings(const Request& request, const Target& target);
    awaitable<Answer> daily(const Request& request, const Target& target);
    awaitable<Answer> dashboard(const Request& request, const Target& target);
    // GET /api/meters?hidden=1: every meter, hidden ones included, with its recent activity.
    awaitable<Answer> ownerList(const Request& request, const Target& target);
    // GET /api/meters/match?display=...: the meters closest to the number on a display.
    awaitable<Answer> match(const Request& request, const Target& target);
    awaitable<Answer> patch(const Request& request, const Target& target);

  private:
    db::AsyncDatabase& _db;
    OwnerState& _owner;
    const OwnerHooks& _hooks;
    std::int64_t _maxReadings;
};

}  // namespace quillaby::api
