/*
 * Serves the retention settings through one handler. GET and HEAD read them in a database read job
 * and answer them as JSON. PUT turns the body into a Change through changeOf and daysOf, merges it
 * into the stored settings in a write job, then calls `changed`. Refusals travel back as values (a
 * string from daysOf, an Answer from changeOf), so a refused body starts no database work.
 */
#include "api/retention_route.h"

#include <optional>
#include <string>
#include <variant>

#include "db/async/async_database.h"
#include "db/retention.h"

namespace quillaby::api {
namespace {

// The value of one key, or the text of the 400 answer.
std::variant<std::optional<std::int64_t>, std::string> daysOf(const Json& value,
                                                              std::string_view key) {
    // Null yields an empty optional, meaning kept for ever. A missing key is a different case,
    // which changeOf represents by leaving the outer optional empty.
    if (value.is_null()) return std::optional<std::int64_t>();
    // An unsigned value above kMaxRetentionDays is ruled out before the int64 read, so a huge
    // number cannot wrap into a small or negative one.
    const bool integer =
        value.is_number_integer() &&
        !(value.is_number_unsigned() && value.get<std::uint64_t>() > db::kMaxRetentionDays);
    if (integer) {
        const auto days = value.get<std::int64_t>();
        if (days >= db::kMinRetentionDays && days <= db::kMaxRetentionDays)
            return std::optional<std::int64_t>(days);
    }
    // Every refused value ends here: floats, strings, and integers below kMinRetentionDays or
    // above kMaxRetentionDays.
    return "'" + std::string(key) + "' must be an integer from " +
           std::to_string(db::kMinRetentionDays) + " to " + std::to_string(db::kMaxRetentionDays) +
           " (days), or null (kept for ever)";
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

namespace {

// The outer optional says whether the key was given and the inner one whether it was null.
// {"household_days": null} leaves neighbours empty and sets household to an engaged but empty
// value.
struct Change {
    std::optional<std::optional<std::int64_t>> neighbours;
    std::optional<std::optional<std::int64_t>> household;
};

// The change a PUT body asks for, or the answer that refuses it.
std::variant<Change, Answer> changeOf(const std::string& body) {
    const Json json = Json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return ApiRoutes::_error(400, "the body must be a JSON object");
    Change change;
    for (const auto& [key, value] : json.items()) {
        // Each key selects the field it fills. Any other key leaves target null and refuses the
        // whole body.
        auto* target = key == "neighbours_days" ? &change.neighbours
                       : key == "household_days" ? &change.household
                                                 : nullptr;
        if (target == nullptr) return ApiRoutes::_error(400, "unknown key '" + key + "'");
        auto days = daysOf(value, key);
        if (const auto* error = std::get_if<std::string>(&days))
            return ApiRoutes::_error(400, *error);
        *target = std::get<std::optional<std::int64_t>>(days);
    }
    // A body such as {} parses but changes nothing, so it is refused.
    if (!change.neighbours && !change.household)
        return ApiRoutes::_error(400, "give 'neighbours_days', 'household_days' or both");
    return change;
}

}  // namespace

awaitable<Answer> retentionRoute(db::AsyncDatabase& database, const Request& request,
                                 const std::function<void()>& changed) {
    if (request.method == "GET" || request.method == "HEAD") {
        auto read = [](db::ServerDatabase& d) { return retentionJson(db::readRetention(d)); };
        // Not inside the braces of the answer: g++ 12 destroys what a co_await there makes
        // twice.
        std::string body = co_await database.read(std::move(read));
        co_return Answer{200, std::move(body)};
    }
    if (request.method != "PUT") co_return ApiRoutes::_error(405, "method not allowed");
    auto parsed = changeOf(request.body);
    if (auto* refused = std::get_if<Answer>(&parsed)) co_return std::move(*refused);
    // The parsed change is copied into the job, so the job does not refer to the coroutine's
    // variant.
    auto store = [change = std::get<Change>(parsed)](db::ServerDatabase& d) {
        // The read, the merge and the store share one transaction, so a key that was not given
        // keeps the value that was stored.
        db::Transaction transaction(d.connection(), db::Transaction::Behavior::immediate);
        db::Retention retention = db::readRetention(d);
        if (change.neighbours) retention.neighboursDays = *change.neighbours;
        if (change.household) retention.householdDays = *change.household;
        db::storeRetention(d, retention);
        transaction.commit();
        // The answer is the merged settings as stored, not the body that was sent.
        return retentionJson(retention);
    };
    std::string stored = co_await database.write(std::move(store));
    // `changed` runs only after the write job has returned. If the write throws, it is skipped.
    if (changed) changed();
    co_return Answer{200, std::move(stored)};
}

}  // namespace quillaby::api
