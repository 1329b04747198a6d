/*
 * Serves the retention settings as RetentionRoutes. get reads them through readRoute. put
 * restricts the body's keys with parseObject, checks each value with daysField, and merges the
 * result into the stored settings inside a write transaction before telling the owner's hook. Each
 * refusal is thrown as HttpError 400 before any database work starts.
 */
#include "api/retention_routes.h"

#include <optional>
#include <string>

#include "api/read_route.h"
#include "api/request_body.h"
#include "db/async/async_database.h"
#include "db/retention.h"
#include "db/settings.h"

namespace quillaby::api {
namespace {

std::optional<std::int64_t> daysField(const Json& value, std::string_view key) {
    // Null yields an empty optional, meaning kept for ever. Any other value must be a whole number
    // of days within the bounds from db.
    if (value.is_null()) return std::nullopt;
    // An unsigned value above the maximum is ruled out before get<std::int64_t>, so it cannot wrap
    // into range.
    const bool integer =
        value.is_number_integer() &&
        !(value.is_number_unsigned() && value.get<std::uint64_t>() > db::kMaxRetentionDays);
    if (integer) {
        const auto days = value.get<std::int64_t>();
        if (days >= db::kMinRetentionDays && days <= db::kMaxRetentionDays) return days;
    }
    throw HttpError(400, quotedKey(key) + " must be an integer from " +
                             std::to_string(db::kMinRetentionDays) + " to " +
                             std::to_string(db::kMaxRetentionDays) +
                             " (days), or null (kept for ever)");
}

}  // namespace

std::string retentionJson(const db::Retention& retention) {
    JsonWriter out;
    out.beginObject()
        .field("neighbours_days", retention.neighboursDays)
        .field("household_days", retention.householdDays)
        .endObject();
    return out.take();
}

RetentionRoutes::RetentionRoutes(db::AsyncDatabase& database, const OwnerHooks& hooks)
    : _db(database), _hooks(hooks) {}

awaitable<Answer> RetentionRoutes::get(const Request&, const Target&) {
    auto route = [](db::ServerDatabase& d) {
        return Answer{200, retentionJson(db::Settings(d).retention())};
    };
    co_return co_await readRoute(_db, std::move(route));
}

awaitable<Answer> RetentionRoutes::put(const Request& request, const Target&) {
    const Json body = parseObject(request.body, {"neighbours_days", "household_days"});
    // The outer optional says whether the key was given, the inner one whether it was null.
    std::optional<std::optional<std::int64_t>> neighbours;
    std::optional<std::optional<std::int64_t>> household;
    for (const auto& [key, value] : body.items()) {
        (key == "neighbours_days" ? neighbours : household) = daysField(value, key);
    }
    // {} passes parseObject but asks for no change, so it is refused here.
    if (!neighbours && !household)
        throw HttpError(400, "give 'neighbours_days', 'household_days' or both");
    // Both choices are copied into the job. A key that was not given keeps its stored value
    // through the read inside the transaction.
    auto store = [neighbours, household](db::ServerDatabase& d) {
        db::Transaction transaction(d.connection(), db::Transaction::Behavior::immediate);
        db::Retention retention = db::Settings(d).retention();
        if (neighbours) retention.neighboursDays = *neighbours;
        if (household) retention.householdDays = *household;
        db::Settings(d).setRetention(retention);
        transaction.commit();
        return Answer{200, retentionJson(retention)};
    };
    Answer answer = co_await _db.write(std::move(store));
    // The hook runs only after the write has returned, and not at all if it throws.
    if (_hooks.retentionChanged) _hooks.retentionChanged();
    co_return answer;
}

}  // namespace quillaby::api
