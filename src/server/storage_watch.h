#pragma once
// The disk under the database and what the database keeps: the storage figures of /api/status
// and /metrics, the conditions of the storage alert, and retention's passes (db/retention.h),
// a few times a day and whenever the owner changes the settings.
// Thread safety: the event loop's thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/async/async_database.h"
#include "server/status.h"
#include "util/asio.h"

namespace quillaby::server {

class ReadingStore;

// The storage alert holds while readings have waited longer than this to be stored, while the
// database takes no write, or while the free space is below the larger of 5 % of the file
// system and 200 MB.
inline constexpr std::chrono::seconds kLongestStoreWait{60};
inline constexpr std::int64_t kReserveBytes = 200'000'000;
inline constexpr std::int64_t kReservePercent = 5;

// With this much free, the write-ahead log may grow to the large bound between checkpoints
// (db::kLargeWalBoundBytes, far fewer bytes written per reading); below it, it stays small.
inline constexpr std::int64_t kRoomForLargeLog = 64 * db::kLargeWalBoundBytes;

struct DiskSpace {
    std::int64_t totalBytes = 0;
    std::int64_t freeBytes = 0;  // what the server's user may still take, as df shows it
    bool readOnly = false;
};
// Of the file system that holds the database file (that is, its folder).
std::optional<DiskSpace> diskSpaceOf(const std::string& dbPath);
// The database file and its write-ahead log; none when the file cannot be looked at.
std::optional<std::int64_t> databaseBytes(const std::string& dbPath);

struct StorageConditions {
    std::optional<DiskSpace> disk;
    std::optional<std::chrono::steady_clock::duration> oldestWait;
    bool readOnlyWrite = false;  // the last write failed because the database is read-only
    std::optional<std::string> lastError;
    std::optional<std::string> backupFailure;  // of the last backup, daily or asked for
};
// What is wrong with the storage, in words for the alert; none when all is well.
std::optional<std::string> storageProblem(const std::string& dbPath, const StorageConditions& c);

// The text start-up prints after "Error: " when the database cannot be opened: a full disk as
// "the disk holding PATH is full (N bytes free)", other failures by their plain cause.
std::string databaseOpenError(const std::string& dbPath, const std::exception& error);

class StorageWatch {
  public:
    struct Options {
        std::chrono::milliseconds checkEvery{5000};     // the disk and the alert's conditions
        std::chrono::milliseconds figuresEvery{60000};  // the database's own figures
        std::chrono::milliseconds firstPassAfter{60000};
        std::chrono::milliseconds passEvery{6 * 3600 * 1000};
        std::chrono::seconds sampleEvery{3600};  // of the bytes in use, for the growth rate
        std::int64_t batch = 500;                // readings deleted per write
    };
    // The storage's problem, or none, after every look at it.
    using ProblemSink = std::function<void(std::optional<std::string>)>;
    // A console line; `error` lines are failures.
    using LineSink = std::function<void(bool error, const std::string& line)>;

    StorageWatch(asio::any_io_executor executor, db::AsyncDatabase& database, std::string dbPath,
                 const ReadingStore& store, ProblemSink problem, LineSink sink, Options options);
    StorageWatch(asio::any_io_executor executor, db::AsyncDatabase& database, std::string dbPath,
                 const ReadingStore& store, ProblemSink problem, LineSink sink)
        : StorageWatch(std::move(executor), database, std::move(dbPath), store, std::move(problem),
                       std::move(sink), Options{}) {}
    ~StorageWatch();
    StorageWatch(const StorageWatch&) = delete;
    StorageWatch& operator=(const StorageWatch&) = delete;

    void start();
    void stop();
    // The retention settings changed: they are read again, and a pass runs now.
    void retentionChanged();
    // The outcome of the last backup: its failure's text, or none after a good one. A failed
    // backup is a storage problem until one succeeds.
    void backupOutcome(std::optional<std::string> failure);
    // Looks at the disk now (two stat calls), so that the figures served are current.
    void lookAtDisk();
    // The figures, into the status (its last_error is the reading store's).
    void fill(ServerStatus::Storage& storage) const;

    std::uint64_t passes() const { return _passes; }
    std::uint64_t deleted() const { return _deleted; }

  private:
    struct Shared;
    awaitable<void> _checkLoop();
    awaitable<void> _checkpoint();
    awaitable<void> _figuresLoop();
    awaitable<void> _retentionLoop();
    awaitable<void> _readFigures(bool countReadings);
    awaitable<std::int64_t> _pass();
    void _updateDaysUntilFull();
    void _judge();

    asio::any_io_executor _executor;
    db::AsyncDatabase& _database;
    std::string _dbPath;
    const ReadingStore& _store;
    ProblemSink _problem;
    LineSink _sink;
    Options _options;
    std::shared_ptr<Shared> _shared;
    ServerStatus::Storage _figures;
    std::optional<DiskSpace> _disk;
    std::int64_t _freeInFile = 0;
    // Readings kept: the last count, corrected by what was stored and deleted since.
    std::optional<std::int64_t> _counted;
    std::uint64_t _storedAtCount = 0;
    std::uint64_t _deletedAtCount = 0;
    std::uint64_t _passes = 0;
    std::uint64_t _deleted = 0;
    std::string _lastFailure;
    std::optional<std::string> _backupFailure;
};

}  // namespace quillaby::server
