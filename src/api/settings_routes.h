#pragma once
// The owner's settings that the pages read and change: unit costs and currency, the units of
// each kind, and the NetIDM list.
// Thread safety: the event loop's; the reads run as jobs on the database's read connections.
#include "api/answer.h"
#include "api/owner.h"
#include "api/url.h"

namespace quillaby::db {
class AsyncDatabase;
}

namespace quillaby::api {

class SettingsRoutes {
  public:
    SettingsRoutes(db::AsyncDatabase& database, const OwnerHooks& hooks);

    awaitable<Answer> unitCosts(const Request& request, const Target& target);
    awaitable<Answer> putUnitCosts(const Request& request, const Target& target);
    awaitable<Answer> units(const Request& request, const Target& target);
    awaitable<Answer> netIdm(const Request& request, const Target& target);
    awaitable<Answer> putNetIdm(const Request& request, const Target& target);

  private:
    db::AsyncDatabase& _db;
    const OwnerHooks& _hooks;
};

}  // namespace quillaby::api
