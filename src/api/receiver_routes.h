#pragma once
// The owner's list of receivers (this server and those whose readings reach it through the
// broker) and the names the owner gives them:
//   GET   /api/receivers             every receiver with the household's meters it hears
//   PATCH /api/receivers/{host_id}   {"name": "..."} (0 to 64 characters; empty: no name)
// Both need the owner's session; the caller checks it.
// Thread safety: the event loop's.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "api/api_routes.h"

namespace quillaby::api {

awaitable<Answer> receiversAnswer(db::AsyncDatabase& database, std::set<std::int64_t> listed);
awaitable<Answer> renameReceiverAnswer(db::AsyncDatabase& database, std::string_view hostId,
                                       const std::string& body, std::set<std::int64_t> listed);

}  // namespace quillaby::api
