#pragma once
// "Find my meter": the meters whose latest reading, scaled for each kind and moved on by its
// use since, is closest to the number on the owner's meter display, with how strongly and
// how often each is heard. GET /api/meters/match?display=12345.6 (signed-in owner).
// Thread safety: the event loop's.
#include "api/answer.h"
#include "api/owner.h"
#include "api/url.h"
#include "db/async/async_database.h"

namespace quillaby::api {

// At most this many candidates, closest first.
inline constexpr std::size_t kMatchCandidates = 10;

awaitable<Answer> findMeter(db::AsyncDatabase& database, const OwnerHooks& hooks,
                            const Target& target);

// A figure in dB as served: to a tenth.
Json signalJson(const std::optional<float>& db);

}  // namespace quillaby::api
