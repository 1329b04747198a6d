#pragma once
// The household's tariffs (GET/PUT /api/settings/tariffs) and a meter's bill
// (GET /api/meters/E/bill): the billing cycle so far, where it is heading, the cycle before and
// the same cycle a year ago.
// Thread safety: the event loop's; the reads and writes run as jobs on the database's threads.
#include "api/answer.h"
#include "api/url.h"

namespace quillaby::db {
class AsyncDatabase;
class ServerDatabase;
}  // namespace quillaby::db

namespace quillaby::api {

class TariffRoutes {
  public:
    explicit TariffRoutes(db::AsyncDatabase& database);

    awaitable<Answer> get(const Request& request, const Target& target);
    awaitable<Answer> put(const Request& request, const Target& target);
    awaitable<Answer> bill(const Request& request, const Target& target);

  private:
    db::AsyncDatabase& _db;
};

// The bill of a stored meter (its id) as the bill route answers it.
Json buildBill(db::ServerDatabase& db, std::int64_t meterId, std::int64_t ertId);

}  // namespace quillaby::api
