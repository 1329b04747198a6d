/*
 * Serves the meter endpoints. Each viewer read (list, readings, daily ranges, dashboard) wraps its
 * work in a lambda that readRoute runs as a job against a ServerDatabase. The lambda captures only
 * copies of the request's target and limits, plus a reference to the database. The owner's list
 * reads meters and activity in one job, then adds signal and household figures from OwnerHooks
 * after the job returns. PATCH checks the path and body first, applies the change in a write job,
 * then copies the hidden flag into the shared OwnerState so that set matches the stored meter.
 */
#include "api/meter_routes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/dashboard.h"
#include "api/find_meter.h"
#include "api/long_lists.h"
#include "api/read_route.h"
#include "api/real_number.h"
#include "api/request_body.h"
#include "db/async/async_database.h"
#include "db/owner_store.h"
#include "db/server_database.h"
#include "meter/find.h"
#include "util/integer.h"
#include "util/time.h"

namespace quillaby::api {
namespace {

// Used when the request gives no "limit"; readings still caps it at the configured maximum.
constexpr std::int64_t kDefaultLimit = 200;
// Days of daily ranges when "days" is absent or not an integer.
constexpr std::int64_t kDefaultDays = 30;
// Meters heard in this many days count towards "how often heard".
constexpr std::int64_t kActivityDays = 7;

// Absent text and text that util::parseInteger rejects both give the fallback, so "limit=abc" acts
// as if the parameter were missing.
std::int64_t integerOr(std::optional<std::string_view> text, std::int64_t fallback) {
    if (!text) return fallback;
    return util::parseInteger(*text).value_or(fallback);
}

// The ERT id of a meter path (/api/meters/E/...).
std::int64_t ertIdOf(const Target& target) {
    // A segment that is not an integer fails the request with 400 before the database is asked
    // anything.
    const auto ertId = util::parseInteger(target.segments[2]);
    if (!ertId) throw HttpError(400, "invalid ert_id");
    return *ertId;
}

// The "address" and "unit_cost" keys are always written as null in this shape.
Json meterJson(const db::MeterRecord& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["ert_id"] = m.ertId;
    j["name"] = m.name;
    j["kind"] = m.kind;
    j["protocol"] = m.protocol;
    j["address_id"] = m.addressId ? Json(*m.addressId) : Json(nullptr);
    j["address"] = nullptr;
    j["added_at"] = m.addedAt;
    j["unit_cost"] = nullptr;
    j["hidden"] = m.hidden;
    return j;
}

// The owner's changes to a meter as the body of a PATCH names them.
db::MeterPatch meterPatchOf(const std::string& text) {
    const Json body = parseObject(text, {"name", "kind", "hidden", "address_id"});
    db::MeterPatch patch;
    // Each key is checked as it is met and the first bad value throws; since this runs before the
    // write job, a partly bad body stores nothing.
    for (const auto& [key, value] : body.items()) {
        if (key == "name") patch.name = textField(value, key, 1, kMaxNameLength);
        if (key == "kind") {
            // A non-string kind becomes the empty text, which then fails the check below with the
            // same message.
            const std::string kind = value.is_string() ? value.get<std::string>() : "";
            if (kind != "electric" && kind != "gas" && kind != "water" && kind != "unknown")
                throw HttpError(400, "'kind' must be one of electric, gas, water, unknown");
            patch.kind = kind;
        }
        // Only a JSON boolean is taken; 0, 1 or "true" are refused.
        if (key == "hidden") {
            if (!value.is_boolean()) throw HttpError(400, "'hidden' must be true or false");
            patch.hidden = value.get<bool>();
        }
        if (key == "address_id") patch.addressId = integerOrNullField(value, key);
    }
    return patch;
}

}  // namespace

// References are kept, so the database, owner state and hooks must outlive these routes.
MeterRoutes::MeterRoutes(db::AsyncDatabase& database, OwnerState& owner, const OwnerHooks& hooks,
                         std::int64_t maxReadings)
    : _db(database), _owner(owner), _hooks(hooks), _maxReadings(maxReadings) {}

// The long lists only keep the database object to read their later pieces with; the jobs
// touch nothing but `d` and copies of the request's parts (a stopping server may drop the
// request while a job still runs).
awaitable<Answer> MeterRoutes::list(const Request&, const Target&) {
    auto route = [&async = _db](db::ServerDatabase& d) { return metersAnswer(d, async); };
    co_return co_await readRoute(_db, std::move(route));
}

awaitable<Answer> MeterRoutes::readings(const Request&, const Target& target) {
    // The target is captured by value and the limit copied, so the job does not depend on the
    // request object; only the database is held by reference.
    auto route = [target, maxReadings = _maxReadings, &async = _db](db::ServerDatabase& d) {
        std::int64_t limit = integerOr(target.param("limit"), kDefaultLimit);
        // A negative or too large limit falls back to the maximum rather than failing: with
        // maxReadings 1000, both limit=5000 and limit=-1 give 1000.
        if (limit < 0 || limit > maxReadings) limit = maxReadings;
        const std::int64_t ertId = ertIdOf(target);
        const auto meterId = d.getMeterIdByErtId(ertId);
        // An ERT id not in the database is answered with an empty list, not 404.
        if (!meterId) return Answer{200, "[]"};
        return readingsAnswer(d, async, *meterId, limit);
    };
    co_return co_await readRoute(_db, std::move(route));
}

awaitable<Answer> MeterRoutes::daily(const Request&, const Target& target) {
    // Unlike readings, days is passed on as parsed, with no range check here.
    auto route = [target](db::ServerDatabase& d) {
        const std::int64_t days = integerOr(target.param("days"), kDefaultDays);
        const std::int64_t ertId = ertIdOf(target);
        JsonWriter out;
        out.beginArray();
        // With no such meter the array stays empty, so the answer is "[]".
        if (const auto meterId = d.getMeterIdByErtId(ertId)) {
            for (const auto& day : d.dailyReadings(*meterId, days)) {
                out.beginObject()
                    .field("day", day.day)
                    .field("max_consumption", day.maxConsumption)
                    .field("min_consumption", day.minConsumption)
                    .endObject();
            }
        }
        out.endArray();
        return json(out);
    };
    co_return co_await readRoute(_db, std::move(route));
}

awaitable<Answer> MeterRoutes::dashboard(const Request&, const Target& target) {
    auto route = [target](db::ServerDatabase& d) {
        // Without "period" the dashboard covers "7d".
        const std::string period(target.param("period").value_or("7d"));
        // A bad unit cost fails the request even when the ERT id is bad too.
        const auto unitCost = parseReal(target.param("unit_cost"));
        const std::int64_t ertId = ertIdOf(target);
        const auto meterId = d.getMeterIdByErtId(ertId);
        // An unknown meter still gets a dashboard, the empty one for the asked period.
        if (!meterId) return json(emptyDashboard(period));
        // Additions for the browser page, named in "with" (comma-separated); without the
        // parameter the answer is as it was.
        DashboardExtras extras;
        const std::string_view with = target.param("with").value_or("");
        // start runs up to size() inclusive so the item after the last comma is read too; unknown
        // items are ignored. With with="previous,address", the first pass reads "previous" up to
        // the comma at 8. The second finds no comma and takes "address" up to 16, and start
        // becomes 17, ending the loop. An empty parameter gives one empty item and no extras.
        for (std::size_t start = 0; start <= with.size();) {
            // find gives npos once no comma is left; min turns that into size(), so substr takes
            // the rest.
            const std::size_t comma = std::min(with.find(',', start), with.size());
            const std::string_view item = with.substr(start, comma - start);
            if (item == "previous") extras.previous = true;
            if (item == "address") extras.address = true;
            start = comma + 1;
        }
        return json(buildDashboard(d, *meterId, period, unitCost, extras));
    };
    co_return co_await readRoute(_db, std::move(route));
}

// Everything is fetched in one read job; the JSON is then built after it returns, where the hooks
// are called for each meter.
awaitable<Answer> MeterRoutes::ownerList(const Request&, const Target&) {
    struct Listing {
        std::vector<db::MeterRecord> meters;
        std::map<std::int64_t, db::MeterActivity> activity;
    };
    auto list = [](db::ServerDatabase& d) {
        // Two windows are passed: the last kActivityDays days feed heard_7d and the last 24 hours
        // feed heard_24h.
        return Listing{d.allMeters(), db::meterActivity(d, util::daysAgoText(kActivityDays),
                                                        util::hoursAgoText(24))};
    };
    const Listing listing = co_await _db.read(std::move(list));
    Json out = Json::array();
    for (const auto& m : listing.meters) {
        Json j = meterJson(m);
        const auto found = listing.activity.find(m.id);
        const db::MeterActivity none;
        // A meter with no entry in the activity map gets a default MeterActivity.
        const db::MeterActivity& a = found == listing.activity.end() ? none : found->second;
        j["heard_7d"] = a.heard;
        j["last_consumption"] = a.lastConsumption ? Json(*a.lastConsumption) : Json(nullptr);
        j["last_seen"] = a.lastSeen ? Json(*a.lastSeen) : Json(nullptr);
        // How well it is heard: the signal now, and its readings over the last day against
        // what its protocol sends.
        const auto figures = _hooks.signal ? _hooks.signal(m.ertId) : std::nullopt;
        // An empty signal hook, or a meter the hook has no figures for, gives signalJson no value
        // for both fields.
        j["signal_db"] = signalJson(figures ? std::optional(figures->lastDb) : std::nullopt);
        j["signal_median_db"] =
            signalJson(figures ? std::optional(figures->medianDb) : std::nullopt);
        j["heard_24h"] = a.heardSinceDay;
        const auto protocol = meter::protocolFromName(m.protocol);
        // A protocol name meter::protocolFromName does not know, or one without a send rate, gives
        // a null sends_per_hour.
        const auto sends = protocol ? meter::sendsPerHour(*protocol) : std::nullopt;
        // The rate is rounded to a whole number; 2.6 sends an hour gives 3.
        j["sends_per_hour"] = sends ? Json(std::lround(*sends)) : Json(nullptr);
        // An empty isHousehold hook makes every meter false.
        j["household"] = _hooks.isHousehold && _hooks.isHousehold(m);
        out.push_back(std::move(j));
    }
    co_return json(out);
}

awaitable<Answer> MeterRoutes::match(const Request&, const Target& target) {
    // The search is left to findMeter, which gets the database, the hooks and the request target.
    co_return co_await findMeter(_db, _hooks, target);
}

awaitable<Answer> MeterRoutes::patch(const Request& request, const Target& target) {
    // The ERT id and the body are both checked before the write job, so a bad request never
    // reaches the database.
    const std::int64_t ertId = ertIdOf(target);
    const db::MeterPatch patch = meterPatchOf(request.body);
    auto apply = [patch, ertId](db::ServerDatabase& d) {
        // A patch naming an address that does not exist comes back with missingAddress set and is
        // answered 400; a missing meter gives 404.
        const db::PatchedMeter result = db::patchMeter(d, ertId, patch);
        if (result.missingAddress)
            throw HttpError(400, "no address with id " + std::to_string(*result.missingAddress));
        if (!result.meter) throw HttpError(404, "no meter with ert_id " + std::to_string(ertId));
        return *result.meter;
    };
    const db::MeterRecord meter = co_await _db.write(std::move(apply));
    // The in-memory hidden set changes only after the write succeeds, and it follows the stored
    // flag either way.
    if (meter.hidden) {
        _owner.hidden.insert(meter.ertId);
    } else {
        _owner.hidden.erase(meter.ertId);
    }
    co_return json(meterJson(meter));
}

}  // namespace quillaby::api
