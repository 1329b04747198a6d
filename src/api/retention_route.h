#pragma once
// GET and PUT /api/settings/retention: how many days the neighbours' and the household's
// readings are kept, {"neighbours_days": N | null, "household_days": N | null}, null for for
// ever. Anyone may read them (/api/status shows them too); only the signed-in owner writes,
// through the owner's routes, which check the session before this runs.
// Thread safety: the event loop's.
#include <functional>

#include "api/api_routes.h"

namespace quillaby::db {
struct Retention;
}

namespace quillaby::api {

std::string retentionJson(const db::Retention& retention);

// GET answers the settings; PUT takes either key or both (integers from 1 to 36500, or
// null), stores them, calls `changed` and answers the settings as stored. A body it cannot
// take is answered 400 and changes nothing.
awaitable<Answer> retentionRoute(db::AsyncDatabase& database, const Request& request,
                                 const std::function<void()>& changed);

}  // namespace quillaby::api
