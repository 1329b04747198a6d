#pragma once
// The owner's addresses (the places whose weather the dashboards show) and this server's own
// place by IP geolocation, offered when the owner adds one.
// Thread safety: the event loop's.
#include "api/answer.h"
#include "api/owner.h"
#include "api/url.h"

namespace quillaby::db {
class AsyncDatabase;
}

namespace quillaby::api {

class AddressRoutes {
  public:
    AddressRoutes(db::AsyncDatabase& database, const OwnerHooks& hooks);

    awaitable<Answer> list(const Request& request, const Target& target);
    awaitable<Answer> create(const Request& request, const Target& target);
    awaitable<Answer> get(const Request& request, const Target& target);
    awaitable<Answer> patch(const Request& request, const Target& target);
    awaitable<Answer> remove(const Request& request, const Target& target);
    awaitable<Answer> location(const Request& request, const Target& target);

  private:
    db::AsyncDatabase& _db;
    const OwnerHooks& _hooks;
};

}  // namespace quillaby::api
