#pragma once
// A meter's readings or usage as CSV for a spreadsheet (GET /api/meters/E/export.csv).
// Thread safety: the event loop's; the pieces are read on the database's threads.
#include "api/answer.h"
#include "api/url.h"
#include "util/asio.h"

namespace quillaby::db {
class AsyncDatabase;
}

namespace quillaby::api {

// from and to: dates in the server's zone, both included (default the last 30 days);
// every = reading, hour or day (default day). Throws HttpError 400 for bad ones, 404 for an
// unknown meter.
awaitable<Answer> exportCsv(db::AsyncDatabase& database, const Target& target);

}  // namespace quillaby::api
