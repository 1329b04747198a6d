/*
 * Answers the server's own routes. Health and the recent readings come from memory once the host
 * id has been loaded. Status, alerts and metrics come from the StatusPages functions given at
 * construction, and an empty function falls back to notFound. The /api/recent body is cached
 * together with the recent list's change counter and the hidden set it was built from.
 */
#include "api/status_routes.h"

#include <algorithm>

#include "api/read_route.h"
#include "db/async/async_database.h"
#include "db/server_database.h"
#include "meter/meter.h"

namespace quillaby::api {

StatusRoutes::StatusRoutes(db::AsyncDatabase& database, const meter::RecentList& recent,
                           const OwnerState& owner, StatusPages pages)
    : _db(database), _recent(recent), _owner(owner), _pages(std::move(pages)) {}

awaitable<void> StatusRoutes::loadHostId() {
    // Only the first call goes to a read connection, through ensureHostId. Once _hostId is set,
    // every later call returns without waiting.
    if (!_hostId)
        _hostId = co_await _db.read([](db::ServerDatabase& d) { return d.ensureHostId(); });
}

awaitable<Answer> StatusRoutes::health(const Request&, const Target&) {
    // Health dereferences _hostId, which loadHostId has just made sure is set.
    co_await loadHostId();
    JsonWriter out;
    out.beginObject().field("ok", true).field("host_id", *_hostId).endObject();
    co_return json(out);
}

// Answered from memory, like the health object: the host id is made once (start-up already
// has) and a trip to a read connection would cost more than the answer.
awaitable<Answer> StatusRoutes::recent(const Request&, const Target&) {
    co_await loadHostId();
    const std::set<std::int64_t>& hidden = _owner.hidden;
    // The cached body is reused only while both the list's change counter and the owner's hidden
    // set match. Hiding a meter therefore rebuilds the body even when no reading has arrived.
    if (_recentAnswer && _recentAnswer->changes == _recent.changes() &&
        _recentAnswer->hidden == hidden)
        co_return Answer{200, _recentAnswer->body};
    JsonWriter out;
    // About 128 bytes per entry, for at most 50 entries: 6400 bytes.
    out.reserve(std::min(_recent.size(), kRecentServed) * 128);
    out.beginArray();
    std::size_t served = 0;
    // Hidden entries are skipped without counting. With 3 hidden among the first 53 entries, the
    // body still holds 50.
    for (std::size_t i = 0; i < _recent.size() && served < kRecentServed; ++i) {
        const meter::RecentEntry& e = _recent[i];
        if (hidden.contains(e.ertId)) continue;
        ++served;
        // "msg_type" and "protocol" both carry the protocol's name.
        out.beginObject()
            .field("ert_id", e.ertId)
            .field("msg_type", meter::protocolName(e.protocol))
            .field("consumption", e.consumption)
            .field("timestamp", e.timestamp)
            .field("protocol", meter::protocolName(e.protocol))
            .endObject();
    }
    out.endArray();
    // Keeps a copy of the hidden set, so a later change to the owner's set is seen as a
    // difference.
    _recentAnswer = RecentAnswer{_recent.changes(), hidden, out.take()};
    co_return Answer{200, _recentAnswer->body};
}

awaitable<Answer> StatusRoutes::status(const Request& request, const Target& target) {
    // An empty function leaves the route answered as a path no route has.
    if (!_pages.json) co_return co_await notFound(request, target);
    co_return Answer{200, _pages.json()};
}

awaitable<Answer> StatusRoutes::alerts(const Request& request, const Target& target) {
    if (!_pages.alerts) co_return co_await notFound(request, target);
    co_return Answer{200, _pages.alerts()};
}

awaitable<Answer> StatusRoutes::metrics(const Request& request, const Target& target) {
    if (!_pages.metrics) co_return co_await notFound(request, target);
    co_return Answer{200, _pages.metrics(), kMetricsContentType};
}

awaitable<Answer> StatusRoutes::notFound(const Request&, const Target&) {
    // The 404 is thrown inside a read job, so it comes back through readRoute the same way as the
    // errors of other read routes.
    auto job = [](db::ServerDatabase&) -> Answer { throw HttpError(404, "not found"); };
    co_return co_await readRoute(_db, std::move(job));
}

}  // namespace quillaby::api
