#pragma once
// Watches the database file at its path while the server runs. A file removed or replaced
// under the server still takes writes through the open handles, and every reading stored
// into it would be lost: the watch notices within a couple of seconds, closes every
// connection to the old file, opens the file now at the path (a fresh one with the same host
// id when there is none) and the readers follow; the writer refuses to commit into a file
// that is no longer the one at the path, so the readings of the meantime go to the new one.
// Thread safety: run() and stop() on the event loop; commitCheck()'s callable on the writer.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "db/async/async_database.h"
#include "util/asio.h"

namespace quillaby::db {

namespace detail {
struct DatabaseFiles;
}  // namespace detail

class DatabaseFileWatch {
  public:
    // Console lines about the file, all of them failures or recoveries (standard error).
    using LineSink = std::function<void(const std::string& line)>;

    DatabaseFileWatch(asio::any_io_executor executor, AsyncDatabase& database, std::string path,
                      std::string hostId, LineSink sink);
    ~DatabaseFileWatch();
    DatabaseFileWatch(const DatabaseFileWatch&) = delete;
    DatabaseFileWatch& operator=(const DatabaseFileWatch&) = delete;

    // Looks at the file now and then every 2 s, until stop().
    awaitable<void> run();
    // Ends run() at its next step; a database opened in the meantime is kept.
    void stop();

    // For the writer, before a group of readings commits: throws when the file that is open
    // is known and no longer the one at the path.
    std::function<void(ServerDatabase&)> commitCheck() const;

  private:
    AsyncDatabase& _database;
    std::string _path;
    std::string _hostId;
    LineSink _sink;
    asio::steady_timer _timer;
    std::shared_ptr<detail::DatabaseFiles> _identity;
    bool _stopped = false;
};

}  // namespace quillaby::db
