#include "api/receiver_routes.h"

#include <cmath>
#include <optional>
#include <variant>

#include "db/async/async_database.h"
#include "db/server_database.h"
#include "util/time.h"

namespace quillaby::api {
namespace {

constexpr std::size_t kMaxNameLength = 64;

Json receiverJson(const db::ReceiverRecord& r, const std::string& ownHostId, util::TimePoint now) {
    Json j = Json::object();
    j["host_id"] = r.hostId;
    j["name"] = r.name;
    j["this_server"] = r.hostId == ownHostId;
    j["first_seen"] = r.firstSeen;
    j["last_seen"] = r.lastSeen;
    j["readings"] = r.readings;
    j["duplicates"] = r.duplicates;
    j["readings_per_hour"] = std::round(r.readingsPerHour(now) * 10) / 10;
    Json meters = Json::array();
    for (const auto& m : r.householdMeters) {
        Json mj = Json::object();
        mj["ert_id"] = m.ertId;
        mj["name"] = m.name;
        mj["kind"] = m.kind;
        mj["readings"] = m.readings;
        mj["last_seen"] = m.lastSeen;
        mj["signal_db"] = m.signalDb ? Json(*m.signalDb) : Json(nullptr);
        meters.push_back(std::move(mj));
    }
    j["meters"] = std::move(meters);
    j["other_meters"] = r.otherMeters;
    return j;
}

struct Listing {
    std::vector<db::ReceiverRecord> receivers;
    std::string ownHostId;
};

Listing list(db::ServerDatabase& d, const std::set<std::int64_t>& listed) {
    return {d.allReceivers(listed), d.getSetting("host_id").value_or("")};
}

std::size_t codePoints(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

}  // namespace

awaitable<Answer> receiversAnswer(db::AsyncDatabase& database, std::set<std::int64_t> listed) {
    auto read = [listed = std::move(listed)](db::ServerDatabase& d) { return list(d, listed); };
    const Listing listing = co_await database.read(std::move(read));
    Json out = Json::array();
    const util::TimePoint now = util::now();
    for (const auto& r : listing.receivers) out.push_back(receiverJson(r, listing.ownHostId, now));
    co_return ApiRoutes::_json(out);
}

awaitable<Answer> renameReceiverAnswer(db::AsyncDatabase& database, std::string_view hostId,
                                       const std::string& body, std::set<std::int64_t> listed) {
    const Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        co_return ApiRoutes::_error(400, "the body must be a JSON object");
    for (const auto& [key, value] : j.items()) {
        if (key != "name") co_return ApiRoutes::_error(400, "unknown key '" + key + "'");
    }
    const std::string message = "'name' must be a text of 0 to " + std::to_string(kMaxNameLength) +
                                " characters without control characters";
    if (!j.contains("name") || !j["name"].is_string()) co_return ApiRoutes::_error(400, message);
    const std::string name = j["name"].get<std::string>();
    if (codePoints(name) > kMaxNameLength) co_return ApiRoutes::_error(400, message);
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) co_return ApiRoutes::_error(400, message);
    }
    using Result = std::optional<Listing>;
    auto rename = [host = std::string(hostId), name,
                   listed = std::move(listed)](db::ServerDatabase& d) -> Result {
        if (!d.renameReceiver(host, name)) return std::nullopt;
        return list(d, listed);
    };
    const Result result = co_await database.write(std::move(rename));
    if (!result) co_return ApiRoutes::_error(404, "no receiver with that host id");
    for (const auto& r : result->receivers) {
        if (r.hostId == hostId)
            co_return ApiRoutes::_json(receiverJson(r, result->ownHostId, util::now()));
    }
    co_return ApiRoutes::_error(404, "no receiver with that host id");
}

}  // namespace quillaby::api
