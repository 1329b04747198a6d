#include "db/async/file_watch.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace quillaby::db {

namespace detail {
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
};
}  // namespace detail

namespace {

using detail::FileIdentity;

// How often the database file is checked for being removed or replaced.
constexpr auto kFileWatchInterval = std::chrono::seconds(2);

struct FileCheck {
    std::optional<std::string> change;       // "removed" or "replaced"
    std::optional<std::string> reopenError;  // set when a fresh database could not be opened
};

bool namesSameFile(const std::string& path, const FileIdentity& identity) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == identity.device &&
           st.st_ino == identity.inode;
}

// Runs on the writer: the one connection that writes is the one that must move.
FileCheck checkDatabaseFile(ServerDatabase& database, const std::string& path,
                            const std::string& hostId, FileIdentity& identity) {
    FileCheck check;
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && identity.known && st.st_dev == identity.device && st.st_ino == identity.inode)
        return check;
    if (identity.known) check.change = exists ? "replaced" : "removed";
    try {
        try {
            database.close();
        } catch (const std::exception&) {
            // The old file is gone or left behind; a failing close changes nothing for it.
        }
        const auto folder = std::filesystem::path(path).parent_path();
        if (!folder.empty()) std::filesystem::create_directories(folder);
        database.open();
        database.setSetting("host_id", hostId);
        if (::stat(path.c_str(), &st) == 0) identity = FileIdentity{st.st_dev, st.st_ino, true};
    } catch (const std::exception& e) {
        check.reopenError = e.what();
    }
    return check;
}

}  // namespace

DatabaseFileWatch::DatabaseFileWatch(asio::any_io_executor executor, AsyncDatabase& database,
                                     std::string path, std::string hostId, LineSink sink)
    : _database(database),
      _path(std::move(path)),
      _hostId(std::move(hostId)),
      _sink(std::move(sink)),
      _timer(std::move(executor)),
      _identity(std::make_shared<FileIdentity>()) {}

DatabaseFileWatch::~DatabaseFileWatch() = default;

void DatabaseFileWatch::stop() {
    _stopped = true;
    _timer.cancel();
}

std::function<void(ServerDatabase&)> DatabaseFileWatch::commitCheck() const {
    return [path = _path, identity = _identity](ServerDatabase&) {
        if (identity->known && !namesSameFile(path, *identity))
            throw std::runtime_error("the database file was removed or replaced");
    };
}

awaitable<void> DatabaseFileWatch::run() {
    const auto look = [path = _path, hostId = _hostId, identity = _identity](ServerDatabase& d) {
        struct stat st {};
        if (!identity->known && ::stat(path.c_str(), &st) == 0) {
            // The first look records the file that start-up opened.
            *identity = FileIdentity{st.st_dev, st.st_ino, true};
            return FileCheck{};
        }
        return checkDatabaseFile(d, path, hostId, *identity);
    };
    bool reopening = false;  // a change was reported and no fresh database is open yet
    while (!_stopped) {
        FileCheck result;
        try {
            auto lookNow = look;
            result = co_await _database.write(std::move(lookNow));
        } catch (const std::exception& e) {
            result.reopenError = e.what();
        }
        if (_stopped) break;
        if (result.change && !reopening) {
            _sink("Storage error: the database file '" + _path + "' was " + *result.change +
                  " while the server ran");
        }
        if (result.reopenError) {
            if (!reopening)
                _sink("Storage error: cannot open a fresh database at '" + _path +
                      "': " + *result.reopenError + " (trying again)");
            reopening = true;
        } else if (result.change || reopening) {
            _database.reopenReaders();
            _sink("Storage: opened a fresh database at '" + _path + "' with host id " + _hostId);
            reopening = false;
        }
        _timer.expires_after(kFileWatchInterval);
        auto [ec] = co_await _timer.async_wait(use_tuple);
        if (ec) break;
    }
}

}  // namespace quillaby::db
