#pragma once
// Copies of the database and the way back. A copy is a consistent snapshot taken through
// SQLite's online backup while the server may go on storing: it is written under a temporary
// name, checked, and given its final name only when whole, so that a copy under the final
// name is always a sound one. Restoring puts such a copy in the place of the database, keeping
// the file it replaces.
// Thread safety: stateless; each call opens connections of its own (one thread at a time).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/time.h"

namespace quillaby::db {

// A copy or a restore that did not happen, with a message for the user; nothing was changed.
class BackupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How the snapshot shares the card with the server: pages copied per step, and the pause
// after each step. The snapshot holds one read transaction from start to end, so the server's
// writes go on beside it (into the log) whatever the pacing; the pause only leaves the card's
// bandwidth to them.
struct SnapshotPacing {
    int pagesPerStep = 4096;
    std::chrono::milliseconds pause{0};
    // Set from another thread to end a copy early (the server stopping): it then fails.
    const std::atomic<bool>* stop = nullptr;
};

// Writes a snapshot of the database at `source` into the empty file `dest` (SQLite format,
// a single file without a log), checks it (quick_check, the tables of this server) and
// returns the number of readings it holds. The source is only read, and must exist: a missing
// file is never created. Throws BackupError; `dest` may then hold a part (the caller's to
// remove).
std::int64_t writeSnapshot(const std::string& source, const std::string& dest,
                           const SnapshotPacing& pacing = {});

struct BackupResult {
    std::int64_t readings = 0;
    std::uint64_t bytes = 0;  // of the file written
};

// A snapshot of `source` written to `dest`, gzip-compressed when dest ends in ".gz". An
// existing `dest` is replaced only with `replace`, and never when it is the database itself.
// Throws BackupError; on failure no file is left beside dest and an existing dest is intact.
BackupResult backupDatabase(const std::string& source, const std::string& dest, bool replace,
                            const SnapshotPacing& pacing = {});

struct RestoreResult {
    std::int64_t readings = 0;
    std::string hostId;
    std::optional<std::string> keptAs;  // where the replaced database went; none when none was
};

// Puts the copy `source` (a database file, or one compressed with gzip) in the place of the
// database at `dbPath`: unpacked beside it, checked (integrity_check, this server's tables and
// a host id), and renamed over it. The file it replaces is kept as
// "<dbPath>.before-restore-YYYYMMDD-HHMMSS" (`now`'s local time), with its log. The caller
// makes sure that no server uses dbPath. Throws BackupError; then nothing was changed.
RestoreResult restoreDatabase(const std::string& source, const std::string& dbPath,
                              util::TimePoint now);

// A file size for the console: "12.3 MB", "0.04 MB".
std::string megabytesText(std::uint64_t bytes);

// The daily backups in a folder: "quillaby-YYYY-MM-DD.db.gz".
std::string dailyBackupName(const std::string& day);
// Their names in the folder, oldest first (by the date in the name); nothing else there counts.
std::vector<std::string> dailyBackups(const std::string& folder);
// Removes the oldest daily backups beyond the newest `keep`; returns the names removed.
std::vector<std::string> pruneDailyBackups(const std::string& folder, std::size_t keep);

}  // namespace quillaby::db
