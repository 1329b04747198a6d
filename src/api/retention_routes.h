#pragma once
// How long readings are kept: {"neighbours_days": N | null, "household_days": N | null}, null
// for for ever (db/retention.h). Anyone may read it (/api/status shows it too); the owner
// changes it.
// Thread safety: the event loop's; the work runs as jobs on the database's connections.
#include "api/answer.h"
#include "api/owner.h"
#include "api/url.h"

namespace quillaby::db {
class AsyncDatabase;
struct Retention;
}  // namespace quillaby::db

namespace quillaby::api {

std::string retentionJson(const db::Retention& retention);

class RetentionRoutes {
  public:
    RetentionRoutes(db::AsyncDatabase& database, const OwnerHooks& hooks);

    awaitable<Answer> get(const Request& request, const Target& target);
    // Takes either key or both, whole days from 1 to 36500 or null; stores them, tells the
    // hook (a deletion pass runs now) and answers the settings as stored.
    awaitable<Answer> put(const Request& request, const Target& target);

  private:
    db::AsyncDatabase& _db;
    const OwnerHooks& _hooks;
};

}  // namespace quillaby::api
