#pragma once
// The running server's backups: one a day at 03:30 local time into the folder the owner chose
// on the settings page (or the environment names), keeping the newest N; one whenever the
// owner asks; and fresh snapshots for the owner to download. Copies run on a thread of their
// own with connections of their own, so neither storing (the writer) nor the API's reads wait
// for them.
// Thread safety: every member is for the event loop; the copying runs on the service's thread
// and touches only files and its own connections.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "db/async/async_database.h"
#include "db/backup.h"
#include "db/settings.h"
#include "util/asio.h"
#include "util/environment.h"
#include "util/time.h"

namespace quillaby::db {

inline constexpr std::int64_t kDefaultBackupKeep = 7;
inline constexpr std::int64_t kMostBackupsKept = 365;

// QUILLABY_BACKUP_DIR and QUILLABY_BACKUP_KEEP: when set they win over the settings page.
struct BackupEnvironment {
    std::optional<std::string> dir;
    std::optional<std::int64_t> keep;
    std::vector<std::string> warnings;  // values that cannot be used, for the console
    static BackupEnvironment fromEnvironment(const util::Environment& env);
};

// The choice in force and where each part comes from.
struct BackupPlan {
    std::optional<std::string> dir;  // none: no automatic backups
    std::int64_t keep = kDefaultBackupKeep;
    bool dirFromEnvironment = false;
    bool keepFromEnvironment = false;
    // The folder is on the database's own file system: a copy there does not outlive the card.
    bool sameFileSystem = false;
};

struct BackupStatus {
    std::optional<std::string> dir;
    std::optional<std::string> last;  // local time text of the last backup written
    std::optional<std::uint64_t> lastBytes;
    std::optional<std::string> lastError;  // of the last attempt; none once one succeeds
};

// A choice the owner cannot make; `byEnvironment`: the environment has made it.
class BackupChoiceError : public BackupError {
  public:
    BackupChoiceError(const std::string& message, bool byEnvironment)
        : BackupError(message), _byEnvironment(byEnvironment) {}
    bool byEnvironment() const { return _byEnvironment; }

  private:
    bool _byEnvironment;
};

// The next daily backup after `after`: 03:30 of its local date, or of the next.
util::TimePoint nextDailyBackup(util::TimePoint after);

// A fresh snapshot on its way to the owner: an unnamed file (removed from its folder once
// open, so nothing is left behind however the download ends), read and compressed a piece at
// a time on the backups' thread.
class BackupDownload {
  public:
    struct State;
    explicit BackupDownload(std::shared_ptr<State> state);
    ~BackupDownload();
    BackupDownload(const BackupDownload&) = delete;
    BackupDownload& operator=(const BackupDownload&) = delete;

    // The next piece of the gzip stream and whether it is the last. Throws when reading or
    // compressing fails.
    awaitable<std::pair<std::string, bool>> next();

  private:
    std::shared_ptr<State> _state;
};

class Backups {
  public:
    using Clock = std::function<util::TimePoint()>;
    // Console lines: each backup's, and failures (error = true, standard error).
    using LineSink = std::function<void(bool error, const std::string& line)>;
    // After every backup, daily or asked for: the failure's text, or none after a success.
    using OutcomeHook = std::function<void(const std::optional<std::string>& failure)>;

    Backups(asio::any_io_executor executor, AsyncDatabase& database, std::string dbPath,
            BackupEnvironment environment, LineSink sink, Clock clock = util::now,
            SnapshotPacing pacing = {.pagesPerStep = 1024, .pause = std::chrono::milliseconds(2)});
    ~Backups();
    Backups(const Backups&) = delete;
    Backups& operator=(const Backups&) = delete;

    // Reads the stored choice and the newest backup in the folder, then looks every minute
    // whether the daily backup is due, until stop().
    awaitable<void> start();
    // Ends the loop and any copy under way (it fails); a second call does nothing.
    void stop();
    // The loop's step: the daily backup when it is due (tests call it with the clock moved).
    awaitable<void> check();
    util::TimePoint nextDue() const { return _due; }

    // "Back up now": into the folder, as the daily one. Throws BackupError (no folder, another
    // backup under way, the copy failed: the status and the console say so too).
    awaitable<BackupStatus> backupNow();

    awaitable<BackupPlan> plan();
    // Stores the owner's choice (a none leaves that part as it is; an empty folder turns
    // automatic backups off). Throws BackupChoiceError with the reason when refused.
    awaitable<BackupPlan> choose(std::optional<std::string> dir, std::optional<std::int64_t> keep);

    // A snapshot taken now, to be read in pieces. Throws BackupError (another download under
    // way, no room, the copy failed).
    awaitable<std::unique_ptr<BackupDownload>> download();

    const BackupStatus& status() const { return _status; }
    // The hook through which a failed backup raises the storage alert.
    void setOutcomeHook(OutcomeHook hook) { _outcomeHook = std::move(hook); }

    // What the backups' thread shares with the event loop (opaque).
    struct Shared;

  private:
    awaitable<void> _loop();
    awaitable<BackupStatus> _backup();
    BackupPlan _planOf(const BackupSettings& stored) const;

    asio::any_io_executor _executor;
    AsyncDatabase& _database;
    std::string _dbPath;
    BackupEnvironment _environment;
    LineSink _sink;
    Clock _clock;
    SnapshotPacing _pacing;
    std::shared_ptr<Shared> _shared;
    asio::steady_timer _timer;
    BackupSettings _stored;
    BackupStatus _status;
    OutcomeHook _outcomeHook;
    util::TimePoint _due{};
    bool _running = false;  // a backup into the folder is under way
    bool _started = false;
    bool _stopped = false;
};

}  // namespace quillaby::db
