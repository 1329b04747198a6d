/*
 * Runs the backup and restore commands from a shell: each calls into the database layer, prints
 * one summary line to out on success or the BackupError text to err, and returns 0 or 1 as the
 * exit code. A restore first takes the instance lock for the database path, keeps it until the
 * function returns, and when run as root gives the lock file to the owner of the database or its
 * folder. Exceptions other than BackupError pass to the caller.
 */
#include "server/backup_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ostream>

#include "db/backup.h"
#include "server/instance_lock.h"
#include "util/files.h"
#include "util/time.h"

namespace quillaby::server {
namespace {

// Formats value with the given number of decimals, rounding as printf does: fixed(12.36, 1) gives
// "12.4".
std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

int backupCommand(const std::string& dbPath, const std::string& dest, bool force, std::ostream& out,
                  std::ostream& err) {
    // Taken before the copy starts, so the seconds printed cover the whole backupDatabase call.
    const auto started = std::chrono::steady_clock::now();
    try {
        const db::BackupResult result = db::backupDatabase(dbPath, dest, force);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        out << "Backup of " << dbPath << " written to " << dest << ": " << result.readings
            << " readings, " << db::megabytesText(result.bytes) << ", " << fixed(seconds, 1)
            << " s\n"
            << std::flush;
        return 0;
    } catch (const db::BackupError& e) {
        err << "Error: " << e.what() << '\n' << std::flush;
        return 1;
    }
}

int restoreCommand(const std::string& source, const std::string& dbPath, std::ostream& out,
                   std::ostream& err) {
    // Held until the restore is done, so that no server starts on the file half-way.
    InstanceLock lock;
    // When another process holds the lock, its pid is added to the message if take() could name
    // it.
    if (const auto taken = lock.take(dbPath); !taken.taken) {
        err << "Error: a quillaby-server is using " << dbPath
            << (taken.holder ? " (pid " + std::to_string(*taken.holder) + ")" : std::string())
            << "; stop it first (sudo systemctl stop quillaby)\n"
            << std::flush;
        return 1;
    }
    // Run as root for the service: the lock file it may just have made must stay the
    // service's to take, whatever comes of the restore.
    struct stat owner {};
    // The database file's owner is used when the file exists, otherwise its folder's; if neither
    // can be read, the lock file is left as it is.
    if (::geteuid() == 0 && (::stat(dbPath.c_str(), &owner) == 0 ||
                             ::stat(util::folderOf(dbPath).c_str(), &owner) == 0)) {
        // A failed chown is ignored, so the restore goes on either way.
        [[maybe_unused]] const int ignored =
            ::chown(InstanceLock::lockPathFor(dbPath).c_str(), owner.st_uid, owner.st_gid);
    }
    try {
        const db::RestoreResult result = db::restoreDatabase(source, dbPath, util::now());
        out << "Restored " << dbPath << " from " << source << ": " << result.readings
            << " readings, host id " << result.hostId;
        if (result.keptAs) out << "; the replaced database is kept as " << *result.keptAs;
        out << '\n' << std::flush;
        return 0;
    } catch (const db::BackupError& e) {
        err << "Error: " << e.what() << '\n' << std::flush;
        return 1;
    }
}

}  // namespace quillaby::server
