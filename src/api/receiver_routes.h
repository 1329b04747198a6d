#pragma once
// The owner's list of receivers (this server and those whose readings reach it through the
// broker) and the names the owner gives them:
//   GET   /api/receivers             every receiver with the household's meters it hears
//   PATCH /api/receivers/{host_id}   {"name": "..."} (0 to 64 characters; empty: no name)
// Who may call them is checked before they are reached: the owner, signed in, and for the
// rename the owner's write rule.
// Thread safety: the event loop's.
#include "api/answer.h"
#include "api/url.h"

namespace quillaby::db {
class AsyncDatabase;
}  // namespace quillaby::db

namespace quillaby::api {

class ReceiverRoutes {
  public:
    explicit ReceiverRoutes(db::AsyncDatabase& database) : _db(database) {}

    awaitable<Answer> list(const Request& request, const Target& target);
    awaitable<Answer> rename(const Request& request, const Target& target);

  private:
    db::AsyncDatabase& _db;
};

}  // namespace quillaby::api
