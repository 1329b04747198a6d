/*
 * Passes each decoded reading to the store's queue, to the front of the recent list and to one
 * output line, in that order.
 */
#include "server/reading_handler.h"

#include <ostream>

#include "server/reading_store.h"
#include "util/time.h"

namespace quillaby::server {

std::string readingLine(const meter::Reading& msg) {
    return "[" + util::consoleTimeText(msg.timestamp) + "] " +
           std::string(meter::protocolName(msg.protocol)) + " ERT=" + std::to_string(msg.ertId) +
           " consumption=" + std::to_string(msg.consumption);
}

void handleReading(ReadingStore& store, meter::RecentList& recent, const meter::Reading& msg,
                   std::ostream& out) {
    store.add(msg);
    recent.push_front(meter::RecentEntry{msg.ertId, msg.protocol, msg.consumption,
                                         util::localTimeText(msg.timestamp)});
    // Flushing each line makes the reading show at once even when the output is a pipe or a file.
    out << readingLine(msg) << '\n' << std::flush;
}

}  // namespace quillaby::server
