/*
 * Answers the receiver list and rename routes by running each as one database job: the list as a
 * read job, the rename as a write job that renames and then re-reads the receivers to return the
 * renamed one. receiverJson shapes one record, marking whether its host id is this server's own.
 */
#include "api/receiver_routes.h"

#include <cmath>
#include <string>

#include "api/read_route.h"
#include "api/request_body.h"
#include "db/async/async_database.h"
#include "db/server_database.h"
#include "util/time.h"

namespace quillaby::api {
namespace {

Json receiverJson(const db::ReceiverRecord& r, const std::string& ownHostId, util::TimePoint now) {
    Json j = Json::object();
    j["host_id"] = r.hostId;
    j["name"] = r.name;
    j["this_server"] = r.hostId == ownHostId;
    j["first_seen"] = r.firstSeen;
    j["last_seen"] = r.lastSeen;
    j["readings"] = r.readings;
    j["duplicates"] = r.duplicates;
    // Rounds to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
    j["readings_per_hour"] = std::round(r.readingsPerHour(now) * 10) / 10;
    Json meters = Json::array();
    for (const auto& m : r.householdMeters) {
        Json mj = Json::object();
        mj["ert_id"] = m.ertId;
        mj["name"] = m.name;
        mj["kind"] = m.kind;
        mj["readings"] = m.readings;
        mj["last_seen"] = m.lastSeen;
        // Rounded the same way; a meter with no signal value gets null.
        mj["signal_db"] = m.signalDb ? Json(std::round(*m.signalDb * 10) / 10) : Json(nullptr);
        meters.push_back(std::move(mj));
    }
    j["meters"] = std::move(meters);
    j["other_meters"] = r.otherMeters;
    return j;
}

}  // namespace

awaitable<Answer> ReceiverRoutes::list(const Request&, const Target&) {
    auto route = [](db::ServerDatabase& d) {
        // Taken once and compared with every record, so only this server's own entry gets
        // this_server true.
        const std::string ownHostId = d.ensureHostId();
        const util::TimePoint now = util::now();
        Json out = Json::array();
        for (const auto& r : d.allReceivers()) out.push_back(receiverJson(r, ownHostId, now));
        return json(out);
    };
    co_return co_await readRoute(_db, std::move(route));
}

awaitable<Answer> ReceiverRoutes::rename(const Request& request, const Target& target) {
    const Json body = parseObject(request.body, {"name"});
    // The name must be present; textField allows 0 to kMaxNameLength characters, so an empty name
    // is accepted.
    if (!body.contains("name")) throw HttpError(400, "give 'name'");
    const std::string name = textField(body["name"], "name", 0, kMaxNameLength);
    auto apply = [host = target.segments.at(2), name](db::ServerDatabase& d) {
        // The host id is the third path segment, as in /api/receivers/{host_id}; an unknown host
        // is 404.
        if (!d.renameReceiver(host, name)) throw HttpError(404, "no receiver with that host id");
        const std::string ownHostId = d.ensureHostId();
        for (const auto& r : d.allReceivers()) {
            if (r.hostId == host) return json(receiverJson(r, ownHostId, util::now()));
        }
        // Reached only if the renamed host is missing from the list read back.
        throw HttpError(404, "no receiver with that host id");
    };
    co_return co_await _db.write(std::move(apply));
}

}  // namespace quillaby::api
