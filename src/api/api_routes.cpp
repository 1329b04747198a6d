/*
 * Dispatches each API request through one ordered table of routes. The constructor builds the
 * table once, together with the routers, which share the owner state and hooks. answer() parses
 * the target and answers an OPTIONS request from the table alone. For any other request it loads
 * the owner state if that has not been done yet, then lets _route find the first row that matches
 * both method and path. That row's access is checked before its handler runs. Every failure comes
 * back through answer(): an HttpError with its own status, anything else as a reported 500.
 */
#include "api/api_routes.h"

#include <exception>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "api/export.h"
#include "db/async/async_database.h"

namespace quillaby::api {
namespace {

// `throw;` rethrows the exception being handled, so this may be called only from inside a catch
// block. It returns the message and fills trace with the exception's type name.
std::string describeCurrentException(std::string& trace) {
    try {
        throw;
    } catch (const std::exception& e) {
        trace = "    exception of type " + boost::core::demangle(typeid(e).name());
        return e.what();
    } catch (...) {
        trace = "    exception of a type that is not std::exception";
        return "unknown error";
    }
}

}  // namespace

// Members are set up in the order the header declares them. _state and _hooks come before the
// routers, which take references to *_state and _hooks. Without a state from the caller, a fresh
// OwnerState is used.
ApiRoutes::ApiRoutes(db::AsyncDatabase& database, const meter::RecentList& recent,
                     std::int64_t maxReadings, StatusPages status, OwnerContext owner)
    : _db(database),
      _state(owner.state ? std::move(owner.state) : std::make_shared<OwnerState>()),
      _hooks(std::move(owner.hooks)),
      _session(database, *_state, _hooks.limiterClock),
      _status(database, recent, *_state, std::move(status)),
      _meters(database, *_state, _hooks, maxReadings),
      _settings(database, _hooks),
      _tariffs(database),
      _addresses(database, _hooks),
      _remoteAccess(database, *_state, _hooks, _session),
      _retention(database, _hooks),
      _backups(database, _hooks.backups),
      _household(database, _hooks),
      _receivers(database) {
    using enum Access;
    // The first row whose method and path match answers. "GET" takes HEAD as well; "*"
    // every method (the read routes have always answered any method alike).
    const Route routes[] = {
        // method   path                          who may call  handler
        {"*", "/", viewer, on(_status, &StatusRoutes::health)},
        {"*", "/health", viewer, on(_status, &StatusRoutes::health)},
        {"*", "/api/health", viewer, on(_status, &StatusRoutes::health)},
        {"*", "/api/status", viewer, on(_status, &StatusRoutes::status)},
        {"*", "/api/clock", viewer, on(_status, &StatusRoutes::clock)},
        {"*", "/api/alerts", viewer, on(_status, &StatusRoutes::alerts)},
        {"*", "/metrics", viewer, on(_status, &StatusRoutes::metrics)},
        {"*", "/api/recent", viewer, on(_status, &StatusRoutes::recent)},

        {"POST", "/api/session", session, on(_session, &SessionRoutes::signIn)},
        {"DELETE", "/api/session", session, on(_session, &SessionRoutes::signOut)},
        {"*", "/api/session", session, on(_session, &SessionRoutes::state)},
        {"POST", "/api/setup", session, on(_session, &SessionRoutes::setUp)},

        {"*", "/api/meters?hidden=1", owner, on(_meters, &MeterRoutes::ownerList)},
        {"GET", "/api/meters/match", owner, on(_meters, &MeterRoutes::match)},
        {"GET", "/api/meters/order", viewer, on(_meters, &MeterRoutes::order)},
        {"*", "/api/meters", viewer, on(_meters, &MeterRoutes::list)},
        {"PATCH", "/api/meters/{}", ownerWrite, on(_meters, &MeterRoutes::patch)},
        // A meter has no answer of its own to read.
        {"*", "/api/meters/{}", viewer, on(_status, &StatusRoutes::notFound)},
        {"*", "/api/meters/{}/readings", viewerMeter, on(_meters, &MeterRoutes::readings)},
        {"*", "/api/meters/{}/daily", viewerMeter, on(_meters, &MeterRoutes::daily)},
        {"*", "/api/meters/{}/dashboard", viewerMeter, on(_meters, &MeterRoutes::dashboard)},
        {"*", "/api/meters/{}/bill", viewerMeter, on(_tariffs, &TariffRoutes::bill)},
        {"*", "/api/meters/{}/export.csv", viewerMeter,
         [this](const Request&, const Target& target) { return exportCsv(_db, target); }},

        {"GET", "/api/settings/unit_costs", viewer, on(_settings, &SettingsRoutes::unitCosts)},
        {"PUT", "/api/settings/unit_costs", ownerWrite,
         on(_settings, &SettingsRoutes::putUnitCosts)},
        {"GET", "/api/settings/tariffs", owner, on(_tariffs, &TariffRoutes::get)},
        {"PUT", "/api/settings/tariffs", ownerWrite, on(_tariffs, &TariffRoutes::put)},
        {"*", "/api/units", viewer, on(_settings, &SettingsRoutes::units)},
        {"GET", "/api/settings/netidm_meters", owner, on(_settings, &SettingsRoutes::netIdm)},
        {"PUT", "/api/settings/netidm_meters", ownerWrite,
         on(_settings, &SettingsRoutes::putNetIdm)},

        {"GET", "/api/settings/remote_access", session,
         on(_remoteAccess, &RemoteAccessRoutes::get)},
        {"PUT", "/api/settings/remote_access", ownerWrite,
         on(_remoteAccess, &RemoteAccessRoutes::put)},
        {"POST", "/api/settings/remote_access/key", ownerWrite,
         on(_remoteAccess, &RemoteAccessRoutes::regenerateKey)},
        {"*", "/api/settings/remote_access/qr.svg", owner,
         on(_remoteAccess, &RemoteAccessRoutes::qrCode)},

        {"GET", "/api/settings/household", owner, on(_household, &HouseholdRoutes::get)},
        {"PUT", "/api/settings/household", ownerWrite, on(_household, &HouseholdRoutes::put)},

        {"GET", "/api/settings/retention", viewer, on(_retention, &RetentionRoutes::get)},
        {"PUT", "/api/settings/retention", ownerWrite, on(_retention, &RetentionRoutes::put)},

        {"GET", "/api/addresses", owner, on(_addresses, &AddressRoutes::list)},
        {"POST", "/api/addresses", ownerWrite, on(_addresses, &AddressRoutes::create)},
        {"GET", "/api/addresses/{}", owner, on(_addresses, &AddressRoutes::get)},
        {"PATCH", "/api/addresses/{}", ownerWrite, on(_addresses, &AddressRoutes::patch)},
        {"DELETE", "/api/addresses/{}", ownerWrite, on(_addresses, &AddressRoutes::remove)},
        {"*", "/api/location", owner, on(_addresses, &AddressRoutes::location)},

        {"GET", "/api/settings/backup", owner, on(_backups, &BackupRoutes::settings)},
        {"PUT", "/api/settings/backup", ownerWrite, on(_backups, &BackupRoutes::putSettings)},
        {"POST", "/api/backup/now", ownerWrite, on(_backups, &BackupRoutes::backupNow)},
        {"GET", "/api/backup", owner, on(_backups, &BackupRoutes::download)},

        {"GET", "/api/receivers", owner, on(_receivers, &ReceiverRoutes::list)},
        {"PATCH", "/api/receivers/{}", ownerWrite, on(_receivers, &ReceiverRoutes::rename)},
    };
    // Each path pattern is built once here. The table keeps the order of the rows above, which the
    // first-match rule depends on.
    for (const Route& route : routes) _table.push_back(Entry{route, RoutePattern(route.path)});
}

awaitable<Admission> ApiRoutes::admit(Request& request) {
    // Any exception from the remote access check is reported and the request is not admitted, so a
    // check that fails shuts the request out.
    try {
        co_return co_await _remoteAccess.admit(request);
    } catch (const std::exception& e) {
        reportApiError(e.what(), "    while checking remote access");
    }
    co_return Admission{false, {}};
}

awaitable<void> ApiRoutes::prepare() {
    try {
        co_await _status.loadHostId();
        // Skipped when the state was loaded earlier. A failure is swallowed here, and answer()
        // tries the load again on the next request.
        if (!_state->loaded) co_await loadOwnerState(_db, *_state);
    } catch (const std::exception&) {
        // A database that cannot answer now is reported by the requests that need it.
    }
}

awaitable<Answer> ApiRoutes::answer(Request request) {
    std::string trace;
    std::string text;
    bool isPrivate = false;
    try {
        const Target target = parseTarget(request.target);
        // A preflight is answered before the owner state is loaded or a session is checked, so it
        // never waits on the database. The grant is withheld if any row of the path, for any
        // method, is not viewer-level. For example, /api/session has only session rows, so it gets
        // no grant, while /api/status gets one.
        if (request.method == "OPTIONS") {
            Answer answer{204, {}};
            // A page of another site may read what viewers read. The owner's paths (sign-in
            // above all) it may not even call: without the grant, its browser never sends the
            // request that would need the header or the JSON type.
            for (const Entry& entry : _table) {
                if (entry.pattern.matches(target) && entry.route.access != Access::viewer &&
                    entry.route.access != Access::viewerMeter)
                    answer.crossOrigin = false;
            }
            co_return answer;
        }
        // A failed load is caught below and answered 500.
        if (!_state->loaded) co_await loadOwnerState(_db, *_state);
        Answer answer = co_await _route(request, target, isPrivate);
        // isPrivate is passed to _route by reference and set before any check can throw, so the
        // catch blocks below can still mark a refusal as private.
        if (isPrivate) markPrivate(answer);
        co_return answer;
    } catch (const HttpError& refused) {
        Answer answer = error(refused.status(), refused.what());
        if (isPrivate) markPrivate(answer);
        co_return answer;
    } catch (...) {
        // The text is taken inside the handler, because describeCurrentException needs the
        // exception that is being handled.
        text = describeCurrentException(trace);
    }
    reportApiError(text, trace);
    Answer answer = error(500, text);
    if (isPrivate) markPrivate(answer);
    co_return answer;
}

awaitable<Answer> ApiRoutes::_route(const Request& request, const Target& target, bool& isPrivate) {
    const Entry* pathOnly = nullptr;  // the first row of the path, when none takes the method
    const Entry* readRow = nullptr;   // the path's GET row
    bool ownersPath = false;
    for (const Entry& entry : _table) {
        if (!entry.pattern.matches(target)) continue;
        if (methodMatches(entry.route.method, request.method)) {
            const Access access = entry.route.access;
            // Set before the session check, so a refusal thrown by the check is already counted as
            // private. A true result from the check also marks the answer private, even on a
            // viewer route.
            isPrivate = access != Access::viewer && access != Access::viewerMeter;
            isPrivate = co_await _session.check(access, request, target) || isPrivate;
            co_return co_await entry.route.handler(request, target);
        }
        // Rows that match the path but not the method are remembered, in case no row takes the
        // method.
        if (!pathOnly) pathOnly = &entry;
        if (entry.route.method == "GET" && !readRow) readRow = &entry;
        ownersPath = ownersPath || (entry.route.access != Access::viewer &&
                                    entry.route.access != Access::viewerMeter);
    }
    // No row has this path at all, so it is answered as an unknown path, not 405.
    if (!pathOnly) co_return co_await _status.notFound(request, target);
    // A path of the table with a method that it does not take: refused as any request of the
    // owner's would be (a write by the write rule, any other as the path's GET), then 405.
    Access access = Access::owner;
    // For a write method on /api/settings/retention, ownersPath is true because of its ownerWrite
    // PUT row. The caller is therefore checked as ownerWrite before getting 405.
    if (isWriteMethod(request.method)) {
        access = ownersPath ? Access::ownerWrite : Access::viewer;
    } else if (readRow) {
        access = readRow->route.access;
    }
    isPrivate = ownersPath;
    // The check's result is not used; only an exception from the check can change the outcome
    // before the 405.
    co_await _session.check(access, request, target);
    throw HttpError(405, "method not allowed");
}

// Only the session router has work that runs between requests to end.
void ApiRoutes::close() {
    _session.close();
}

}  // namespace quillaby::api
