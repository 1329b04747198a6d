#include "server/reading_handler.h"

#include <ostream>

#include "db/server_database.h"
#include "util/time.h"

namespace quillaby::server {

std::string readingLine(const DecodedMsg& msg) {
    return "[" + util::consoleTimeText(msg.timestamp) + "] " + msg.msgType +
           " ERT=" + std::to_string(msg.ertId) + " consumption=" + std::to_string(msg.consumption);
}

void handleReading(db::ServerDatabase& database, RecentList& recent, const DecodedMsg& msg,
                   std::ostream& out, std::ostream& err) {
    try {
        database.insertReading(msg.ertId, msg.ertType, msg.msgType, msg.consumption,
                               msg.generation);
    } catch (const std::exception& e) {
        err << "Failed to store reading of ERT " << msg.ertId << ": " << e.what() << '\n'
            << std::flush;
    }
    recent.push_front(RecentEntry{msg.ertId, msg.msgType, msg.consumption,
                                  util::localTimeText(msg.timestamp)});
    if (recent.size() > kRecentLimit) recent.pop_back();
    out << readingLine(msg) << '\n' << std::flush;
}

}  // namespace quillaby::server
