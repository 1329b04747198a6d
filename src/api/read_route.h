#pragma once
// How a route that reads the database answers: its queries and its JSON run as one job on a
// read connection (they see one consistent state of the file); the event loop only waits.
#include <utility>

#include "api/answer.h"
#include "db/async/async_database.h"
#include "db/server_database.h"

namespace quillaby::api {

// Runs fn(ServerDatabase&) -> Answer as a read job. Every such request makes sure the host id
// exists: answering a request is how a fresh file gets one.
template <typename Fn>
awaitable<Answer> readRoute(db::AsyncDatabase& database, Fn fn) {
    auto job = [fn = std::move(fn)](db::ServerDatabase& d) mutable {
        d.ensureHostId();
        return fn(d);
    };
    co_return co_await database.read(std::move(job));
}

}  // namespace quillaby::api
