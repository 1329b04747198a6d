#pragma once
// The route table: every route of the API in one place with who may call it, and the one
// place where a refused or failed request becomes its error answer. The routes themselves
// live with their subject (status, session, meters, settings, addresses, remote access,
// retention).
// Thread safety: the event loop's; the database work of an answer runs on the database's
// threads and is awaited.
#include <cstdint>
#include <memory>
#include <vector>

#include "api/address_routes.h"
#include "api/answer.h"
#include "api/backup_routes.h"
#include "api/household_routes.h"
#include "api/meter_routes.h"
#include "api/owner.h"
#include "api/receiver_routes.h"
#include "api/remote_access_routes.h"
#include "api/retention_routes.h"
#include "api/route.h"
#include "api/session_routes.h"
#include "api/settings_routes.h"
#include "api/status_pages.h"
#include "api/status_routes.h"
#include "api/tariff_routes.h"
#include "meter/recent.h"

namespace quillaby::db {
class AsyncDatabase;
}

namespace quillaby::api {

class ApiRoutes {
  public:
    // maxReadings: the most readings one request gets (see ServerLimits).
    ApiRoutes(db::AsyncDatabase& database, const meter::RecentList& recent,
              std::int64_t maxReadings, StatusPages status = {}, OwnerContext owner = {});
    ApiRoutes(const ApiRoutes&) = delete;
    ApiRoutes& operator=(const ApiRoutes&) = delete;

    // Answers one request. Never throws: an HttpError becomes its answer; any other failure
    // is reported on standard error and answered 500 with its text.
    awaitable<Answer> answer(Request request);

    // Whether a request may be served at all (remote access in private mode), before
    // anything, the page's files included, answers it. May remove the viewer key's prefix
    // from request.target and add header fields to the answer. Never throws.
    awaitable<Admission> admit(Request& request);

    // Reads what every request needs (the host id, the owner's state) before the first one,
    // so that /health never waits behind the read jobs of other requests (a burst of long
    // lists queues hundreds). Never throws: what it could not read, the first request reads.
    awaitable<void> prepare();
    // Ends what runs on its own between requests (the sign-in limit's sweep), so that the
    // event loop can finish once the server has stopped.
    void close();

  private:
    struct Entry {
        Route route;
        RoutePattern pattern;
    };

    // isPrivate: set when the answer depends on the session (also when it is a refusal).
    awaitable<Answer> _route(const Request& request, const Target& target, bool& isPrivate);

    db::AsyncDatabase& _db;
    std::shared_ptr<OwnerState> _state;
    OwnerHooks _hooks;
    SessionRoutes _session;
    StatusRoutes _status;
    MeterRoutes _meters;
    SettingsRoutes _settings;
    TariffRoutes _tariffs;
    AddressRoutes _addresses;
    RemoteAccessRoutes _remoteAccess;
    RetentionRoutes _retention;
    BackupRoutes _backups;
    HouseholdRoutes _household;
    ReceiverRoutes _receivers;
    std::vector<Entry> _table;
};

}  // namespace quillaby::api
