#pragma once
// The main thread's end of the hand-off: every decoded reading is queued for storing, put at
// the front of the recent list and printed, in decoding order.
#include <iosfwd>
#include <string>

#include "meter/recent.h"
#include "server/decoder_worker.h"

namespace quillaby::server {

class ReadingStore;

// "[2024-05-01 13:45:07.123456] SCM ERT=50000000 consumption=123456"
std::string readingLine(const meter::Reading& msg);

// Storing happens behind the store's queue; the reading reaches the recent list and `out` at
// once either way.
void handleReading(ReadingStore& store, meter::RecentList& recent, const meter::Reading& msg,
                   std::ostream& out);

}  // namespace quillaby::server
