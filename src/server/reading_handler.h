#pragma once
// The main thread's end of the hand-off: every decoded reading is stored, put at the front
// of the recent list and printed, in decoding order.
#include <iosfwd>
#include <string>

#include "server/decoder_worker.h"
#include "util/recent.h"

namespace quillaby::db {
class ServerDatabase;
}

namespace quillaby::server {

// "[2024-05-01 13:45:07.123456] SCM ERT=50000000 consumption=123456"
std::string readingLine(const DecodedMsg& msg);

// A reading that cannot be stored is reported on `err` and still reaches the recent list
// and `out`: the server goes on either way.
void handleReading(db::ServerDatabase& database, RecentList& recent, const DecodedMsg& msg,
                   std::ostream& out, std::ostream& err);

}  // namespace quillaby::server
