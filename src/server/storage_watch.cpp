/*
 * Watches the disk and file that hold the database and keeps the storage figures for the status
 * page. start() looks at the disk once and then spawns three detached coroutines. The check loop
 * refreshes disk space, runs a WAL checkpoint when the log is large and reports problems. The
 * figures loop reads file use, retention settings, growth samples and the reading count. The
 * retention loop deletes readings past their horizon, in passes. The loops share a heap-allocated
 * Shared block through shared_ptr copies and test its alive flag after each suspension; the
 * destructor clears that flag and stop() sets stopped.
 */
#include "server/storage_watch.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "db/retention.h"
#include "db/settings.h"
#include "db/sqlite.h"
#include "db/storage_figures.h"
#include "server/reading_store.h"
#include "util/event.h"
#include "util/time.h"

namespace quillaby::server {
namespace {

using Clock = std::chrono::steady_clock;

// Until `length` has passed or the event wakes the loop.
awaitable<void> waitFor(util::Event& wake, std::chrono::milliseconds length) {
    using namespace asio::experimental::awaitable_operators;
    // Whichever wait finishes first ends the operator, and the other wait is cancelled.
    co_await (wake.wait() || util::watchdog(Clock::now() + length));
}

// Below this, a disk that fails the opening is full: SQLite needs a few pages for the log
// and 32 KiB for the shared memory before it has read a byte.
constexpr std::int64_t kFullBytes = 1024 * 1024;

std::string folderOf(const std::string& dbPath) {
    const std::filesystem::path folder = std::filesystem::path(dbPath).parent_path();
    // A bare file name such as data.db has an empty parent, so "." is used and the current
    // directory is examined.
    return folder.empty() ? std::string(".") : folder.string();
}

std::string megabytes(std::int64_t bytes) {
    char text[32];
    // Uses decimal megabytes, so 1234567 bytes is written as "1.2 MB".
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

std::int64_t unixSeconds() {
    // Wall-clock Unix seconds, used to time-stamp the storage samples.
    return std::chrono::duration_cast<std::chrono::seconds>(util::now().time_since_epoch()).count();
}

}  // namespace

std::optional<DiskSpace> diskSpaceOf(const std::string& dbPath) {
    struct statvfs fs {};
    // statvfs is called on the folder rather than the file, so it works even when the database
    // file does not exist yet.
    if (::statvfs(folderOf(dbPath).c_str(), &fs) != 0) return std::nullopt;
    const auto unit = static_cast<std::int64_t>(fs.f_frsize);
    // Sizes are counted in f_frsize units, and free space is f_bavail, the space available to
    // unprivileged users. For example, 4096-byte units with f_bavail 1000 give 4096000 bytes.
    return DiskSpace{static_cast<std::int64_t>(fs.f_blocks) * unit,
                     static_cast<std::int64_t>(fs.f_bavail) * unit, (fs.f_flag & ST_RDONLY) != 0};
}

std::optional<std::int64_t> databaseBytes(const std::string& dbPath) {
    struct stat file {};
    if (::stat(dbPath.c_str(), &file) != 0) return std::nullopt;
    // Without the main file the result is nullopt. A missing -wal log simply adds nothing.
    std::int64_t bytes = file.st_size;
    struct stat log {};
    if (::stat((dbPath + "-wal").c_str(), &log) == 0) bytes += log.st_size;
    return bytes;
}

std::optional<std::string> storageProblem(const std::string& dbPath, const StorageConditions& c) {
    std::vector<std::string> problems;
    // The database counts as read-only when either the mount is read-only or a write already
    // failed that way.
    if ((c.disk && c.disk->readOnly) || c.readOnlyWrite)
        problems.push_back("the database " + dbPath + " cannot be written (read-only)");
    if (c.oldestWait && *c.oldestWait > kLongestStoreWait) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*c.oldestWait);
        problems.push_back("readings have waited " + std::to_string(seconds.count()) +
                           " s to be stored" + (c.lastError ? " (" + *c.lastError + ")" : ""));
    }
    if (c.backupFailure) problems.push_back("the last backup failed: " + *c.backupFailure);
    if (c.disk) {
        // totalBytes is divided by 100 before the multiplication, so the percentage is taken in
        // whole hundredths of the disk. The fixed kReserveBytes is the floor.
        const std::int64_t reserve =
            std::max(kReserveBytes, c.disk->totalBytes / 100 * kReservePercent);
        if (c.disk->freeBytes < reserve)
            problems.push_back("the disk holding " + dbPath + " has " +
                               megabytes(c.disk->freeBytes) + " free, less than " +
                               megabytes(reserve));
    }
    if (problems.empty()) return std::nullopt;
    std::string text;
    // Problems are joined with "; ". problems is non-empty at this point, so text.front() exists,
    // and only its first letter is capitalized.
    for (const std::string& p : problems) text += (text.empty() ? "" : "; ") + p;
    text.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(text.front())));
    return text;
}

std::string databaseOpenError(const std::string& dbPath, const std::exception& error) {
    const auto* sqlite = dynamic_cast<const db::SqliteError*>(&error);
    const auto disk = diskSpaceOf(dbPath);
    // On a full disk SQLite reports what failed first: the log or the shared memory that
    // could not grow (an I/O error), or the file that could not be made.
    const bool plainFile =
        sqlite && (sqlite->code() == SQLITE_NOTADB || sqlite->code() == SQLITE_CORRUPT ||
                   sqlite->isReadOnly() || sqlite->code() == SQLITE_PERM || sqlite->isBusy());
    // Example: SQLITE_IOERR with 500000 bytes free gives the full-disk message, while
    // SQLITE_NOTADB with the same free space falls through to the switch. When disk information is
    // unavailable, this check is skipped.
    if (disk && sqlite && (sqlite->isDiskFull() || (disk->freeBytes < kFullBytes && !plainFile)))
        return "the disk holding " + dbPath + " is full (" + std::to_string(disk->freeBytes) +
               " bytes free)";
    const std::string prefix = "cannot open database '" + dbPath + "': ";
    if (!sqlite) return prefix + error.what();
    switch (sqlite->code()) {
        case SQLITE_NOTADB:
            return prefix + "the file is not a SQLite database";
        case SQLITE_CORRUPT:
            return prefix + "the database file is damaged (" + error.what() + ")";
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return prefix + "the database cannot be written (read-only file or folder)";
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return prefix + "another program holds a lock on it";
        case SQLITE_CANTOPEN: {
            const std::string folder = folderOf(dbPath);
            std::error_code ec;
            // The CANTOPEN cause is narrowed in order: a missing folder first, then missing write
            // permission, then a generic message.
            if (!std::filesystem::is_directory(folder, ec))
                return prefix + "its folder '" + folder + "' does not exist";
            // A failure of access() with any errno other than EACCES falls through to the generic
            // message.
            if (::access(folder.c_str(), W_OK) != 0 && errno == EACCES)
                return prefix + "no permission to write in its folder '" + folder + "'";
            return prefix + "the file cannot be opened or created (" + error.what() + ")";
        }
        case SQLITE_IOERR:
            return prefix + "the disk reported an error (" + error.what() + ")";
        default:
            return prefix + error.what();
    }
}

// What the loops' coroutines may still reach after the watch is gone.
struct StorageWatch::Shared {
    explicit Shared(asio::any_io_executor executor)
        : check(executor), figures(executor), pass(executor) {}
    // Each wakes its loop before its time: to stop, or to act on a change now.
    util::Event check;
    util::Event figures;
    util::Event pass;
    // Set false by the destructor. The coroutines must then return without touching the watch's
    // members.
    bool alive = true;
    bool stopped = false;
    // Guards start() so that a second call spawns no further loops.
    bool started = false;
    // True while a retention pass runs, so that retentionChanged() asks for another pass instead
    // of relying only on the wake.
    bool passing = false;
    bool again = false;  // a pass was asked for while one ran
    // Keeps the check loop from spawning a second checkpoint while one is still running.
    bool checkpointing = false;
};

StorageWatch::StorageWatch(asio::any_io_executor executor, db::AsyncDatabase& database,
                           std::string dbPath, const ReadingStore& store, ProblemSink problem,
                           LineSink sink, Options options)
    : _executor(executor),
      _database(database),
      _dbPath(std::move(dbPath)),
      _store(store),
      _problem(std::move(problem)),
      _sink(std::move(sink)),
      _options(options),
      _shared(std::make_shared<Shared>(executor)) {}

StorageWatch::~StorageWatch() {
    // The loops hold their own shared_ptr copies, so Shared outlives the watch. The notifies wake
    // every loop so that each one sees alive == false.
    _shared->alive = false;
    _shared->check.notify();
    _shared->figures.notify();
    _shared->pass.notify();
}

void StorageWatch::start() {
    if (_shared->started) return;
    _shared->started = true;
    // Taking figures before the loops start means the free space and the log bound are set before
    // the first wait.
    lookAtDisk();
    asio::co_spawn(_executor, _checkLoop(), asio::detached);
    asio::co_spawn(_executor, _figuresLoop(), asio::detached);
    asio::co_spawn(_executor, _retentionLoop(), asio::detached);
}

void StorageWatch::stop() {
    _shared->stopped = true;
    _shared->check.notify();
    _shared->figures.notify();
    _shared->pass.notify();
}

void StorageWatch::retentionChanged() {
    // Because `again` is set, the retention loop reruns right after the current pass instead of
    // waiting passEvery.
    if (_shared->passing) _shared->again = true;
    _shared->pass.notify();     // the retention loop runs a pass now
    _shared->figures.notify();  // and the figures show the new settings
}

void StorageWatch::lookAtDisk() {
    _disk = diskSpaceOf(_dbPath);
    _figures.dbBytes = databaseBytes(_dbPath);
    _figures.freeBytes = _disk ? std::optional(_disk->freeBytes) : std::nullopt;
    _updateDaysUntilFull();
    // The larger WAL bound is chosen only while at least kRoomForLargeLog bytes are free on the
    // disk.
    _database.setLogBound(_disk && _disk->freeBytes >= kRoomForLargeLog ? db::kLargeWalBoundBytes
                                                                        : db::kWalBoundBytes);
}

void StorageWatch::_updateDaysUntilFull() {
    // The room counted is free disk space plus the free pages already inside the file. Without a
    // growth figure, the result stays none.
    _figures.daysUntilFull = std::nullopt;
    if (_disk && _figures.growthBytesPerDay)
        _figures.daysUntilFull = db::daysUntilFull(static_cast<double>(*_figures.growthBytesPerDay),
                                                   _disk->freeBytes + _freeInFile);
}

void StorageWatch::fill(ServerStatus::Storage& storage) const {
    // lastError is not part of _figures, because collectStatus takes it from the store, so it is
    // carried over the assignment.
    std::optional<std::string> lastError = std::move(storage.lastError);
    storage = _figures;
    storage.lastError = std::move(lastError);
    if (_counted) {
        // Estimates the count between recounts: the last count plus the readings stored since it,
        // minus the readings deleted since it, floored at 0. For example, 1000 counted, 50 stored
        // since and 200 deleted since give 850.
        const auto stored = static_cast<std::int64_t>(_store.stored() - _storedAtCount);
        const auto deleted = static_cast<std::int64_t>(_deleted - _deletedAtCount);
        storage.readings = std::max<std::int64_t>(0, *_counted + stored - deleted);
    }
}

awaitable<void> StorageWatch::_checkpoint() {
    // The copied shared_ptr keeps the flags reachable across the co_await, even if the watch is
    // destroyed meanwhile.
    auto shared = _shared;
    shared->checkpointing = true;
    try {
        auto checkpoint = [](db::ServerDatabase& d) {
            // A PASSIVE checkpoint copies whatever pages it can without waiting on readers or
            // writers.
            d.connection().exec("PRAGMA wal_checkpoint(PASSIVE)");
        };
        co_await _database.read(std::move(checkpoint));
    } catch (const std::exception&) {
        // Busy or full: SQLite's own checkpoint at twice the bound, or the next look.
    }
    // Reached on both success and failure, because exceptions are caught above.
    shared->checkpointing = false;
}

void StorageWatch::_judge() {
    // The store's oldest wait, read-only state and last error are combined with the latest disk
    // figures and the last backup outcome.
    const auto problem = storageProblem(_dbPath, {_disk, _store.oldestWait(), _store.readOnly(),
                                                  _store.lastError(), _backupFailure});
    if (_problem) _problem(problem);
}

void StorageWatch::backupOutcome(std::optional<std::string> failure) {
    _backupFailure = std::move(failure);
    _judge();
}

awaitable<void> StorageWatch::_checkLoop() {
    auto shared = _shared;
    while (shared->alive && !shared->stopped) {
        lookAtDisk();
        // The log's pages go to the file from a read connection, beside the writes.
        struct stat log {};
        // A checkpoint is started only under the large bound, when none is running and the -wal
        // file has reached the bound.
        if (!shared->checkpointing && _database.logBound() >= db::kLargeWalBoundBytes &&
            ::stat((_dbPath + "-wal").c_str(), &log) == 0 && log.st_size >= _database.logBound())
            asio::co_spawn(_executor, _checkpoint(), asio::detached);
        _judge();
        co_await waitFor(shared->check, _options.checkEvery);
    }
}

awaitable<void> StorageWatch::_figuresLoop() {
    auto shared = _shared;
    while (shared->alive && !shared->stopped) {
        // Counted at the start, after each pass that deleted, and while the oldest is not
        // known yet (a database that was empty has one from its first reading on).
        co_await _readFigures(!_counted || !_figures.oldestReading);
        // Only alive is tested here. A stop is noticed at the head of the loop after the wait.
        if (!shared->alive) co_return;
        co_await waitFor(shared->figures, _options.figuresEvery);
    }
}

awaitable<void> StorageWatch::_readFigures(bool countReadings) {
    auto shared = _shared;
    struct Read {
        db::FileUse use;
        db::Retention retention;
        std::vector<db::StorageSample> samples;
        std::optional<db::ReadingsHeld> held;
    };
    try {
        auto read = [countReadings](db::ServerDatabase& d) {
            Read r{db::fileUse(d), db::Settings(d).retention(), db::storageSamples(d),
                   std::nullopt};
            if (countReadings) r.held = db::readingsHeld(d);
            return r;
        };
        // Baselines are taken before the read starts, so fill() counts stores and deletions from
        // that point onward.
        const std::uint64_t storedBefore = _store.stored();
        const std::uint64_t deletedBefore = _deleted;
        Read r = co_await _database.read(std::move(read));
        // The watch may have been destroyed during the read, and then its members must not be
        // touched.
        if (!shared->alive) co_return;
        _freeInFile = r.use.freeBytes;
        _figures.neighboursDays = r.retention.neighboursDays;
        _figures.householdDays = r.retention.householdDays;
        _figures.retentionKnown = true;
        if (r.held) {
            _counted = r.held->count;
            _storedAtCount = storedBefore;
            _deletedAtCount = deletedBefore;
            _figures.oldestReading = r.held->oldest;
        }
        const std::int64_t now = unixSeconds();
        // A new sample is written at most once per sampleEvery. It is also appended locally, so
        // the growth figure includes it without a second read.
        if (r.samples.empty() || now - r.samples.back().first >= _options.sampleEvery.count()) {
            auto record = [now, used = r.use.usedBytes](db::ServerDatabase& d) {
                db::recordStorageSample(d, now, used);
            };
            co_await _database.write(std::move(record));
            if (!shared->alive) co_return;
            r.samples.emplace_back(now, r.use.usedBytes);
        }
        const auto growth = db::growthPerDay(r.samples);
        // The growth is rounded to the nearest whole byte, and there is no figure when
        // growthPerDay yields none.
        _figures.growthBytesPerDay = growth ? std::optional(std::llround(*growth)) : std::nullopt;
        _updateDaysUntilFull();
    } catch (const std::exception& e) {
        if (!shared->alive) co_return;
        const std::string line =
            std::string("[storage] cannot read the storage figures: ") + e.what();
        // A line is sent only when it differs from the previous failure. _lastFailure is not
        // cleared on success, so the same error seen again later is not repeated.
        if (line != _lastFailure && _sink) _sink(true, line);
        _lastFailure = line;
    }
}

awaitable<void> StorageWatch::_retentionLoop() {
    auto shared = _shared;
    // The first pass waits firstPassAfter, or less if retentionChanged() or a stop wakes it
    // earlier.
    co_await waitFor(shared->pass, _options.firstPassAfter);
    while (shared->alive && !shared->stopped) {
        shared->passing = true;
        const auto started = Clock::now();
        std::int64_t deleted = 0;
        std::string failure;
        try {
            deleted = co_await _pass();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // If the watch is gone, the loop returns before clearing passing or touching any member.
        if (!shared->alive) co_return;
        shared->passing = false;
        ++_passes;
        if (!failure.empty()) {
            if (_sink) _sink(true, "[storage] retention: cannot delete old readings: " + failure);
        } else if (deleted > 0) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f",
                          std::chrono::duration<double>(Clock::now() - started).count());
            if (_sink)
                _sink(false, "[storage] retention: deleted " + std::to_string(deleted) +
                                 " readings past their horizon in " + seconds + " s");
            // The count of readings kept, and the oldest, are taken again.
            co_await _readFigures(true);
            if (!shared->alive) co_return;
        }
        if (shared->stopped) co_return;
        // std::exchange clears the request while reading it, so a pass asked for during a run
        // causes exactly one immediate rerun.
        if (std::exchange(shared->again, false)) continue;
        co_await waitFor(shared->pass, _options.passEvery);
    }
}

awaitable<std::int64_t> StorageWatch::_pass() {
    auto shared = _shared;
    auto findTargets = [](db::ServerDatabase& d) { return db::pruneTargets(d); };
    // Targets are found through a read. Each one is then finalized by its own write.
    const std::vector<db::PruneTarget> targets = co_await _database.read(std::move(findTargets));
    // One write per meter to make its old hours final, then the sweep, one batch per write:
    // readings being stored wait at most for one batch.
    std::vector<db::PrunePlan> plans;
    for (const db::PruneTarget& target : targets) {
        if (!shared->alive || shared->stopped) co_return 0;
        auto finalize = [target](db::ServerDatabase& d) { return db::finalizeHours(d, target); };
        std::optional<db::PrunePlan> plan = co_await _database.write(std::move(finalize));
        // A meter whose finalization returns no plan has nothing to sweep.
        if (plan) plans.push_back(std::move(*plan));
    }
    db::PruneSweep sweep = db::beginSweep(plans);
    std::int64_t deleted = 0;
    // Each batch is a separate write of at most _options.batch rows. The sweep state travels into
    // the lambda by value and comes back with the count. A stop ends the pass early, and the count
    // deleted so far is returned.
    while (!sweep.done() && shared->alive && !shared->stopped) {
        auto batch = [sweep, limit = _options.batch](db::ServerDatabase& d) mutable {
            const std::int64_t n = db::pruneBatch(d, sweep, limit);
            return std::pair(n, std::move(sweep));
        };
        auto [n, next] = co_await _database.write(std::move(batch));
        if (!shared->alive) co_return deleted;
        deleted += n;
        // _deleted accumulates across passes. fill() subtracts the value recorded at the last
        // count from it.
        _deleted += static_cast<std::uint64_t>(n);
        sweep = std::move(next);
    }
    co_return deleted;
}

}  // namespace quillaby::server
