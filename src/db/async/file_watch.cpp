#include "db/async/file_watch.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "db/settings.h"

namespace quillaby::db {

namespace detail {
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
};

// The database file and the log and shared-memory files that belong to it.
struct DatabaseFiles {
    FileIdentity database;
    FileIdentity wal;
    FileIdentity shm;
};
}  // namespace detail

namespace {

using detail::DatabaseFiles;
using detail::FileIdentity;

// How often the database file is checked for being removed or replaced.
constexpr auto kFileWatchInterval = std::chrono::seconds(2);

struct FileCheck {
    std::optional<std::string> change;       // "removed" or "replaced"
    std::optional<std::string> reopenError;  // set when the file at the path could not be opened
    bool created = false;                    // no file was at the path: a fresh one was made
};

FileIdentity identityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return FileIdentity{st.st_dev, st.st_ino, true};
}

bool same(const FileIdentity& a, const FileIdentity& b) {
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

bool namesSameFile(const std::string& path, const FileIdentity& identity) {
    return same(identityOf(path), identity);
}

// SQLite leaves the log and shared memory of a file that was renamed over or removed behind
// when its last connection closes. They must not meet the file now at the path: SQLite
// would replay the old file's log into it and corrupt it. The log holds changes to a file
// that is gone, so both go (only when they are the very files the old one used).
void removeOldSidecars(const std::string& path, const DatabaseFiles& old) {
    std::error_code ignored;
    if (namesSameFile(path + "-wal", old.wal)) std::filesystem::remove(path + "-wal", ignored);
    if (namesSameFile(path + "-shm", old.shm)) std::filesystem::remove(path + "-shm", ignored);
}

// The log outgrows twice its bound when a checkpoint could not finish (a reader was on it, the
// disk was full); SQLite then cuts it back only at its next restart. On a small disk that can
// be never, so the watch's look truncates it (a reader still on it makes this a no-op until
// the next look).
void truncateLongLog(ServerDatabase& database, const std::string& path) {
    struct stat st {};
    if (::stat((path + "-wal").c_str(), &st) != 0 || st.st_size <= 2 * database.logBound()) return;
    try {
        database.truncateLog();
    } catch (const std::exception&) {
        // Busy or full: the next look tries again.
    }
}

// Runs on the writer: the one connection that writes is the one that must move, and the
// readers are closed before it so that nothing is open on two files at once.
FileCheck checkDatabaseFile(AsyncDatabase& async, ServerDatabase& database, const std::string& path,
                            const std::string& hostId, DatabaseFiles& files) {
    FileCheck check;
    const FileIdentity now = identityOf(path);
    if (files.database.known && same(now, files.database)) {
        // Still the same file: note its log and shared memory while they are surely its own.
        if (const FileIdentity wal = identityOf(path + "-wal"); wal.known) files.wal = wal;
        if (const FileIdentity shm = identityOf(path + "-shm"); shm.known) files.shm = shm;
        truncateLongLog(database, path);
        return check;
    }
    if (files.database.known) check.change = now.known ? "replaced" : "removed";
    async.closeReaders();
    try {
        try {
            database.close();
        } catch (const std::exception&) {
            // The old file is gone or left behind; a failing close changes nothing for it.
        }
        removeOldSidecars(path, files);
        const auto folder = std::filesystem::path(path).parent_path();
        if (!folder.empty()) std::filesystem::create_directories(folder);
        check.created = !identityOf(path).known;
        database.open();
        // A file put in place keeps its own identity when it has one; a fresh one takes ours,
        // so that the app sees the same server.
        if (Settings settings(database); !settings.hostId()) settings.setHostId(hostId);
        files =
            DatabaseFiles{identityOf(path), identityOf(path + "-wal"), identityOf(path + "-shm")};
    } catch (const std::exception& e) {
        check.reopenError = e.what();
    }
    async.resumeReaders();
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
      _identity(std::make_shared<DatabaseFiles>()) {}

DatabaseFileWatch::~DatabaseFileWatch() = default;

void DatabaseFileWatch::stop() {
    _stopped = true;
    _timer.cancel();
}

std::function<void(ServerDatabase&)> DatabaseFileWatch::commitCheck() const {
    return [path = _path, identity = _identity](ServerDatabase&) {
        if (identity->database.known && !namesSameFile(path, identity->database))
            throw std::runtime_error("the database file was removed or replaced");
    };
}

awaitable<void> DatabaseFileWatch::run() {
    const auto look = [async = &_database, path = _path, hostId = _hostId,
                       identity = _identity](ServerDatabase& d) {
        if (!identity->database.known) {
            if (const FileIdentity first = identityOf(path); first.known) {
                // The first look records the file that start-up opened.
                *identity =
                    DatabaseFiles{first, identityOf(path + "-wal"), identityOf(path + "-shm")};
                return FileCheck{};
            }
        }
        return checkDatabaseFile(*async, d, path, hostId, *identity);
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
                _sink("Storage error: cannot open the database at '" + _path +
                      "': " + *result.reopenError + " (trying again)");
            reopening = true;
        } else if (result.change || reopening) {
            _sink(result.created ? "Storage: created a fresh database at '" + _path +
                                       "' with host id " + _hostId
                                 : "Storage: reopened the database file now at '" + _path + "'");
            reopening = false;
        }
        _timer.expires_after(kFileWatchInterval);
        auto [ec] = co_await _timer.async_wait(use_tuple);
        if (ec) break;
    }
}

}  // namespace quillaby::db
