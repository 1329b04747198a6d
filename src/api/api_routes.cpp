#include "api/api_routes.h"

#include <exception>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "api/export.h"
#include "db/async/async_database.h"
#include "util/integer.h"

namespace quillaby::api {
namespace {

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

ApiRoutes::ApiRoutes(db::AsyncDatabase& database, const meter::RecentList& recent,
                     std::int64_t maxReadings, StatusPages status, OwnerContext owner)
    : _db(database),
      _state(owner.state ? std::move(owner.state) : std::make_shared<OwnerState>()),
      _hooks(std::move(owner.hooks)),
      _session(database, _hooks.limiterClock),
      _status(database, recent, *_state, std::move(status)),
      _meters(database, *_state, maxReadings),
      _settings(database, _hooks),
      _addresses(database, _hooks),
      _remoteAccess(database, *_state, _hooks, _session),
      _retention(database, _hooks),
      _backups(database, _hooks.backups) {
    using enum Access;
    // The first row whose method and path match answers. "GET" takes HEAD as well; "*"
    // every method (the read routes have always answered any method alike).
    const Route routes[] = {
        // method   path                          who may call  handler
        {"*", "/", viewer, on(_status, &StatusRoutes::health)},
        {"*", "/health", viewer, on(_status, &StatusRoutes::health)},
        {"*", "/api/health", viewer, on(_status, &StatusRoutes::health)},
        {"*", "/api/status", viewer, on(_status, &StatusRoutes::status)},
        {"*", "/api/alerts", viewer, on(_status, &StatusRoutes::alerts)},
        {"*", "/metrics", viewer, on(_status, &StatusRoutes::metrics)},
        {"*", "/api/recent", viewer, on(_status, &StatusRoutes::recent)},

        {"POST", "/api/session", viewer, on(_session, &SessionRoutes::signIn)},
        {"DELETE", "/api/session", viewer, on(_session, &SessionRoutes::signOut)},
        {"*", "/api/session", viewer, on(_session, &SessionRoutes::state)},

        {"*", "/api/meters?hidden=1", owner, on(_meters, &MeterRoutes::ownerList)},
        {"*", "/api/meters", viewer, on(_meters, &MeterRoutes::list)},
        {"PATCH", "/api/meters/{}", ownerWrite, on(_meters, &MeterRoutes::patch)},
        // A meter has no answer of its own to read.
        {"*", "/api/meters/{}", viewer, on(_status, &StatusRoutes::notFound)},
        {"*", "/api/meters/{}/readings", viewer, on(_meters, &MeterRoutes::readings)},
        {"*", "/api/meters/{}/daily", viewer, on(_meters, &MeterRoutes::daily)},
        {"*", "/api/meters/{}/dashboard", viewer, on(_meters, &MeterRoutes::dashboard)},
        {"*", "/api/meters/{}/export.csv", viewer,
         [this](const Request& request, const Target& target) -> awaitable<Answer> {
             // A meter the owner hid is exported to the owner alone.
             const auto ertId = util::parseInteger(target.segments[2]);
             if (ertId && _state->hidden.contains(*ertId))
                 co_await _session.check(Access::owner, request);
             co_return co_await exportCsv(_db, target);
         }},

        {"GET", "/api/settings/unit_costs", viewer, on(_settings, &SettingsRoutes::unitCosts)},
        {"PUT", "/api/settings/unit_costs", ownerWrite,
         on(_settings, &SettingsRoutes::putUnitCosts)},
        {"*", "/api/units", viewer, on(_settings, &SettingsRoutes::units)},
        {"GET", "/api/settings/netidm_meters", owner, on(_settings, &SettingsRoutes::netIdm)},
        {"PUT", "/api/settings/netidm_meters", ownerWrite,
         on(_settings, &SettingsRoutes::putNetIdm)},

        {"GET", "/api/settings/remote_access", viewer, on(_remoteAccess, &RemoteAccessRoutes::get)},
        {"PUT", "/api/settings/remote_access", ownerWrite,
         on(_remoteAccess, &RemoteAccessRoutes::put)},
        {"POST", "/api/settings/remote_access/key", ownerWrite,
         on(_remoteAccess, &RemoteAccessRoutes::regenerateKey)},
        {"*", "/api/settings/remote_access/qr.svg", owner,
         on(_remoteAccess, &RemoteAccessRoutes::qrCode)},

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
    };
    for (const Route& route : routes) _table.push_back(Entry{route, RoutePattern(route.path)});
}

awaitable<Admission> ApiRoutes::admit(Request& request) {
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
        if (!_state->loaded) co_await loadOwnerState(_db, *_state);
    } catch (const std::exception&) {
        // A database that cannot answer now is reported by the requests that need it.
    }
}

awaitable<Answer> ApiRoutes::answer(Request request) {
    if (request.method == "OPTIONS") co_return Answer{204, {}};
    std::string trace;
    std::string text;
    try {
        const Target target = parseTarget(request.target);
        if (!_state->loaded) co_await loadOwnerState(_db, *_state);
        co_return co_await _route(request, target);
    } catch (const HttpError& refused) {
        co_return error(refused.status(), refused.what());
    } catch (...) {
        text = describeCurrentException(trace);
    }
    reportApiError(text, trace);
    co_return error(500, text);
}

awaitable<Answer> ApiRoutes::_route(const Request& request, const Target& target) {
    const Entry* pathOnly = nullptr;  // the first row of the path, when none takes the method
    const Entry* readRow = nullptr;   // the path's GET row
    bool ownersPath = false;
    for (const Entry& entry : _table) {
        if (!entry.pattern.matches(target)) continue;
        if (methodMatches(entry.route.method, request.method)) {
            co_await _session.check(entry.route.access, request);
            co_return co_await entry.route.handler(request, target);
        }
        if (!pathOnly) pathOnly = &entry;
        if (entry.route.method == "GET" && !readRow) readRow = &entry;
        ownersPath = ownersPath || entry.route.access != Access::viewer;
    }
    if (!pathOnly) co_return co_await _status.notFound(request, target);
    // A path of the table with a method that it does not take: refused as any request of the
    // owner's would be (a write by the write rule, any other as the path's GET), then 405.
    Access access = Access::owner;
    if (isWriteMethod(request.method)) {
        access = ownersPath ? Access::ownerWrite : Access::viewer;
    } else if (readRow) {
        access = readRow->route.access;
    }
    co_await _session.check(access, request);
    throw HttpError(405, "method not allowed");
}

}  // namespace quillaby::api
