/*
 * Runs the server's backups on a single pool thread: daily copies into the chosen folder, copies
 * on request, and gzip-compressed snapshots for download. Backups holds the stored choice in
 * _stored, which _planOf merges with the environment each time it is needed, plus the status shown
 * to the owner. start() reads the stored choice through a read connection and then spawns _loop,
 * which wakes every minute and calls check() against _due. Every file operation (copy, prune,
 * stat, folder checks, download pieces) goes through onThread, so the event loop never waits on
 * the disk. Shared holds the pool and the stop and downloading flags, which both sides read.
 */
#include "db/async/backups.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/server_database.h"
#include "db/settings.h"
#include "util/files.h"
#include "util/gzip.h"

namespace quillaby::db {

// The thread the copies run on, and what it shares with the event loop.
struct Backups::Shared {
    // One thread, so the jobs sent through onThread never run at the same time.
    asio::thread_pool pool{1};
    // Set once by Backups::stop(). next() checks it between chunks, and the constructor points the
    // copies' pacing at it.
    std::atomic<bool> stop = false;
    // Claimed by download() through exchange(true) and cleared by ~BackupDownload, so at most one
    // download is under way.
    std::atomic<bool> downloading = false;
};

// Each next() job holds its own copy of the shared_ptr, so the file and the deflater outlive the
// BackupDownload while a piece is still being read.
struct BackupDownload::State {
    std::shared_ptr<Backups::Shared> shared;
    util::FileDescriptor file;
    util::Deflater deflater;
};

namespace {

// A due daily backup starts up to this long after _due.
constexpr auto kCheckEvery = std::chrono::minutes(1);
// Bytes read from the snapshot per piece of a download, and the compressed bytes a piece
// gathers before it goes out.
constexpr std::size_t kReadChunk = 256 * 1024;
// A piece can exceed this: each chunk's compressed output is appended whole before the size is
// checked.
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::size_t kMaxFolderLength = 4096;

// Runs `fn` on the backups' thread; the awaiting coroutine resumes on its own executor.
template <typename F>
awaitable<std::invoke_result_t<F&>> onThread(asio::thread_pool& pool, F fn) {
    using R = std::invoke_result_t<F&>;
    // co_spawn needs an awaitable, so the callable is wrapped in a coroutine; an exception from fn
    // is rethrown to the awaiting coroutine.
    auto work = [fn = std::move(fn)]() mutable -> awaitable<R> { co_return fn(); };
    co_return co_await asio::co_spawn(pool.get_executor(), work(), asio::use_awaitable);
}

// On failure errno is left as stat set it; folderProblem reads it right after.
std::optional<struct stat> statOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// Compares the device ids of the folder and of the database's folder. If either stat fails, the
// answer is false.
bool sameFileSystem(const std::string& folder, const std::string& dbPath) {
    const auto a = statOf(folder);
    const auto b = statOf(util::folderOf(dbPath));
    return a && b && a->st_dev == b->st_dev;
}

// The newest daily backup in the folder, for the status after a restart.
struct Newest {
    std::optional<std::string> writtenAt;
    std::optional<std::uint64_t> bytes;
};
// Takes the last name dailyBackups lists; if there are none, or the stat fails, both parts stay
// empty.
Newest newestBackup(const std::string& folder) {
    const auto names = dailyBackups(folder);
    if (names.empty()) return {};
    const auto st = statOf(folder + "/" + names.back());
    if (!st) return {};
    // Nanoseconds are cut to microseconds; for example, tv_nsec 123456789 becomes 123456 µs.
    const util::TimePoint written{std::chrono::seconds(st->st_mtim.tv_sec) +
                                  std::chrono::microseconds(st->st_mtim.tv_nsec / 1000)};
    return {util::localTimeText(written), static_cast<std::uint64_t>(st->st_size)};
}

// Why the server cannot keep its backups in `folder`, or none when it can.
std::optional<std::string> folderProblem(const std::string& folder) {
    // choose() never calls this with an empty folder, so front() below has a character to read.
    if (folder.size() > kMaxFolderLength) return "the folder name is too long";
    for (unsigned char c : folder) {
        if (c < 0x20 || c == 0x7f) return "the folder name must not hold control characters";
    }
    if (folder.front() != '/') return "give the folder as a full path, starting with /";
    const auto st = statOf(folder);
    // A folder that is missing is not made: a USB stick that is not mounted would otherwise
    // get its backups written onto the card below the mount point.
    if (!st) return "the folder " + folder + " does not exist (" + util::errnoText(errno) + ")";
    if (!S_ISDIR(st->st_mode)) return folder + " is not a folder";
    // Write permission creates the backup files, and search permission reaches them.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return "the server cannot write to " + folder + " (" + util::errnoText(errno) +
               "); as a service it needs ReadWritePaths=" + folder + " (see the README)";
    return std::nullopt;
}

// One decimal place; for example, 1.26 s of elapsed time prints as "1.3 s".
std::string seconds(std::chrono::steady_clock::duration elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(elapsed).count());
    return text;
}

}  // namespace

// An empty value counts as unset. An unusable value gives a warning and leaves that part unset, so
// the stored setting applies to it.
BackupEnvironment BackupEnvironment::fromEnvironment(const util::Environment& env) {
    BackupEnvironment out;
    if (auto dir = env("QUILLABY_BACKUP_DIR"); dir && !dir->empty()) {
        if (const auto problem =
                dir->front() == '/' ? std::nullopt : std::optional<std::string>("not a full path"))
            out.warnings.push_back("QUILLABY_BACKUP_DIR='" + *dir + "' is " + *problem +
                                   "; automatic backups are off");
        else
            out.dir = std::move(dir);
    }
    if (const auto keep = env("QUILLABY_BACKUP_KEEP"); keep && !keep->empty()) {
        char* end = nullptr;
        const long long value = std::strtoll(keep->c_str(), &end, 10);
        // Rejects input with no digits, trailing text ("7d") or a value outside
        // 1..kMostBackupsKept; "0" is refused and "30" is taken.
        if (end == keep->c_str() || *end != '\0' || value < 1 || value > kMostBackupsKept)
            out.warnings.push_back("QUILLABY_BACKUP_KEEP='" + *keep +
                                   "' is not a whole number from 1 to " +
                                   std::to_string(kMostBackupsKept) + "; it is ignored");
        else
            out.keep = value;
    }
    return out;
}

// After 02:00 this gives 03:30 the same day; after 03:30 exactly, or later, it gives 03:30 the
// next day, because the test is strict.
util::TimePoint nextDailyBackup(util::TimePoint after) {
    const util::LocalTime now = util::toLocal(after);
    const util::LocalTime today{now.year, now.month, now.day, 3, 30, 0, 0};
    const util::TimePoint candidate = util::fromLocal(today);
    return candidate > after ? candidate : util::fromLocal(util::addDays(today, 1));
}

BackupDownload::BackupDownload(std::shared_ptr<State> state) : _state(std::move(state)) {}

// Lets the next download start; the State and its open file may still live on in a job running on
// the pool.
BackupDownload::~BackupDownload() {
    _state->shared->downloading = false;
}

// A read shorter than kReadChunk is the last one and tells the deflater to finish the stream. A
// file whose size is an exact multiple of the chunk ends on a zero-byte read.
awaitable<std::pair<std::string, bool>> BackupDownload::next() {
    auto job = [state = _state]() {
        std::vector<char> buffer(kReadChunk);
        std::string out;
        bool last = false;
        while (out.size() < kPieceBytes && !last) {
            if (state->shared->stop) throw BackupError("the server is stopping");
            const std::size_t n = util::readSome(state->file.get(), buffer.data(), buffer.size());
            last = n < buffer.size();
            out += state->deflater.push(std::string_view(buffer.data(), n), last);
        }
        return std::pair(std::move(out), last);
    };
    co_return co_await onThread(_state->shared->pool, std::move(job));
}

Backups::Backups(asio::any_io_executor executor, AsyncDatabase& database, std::string dbPath,
                 BackupEnvironment environment, LineSink sink, Clock clock, SnapshotPacing pacing)
    : _executor(executor),
      _database(database),
      _dbPath(std::move(dbPath)),
      _environment(std::move(environment)),
      _sink(std::move(sink)),
      _clock(std::move(clock)),
      _pacing(pacing),
      _shared(std::make_shared<Shared>()),
      _timer(executor) {
    // The flag lives in Shared, which also owns the pool that every copy using this pacing runs
    // on.
    _pacing.stop = &_shared->stop;
}

Backups::~Backups() {
    stop();
}

// The folder and the count each take the environment's value when it is set. Otherwise a stored
// count is clamped to 1..kMostBackupsKept: 0 becomes 1, and an unset count becomes 7.
BackupPlan Backups::_planOf(const BackupSettings& stored) const {
    BackupPlan plan;
    plan.dirFromEnvironment = _environment.dir.has_value();
    plan.dir = plan.dirFromEnvironment ? _environment.dir : stored.dir;
    plan.keepFromEnvironment = _environment.keep.has_value();
    plan.keep = _environment.keep.value_or(
        std::clamp<std::int64_t>(stored.keep.value_or(kDefaultBackupKeep), 1, kMostBackupsKept));
    return plan;
}

// Only the first call acts. _due comes from the clock at start, so a start at 04:00 schedules the
// next day's 03:30 and does not make up for the missed one.
awaitable<void> Backups::start() {
    if (_started) co_return;
    _started = true;
    for (const auto& warning : _environment.warnings) _sink(true, "[backup] " + warning);
    auto read = [](ServerDatabase& d) { return Settings(d).backup(); };
    _stored = co_await _database.read(std::move(read));
    const BackupPlan plan = _planOf(_stored);
    _status.dir = plan.dir;
    if (plan.dir) {
        auto look = [dir = *plan.dir]() { return newestBackup(dir); };
        const Newest newest = co_await onThread(_shared->pool, std::move(look));
        _status.last = newest.writtenAt;
        _status.lastBytes = newest.bytes;
    }
    _due = nextDailyBackup(_clock());
    // The loop is detached, and its completion handler drops any exception.
    asio::co_spawn(_executor, _loop(), [](std::exception_ptr) {});
}

void Backups::stop() {
    if (_stopped) return;
    _stopped = true;
    _shared->stop = true;
    _timer.cancel();
}

awaitable<void> Backups::_loop() {
    while (!_stopped) {
        _timer.expires_after(kCheckEvery);
        // use_tuple turns the cancel from stop() into an error code instead of an exception; the
        // _stopped test below then ends the loop.
        co_await _timer.async_wait(use_tuple);
        if (_stopped) break;
        co_await check();
    }
}

awaitable<void> Backups::check() {
    // While a backup is running, check() returns before moving _due, so the next minute tries
    // again. Once _due moves, a failed copy or an unset folder waits until the next day.
    if (_stopped || _running || _clock() < _due) co_return;
    _due = nextDailyBackup(_clock());
    if (!_planOf(_stored).dir) co_return;
    try {
        co_await _backup();
    } catch (const BackupError&) {
        // Reported by _backup; the next day tries again.
    }
}

awaitable<BackupStatus> Backups::backupNow() {
    if (!_planOf(_stored).dir) throw BackupError("choose a backup folder first");
    co_return co_await _backup();
}

awaitable<BackupStatus> Backups::_backup() {
    // These checks and the flag are all on the event loop, so two copies into the folder never
    // overlap. Done clears the flag on every exit, including a throw.
    if (_running) throw BackupError("a backup is being written now; try again in a minute");
    if (_stopped) throw BackupError("the server is stopping");
    const BackupPlan plan = _planOf(_stored);
    const std::string dest = *plan.dir + "/" + dailyBackupName(util::dayText(_clock()));
    _running = true;
    struct Done {
        bool& running;
        ~Done() { running = false; }
    } done{_running};
    const auto started = std::chrono::steady_clock::now();
    struct Written {
        BackupResult result;
        std::vector<std::string> removed;
    };
    std::optional<Written> written;
    std::string failure;
    // Everything is captured by value, because the job runs on the pool thread.
    auto job = [source = _dbPath, dest, dir = *plan.dir, keep = plan.keep, pacing = _pacing]() {
        Written w;
        w.result = backupDatabase(source, dest, true, pacing);
        // Only after a good copy: a failing one must not cost the older ones.
        w.removed = pruneDailyBackups(dir, static_cast<std::size_t>(keep));
        return w;
    };
    try {
        written = co_await onThread(_shared->pool, std::move(job));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Any std::exception from the copy ends up as lastError, a console line, the hook's text and a
    // BackupError.
    _status.dir = plan.dir;
    if (!written) {
        _status.lastError = failure;
        _sink(true, "[backup] Backup to " + dest + " failed: " + failure);
        if (_outcomeHook) _outcomeHook(failure);
        throw BackupError(failure);
    }
    _status.last = util::localTimeText(_clock());
    _status.lastBytes = written->result.bytes;
    _status.lastError.reset();
    std::string line = "[backup] Backup written to " + dest + ": " +
                       std::to_string(written->result.readings) + " readings, " +
                       megabytesText(written->result.bytes) + ", " +
                       seconds(std::chrono::steady_clock::now() - started);
    if (!written->removed.empty()) {
        line += "; removed";
        for (std::size_t i = 0; i < written->removed.size(); ++i)
            line += (i == 0 ? " " : ", ") + written->removed[i];
    }
    _sink(false, line);
    if (_outcomeHook) _outcomeHook(std::nullopt);
    co_return _status;
}

// The stat runs on the pool so that a slow or hanging disk does not block the event loop.
awaitable<BackupPlan> Backups::plan() {
    BackupPlan plan = _planOf(_stored);
    if (plan.dir) {
        auto look = [dir = *plan.dir, db = _dbPath]() { return sameFileSystem(dir, db); };
        plan.sameFileSystem = co_await onThread(_shared->pool, std::move(look));
    }
    co_return plan;
}

// The new choice is validated first and written through the writer. _stored changes only after the
// write succeeds, so a failed write leaves the plan as it was.
awaitable<BackupPlan> Backups::choose(std::optional<std::string> dir,
                                      std::optional<std::int64_t> keep) {
    const BackupPlan current = _planOf(_stored);
    BackupSettings next = _stored;
    if (dir) {
        // A folder equal to the environment's counts as no change and is accepted; any other
        // folder is refused with byEnvironment set.
        if (current.dirFromEnvironment && *dir != current.dir.value_or(""))
            throw BackupChoiceError(
                "the folder is set by QUILLABY_BACKUP_DIR in the server's "
                "environment",
                true);
        if (!current.dirFromEnvironment) {
            if (dir->empty()) {
                next.dir.reset();
            } else {
                auto check = [folder = *dir]() { return folderProblem(folder); };
                const std::optional<std::string> problem =
                    co_await onThread(_shared->pool, std::move(check));
                if (problem) throw BackupChoiceError(*problem, false);
                next.dir = dir;
            }
        }
    }
    if (keep) {
        if (current.keepFromEnvironment && *keep != current.keep)
            throw BackupChoiceError(
                "the number of copies kept is set by QUILLABY_BACKUP_KEEP in "
                "the server's environment",
                true);
        if (*keep < 1 || *keep > kMostBackupsKept)
            throw BackupChoiceError(
                "keep from 1 to " + std::to_string(kMostBackupsKept) + " copies", false);
        if (!current.keepFromEnvironment) next.keep = keep;
    }
    auto store = [next](ServerDatabase& d) { Settings(d).setBackup(next); };
    co_await _database.write(std::move(store));
    _stored = next;
    _status.dir = _planOf(_stored).dir;
    co_return co_await plan();
}

// If the copy job throws, the co_await propagates it, the BackupDownload is destroyed, and its
// destructor frees the slot.
awaitable<std::unique_ptr<BackupDownload>> Backups::download() {
    if (_stopped) throw BackupError("the server is stopping");
    if (_shared->downloading.exchange(true))
        throw BackupError("a backup is being downloaded now; try again when it is done");
    auto state = std::make_shared<BackupDownload::State>();
    state->shared = _shared;
    // From here on the download's end (or this failure) lets the next one start.
    auto download = std::make_unique<BackupDownload>(state);
    auto job = [source = _dbPath, pacing = _pacing]() {
        std::string temp;
        util::FileDescriptor file;
        try {
            // Turned into BackupError so that callers see the error type they are told to expect.
            file = util::makeTempFileBeside(source, "download", temp);
        } catch (const std::system_error& e) {
            throw BackupError(e.what());
        }
        // Removed from the folder whatever happens; the open file stays readable.
        util::RemoveOnExit removed(temp);
        writeSnapshot(source, temp, pacing);
        return file;
    };
    state->file = co_await onThread(_shared->pool, std::move(job));
    co_return download;
}

}  // namespace quillaby::db
