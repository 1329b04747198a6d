#include "server/reading_handler.h"

#include <ostream>

#include "server/reading_store.h"
#include "util/time.h"

namespace quillaby::server {

std::string readingLine(const DecodedMsg& msg) {
    return "[" + util::consoleTimeText(msg.timestamp) + "] " + msg.msgType +
           " ERT=" + std::to_string(msg.ertId) + " consumption=" + std::to_string(msg.consumption);
}

void handleReading(ReadingStore& store, RecentList& recent, const DecodedMsg& msg,
                   std::ostream& out) {
    store.add(msg);
    recent.push_front(
        RecentEntry{msg.ertId, msg.msgType, msg.consumption, util::localTimeText(msg.timestamp)});
    if (recent.size() > kRecentLimit) recent.pop_back();
    out << readingLine(msg) << '\n' << std::flush;
}

}  // namespace quillaby::server
