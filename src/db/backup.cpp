#include "db/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "db/server_database.h"
#include "db/sqlite.h"
#include "util/files.h"
#include "util/gzip.h"

namespace quillaby::db {
namespace {

// A reader waits this long for a writer that holds the log briefly (a checkpoint restarting
// it) before the copy gives up.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kBusyRetries = 500;
constexpr auto kBusyPause = std::chrono::milliseconds(10);
// Left free on the database's own file system after a copy is written there: the server goes
// on storing readings, and a full card would lose them.
constexpr std::uint64_t kReserveBytes = 32ull * 1024 * 1024;

std::optional<struct stat> statOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::uint64_t fileSize(const std::string& path) {
    const auto st = statOf(path);
    return st ? static_cast<std::uint64_t>(st->st_size) : 0;
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// The tables every file of this server has had since its first layout.
void checkOurKind(Connection& db, const std::string& name) {
    Statement st(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?");
    for (const char* table : {"meters", "readings", "settings"}) {
        st.reset();
        st.bindAll(table);
        if (!st.step() || st.column(0).getInt64() == 0)
            throw BackupError(name + " is not a Quillaby database (it has no " + table + " table)");
    }
}

std::optional<std::string> storedHostId(Connection& db) {
    Statement st(db, "SELECT value FROM settings WHERE key='host_id'");
    if (!st.step()) return std::nullopt;
    auto id = st.column(0).optionalText();
    if (id && id->empty()) return std::nullopt;
    return id;
}

std::int64_t countReadings(Connection& db) {
    Statement st(db, "SELECT COUNT(*) FROM readings");
    return st.step() ? st.column(0).getInt64() : 0;
}

// The rows of an integrity_check or quick_check: "ok" alone, or the problems found.
std::vector<std::string> checkRows(Connection& db, const char* pragma) {
    Statement st(db, pragma);
    std::vector<std::string> rows;
    while (st.step()) rows.push_back(st.column(0).optionalText().value_or(""));
    return rows;
}

std::string problemsText(const std::vector<std::string>& rows) {
    if (rows.empty()) return "the check gave no answer";
    std::string text = rows.front();
    if (rows.size() > 1) text += " (and " + std::to_string(rows.size() - 1) + " more problems)";
    return text;
}

// A single file that anybody can open, read-only too, without a log beside it.
void leaveWriteAheadLog(Connection& db) {
    Statement st(db, "PRAGMA journal_mode=DELETE");
    while (st.step()) {
    }
}

struct BackupDeleter {
    void operator()(sqlite3_backup* backup) const noexcept { sqlite3_backup_finish(backup); }
};

void copyPages(Connection& from, Connection& to, util::WritebackPacer& written,
               const SnapshotPacing& pacing) {
    std::unique_ptr<sqlite3_backup, BackupDeleter> backup(
        sqlite3_backup_init(to.handle(), "main", from.handle(), "main"));
    if (!backup) to.raise(sqlite3_errcode(to.handle()), "starting the copy");
    int busy = 0;
    for (;;) {
        const int rc = sqlite3_backup_step(backup.get(), std::max(1, pacing.pagesPerStep));
        if (rc == SQLITE_DONE) break;
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            if (++busy > kBusyRetries) break;  // reported by finish below
            std::this_thread::sleep_for(kBusyPause);
            continue;
        }
        if (rc != SQLITE_OK) break;
        busy = 0;
        written.flush();
        if (pacing.stop && pacing.stop->load())
            throw BackupError("stopped before the copy was done");
        if (pacing.pause.count() > 0) std::this_thread::sleep_for(pacing.pause);
    }
    const int rc = sqlite3_backup_finish(backup.release());
    if (rc != SQLITE_OK) to.raise(rc, "copying the pages");
}

// Enough room for a copy of `bytes` in the folder of `dest`; on the database's own file
// system, with the reserve the server needs on top.
void checkSpace(const std::string& dest, const struct stat& source, std::uint64_t bytes) {
    const std::string folder = util::folderOf(dest);
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return;  // the write itself will say
    const auto folderStat = statOf(folder);
    const std::uint64_t reserve =
        folderStat && folderStat->st_dev == source.st_dev ? kReserveBytes : 0;
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free < bytes + reserve)
        throw BackupError("not enough free space in " + folder + ": the copy needs about " +
                          megabytes(bytes + reserve) + ", " + megabytes(free) + " are free");
}

[[noreturn]] void rethrowAsBackupError(const std::string& path, const char* doing) {
    try {
        throw;
    } catch (const BackupError&) {
        throw;
    } catch (const SqliteError& e) {
        if (e.code() == SQLITE_NOTADB) throw BackupError(path + " is not a SQLite database");
        if (e.code() == SQLITE_CORRUPT) throw BackupError(path + " is damaged: " + e.what());
        throw BackupError(std::string(doing) + " " + path + " failed: " + e.what());
    } catch (const util::GzipError& e) {
        throw BackupError(path + ": " + e.what());
    } catch (const std::system_error& e) {
        throw BackupError(e.what());
    }
}

// Gives the temporary `from` the name `to`: replacing what is there only when asked.
void putInPlace(const std::string& from, const std::string& to, bool replace) {
    if (!replace) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return;
        }
        if (errno == EEXIST) throw BackupError(to + " exists; add --force to replace it");
        // File systems without hard links (vfat): check, then rename.
        if (statOf(to)) throw BackupError(to + " exists; add --force to replace it");
    }
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw BackupError("cannot write " + to + ": " + util::errnoText(errno));
}

}  // namespace

std::string megabytesText(std::uint64_t bytes) {
    const double mb = static_cast<double>(bytes) / 1e6;
    char text[32];
    // Below a megabyte two significant digits, so that a small copy does not read as empty.
    if (mb < 1)
        std::snprintf(text, sizeof text, "%.2g MB", mb);
    else
        std::snprintf(text, sizeof text, "%.1f MB", mb);
    return text;
}

std::int64_t writeSnapshot(const std::string& source, const std::string& dest,
                           const SnapshotPacing& pacing) {
    const auto st = statOf(source);
    if (!st) {
        if (errno == ENOENT) throw BackupError("no database at " + source);
        throw BackupError("cannot read " + source + ": " + util::errnoText(errno));
    }
    if (!S_ISREG(st->st_mode)) throw BackupError(source + " is not a database file");
    checkSpace(dest, *st, static_cast<std::uint64_t>(st->st_size) + fileSize(source + "-wal"));
    try {
        Connection from(plainFileName(source), SQLITE_OPEN_READONLY);
        from.setBusyTimeout(kBusyTimeoutMs);
        // One read transaction for the whole copy: the pages come from one state of the file
        // however long the copy takes, and the server's writes in the meantime (kept in the
        // log until the copy ends) neither wait for it nor restart it.
        Transaction snapshot(from);
        checkOurKind(from, source);
        Connection to(plainFileName(dest), SQLITE_OPEN_READWRITE);
        const util::FileDescriptor destFd = util::openFile(dest, O_WRONLY);
        util::WritebackPacer written(destFd.get());
        copyPages(from, to, written, pacing);
        snapshot.commit();
        leaveWriteAheadLog(to);
        if (const auto rows = checkRows(to, "PRAGMA quick_check");
            rows.size() != 1 || rows.front() != "ok")
            throw BackupError("the copy of " + source + " failed its check: " + problemsText(rows));
        const std::int64_t readings = countReadings(to);
        to.close();
        return readings;
    } catch (...) {
        rethrowAsBackupError(source, "copying");
    }
}

BackupResult backupDatabase(const std::string& source, const std::string& dest, bool replace,
                            const SnapshotPacing& pacing) {
    if (dest.empty()) throw BackupError("no file name to write the copy to");
    const auto sourceStat = statOf(source);
    if (!sourceStat) {
        if (errno == ENOENT) throw BackupError("no database at " + source);
        throw BackupError("cannot read " + source + ": " + util::errnoText(errno));
    }
    if (const auto existing = statOf(dest)) {
        if (S_ISDIR(existing->st_mode))
            throw BackupError(dest + " is a folder; give a file name in it, such as " + dest +
                              "/quillaby.db.gz");
        if (sameFile(*existing, *sourceStat)) throw BackupError(dest + " is the database itself");
        if (!replace) throw BackupError(dest + " exists; add --force to replace it");
    }
    const bool compressed = dest.size() > 3 && dest.ends_with(".gz");
    try {
        std::string snapshotPath;
        util::FileDescriptor snapshotFd = util::makeTempFileBeside(dest, "partial", snapshotPath);
        util::RemoveOnExit snapshotTemp(snapshotPath);
        BackupResult result;
        result.readings = writeSnapshot(source, snapshotPath, pacing);
        std::string finalPath = snapshotPath;
        std::optional<util::RemoveOnExit> packedTemp;
        if (compressed) {
            util::FileDescriptor packed = util::makeTempFileBeside(dest, "partial", finalPath);
            packedTemp.emplace(finalPath);
            util::gzipFile(snapshotFd.get(), packed.get(), pacing.stop);
            util::syncFile(packed.get(), finalPath);
        } else {
            util::syncFile(snapshotFd.get(), snapshotPath);
        }
        putInPlace(finalPath, dest, replace);
        util::syncFolderOf(dest);
        result.bytes = fileSize(dest);
        return result;
    } catch (...) {
        rethrowAsBackupError(source, "copying");
    }
}

RestoreResult restoreDatabase(const std::string& source, const std::string& dbPath,
                              util::TimePoint now) {
    const auto sourceStat = statOf(source);
    if (!sourceStat) {
        if (errno == ENOENT) throw BackupError("no file at " + source);
        throw BackupError("cannot read " + source + ": " + util::errnoText(errno));
    }
    if (!S_ISREG(sourceStat->st_mode)) throw BackupError(source + " is not a file");
    const auto dbStat = statOf(dbPath);
    if (dbStat && sameFile(*dbStat, *sourceStat))
        throw BackupError(source + " is the database itself");

    RestoreResult result;
    std::string tempPath;
    util::FileDescriptor temp;
    try {
        temp = util::makeTempFileBeside(dbPath, "restore", tempPath);
    } catch (const std::system_error& e) {
        throw BackupError(std::string("cannot write beside the database: ") + e.what());
    }
    util::RemoveOnExit tempFile(tempPath);
    util::RemoveOnExit tempLog(tempPath + "-wal");
    util::RemoveOnExit tempIndex(tempPath + "-shm");
    util::RemoveOnExit tempJournal(tempPath + "-journal");
    try {
        util::FileDescriptor in = util::openFile(source, O_RDONLY);
        if (util::startsWithGzipMagic(in.get())) {
            util::gunzipFile(in.get(), temp.get());
        } else {
            util::copyAll(in.get(), temp.get());
            // A database file copied from a server that did not close it: its log belongs to it.
            if (fileSize(source + "-wal") > 0) {
                util::FileDescriptor logIn = util::openFile(source + "-wal", O_RDONLY);
                util::FileDescriptor logOut =
                    util::openFile(tempPath + "-wal", O_WRONLY | O_CREAT | O_EXCL, 0600);
                util::copyAll(logIn.get(), logOut.get());
            }
        }
        util::syncFile(temp.get(), tempPath);

        Connection copy(plainFileName(tempPath), SQLITE_OPEN_READWRITE);
        if (const auto rows = checkRows(copy, "PRAGMA integrity_check");
            rows.size() != 1 || rows.front() != "ok")
            throw BackupError(source + " is damaged: " + problemsText(rows));
        checkOurKind(copy, source);
        const auto hostId = storedHostId(copy);
        if (!hostId) throw BackupError(source + " is not a Quillaby database (it has no host id)");
        result.hostId = *hostId;
        result.readings = countReadings(copy);
        leaveWriteAheadLog(copy);
        copy.close();
        util::syncFile(temp.get(), tempPath);
    } catch (...) {
        rethrowAsBackupError(source, "reading");
    }

    // The restored file takes the place of the old one as the service had it: its owner and
    // its mode (a restore run as root must not leave a file the service cannot write).
    if (dbStat) {
        ::fchmod(temp.get(), dbStat->st_mode & 07777);
        if (::geteuid() == 0) {
            [[maybe_unused]] const int ignored =
                ::fchown(temp.get(), dbStat->st_uid, dbStat->st_gid);
        }
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(temp.get(), 0666 & ~mask);
        const auto folder = statOf(util::folderOf(dbPath));
        if (::geteuid() == 0 && folder) {
            [[maybe_unused]] const int ignored =
                ::fchown(temp.get(), folder->st_uid, folder->st_gid);
        }
    }

    if (dbStat) {
        const util::LocalTime t = util::toLocal(now);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day,
                      t.hour, t.minute, t.second);
        const std::string kept = dbPath + ".before-restore-" + stamp;
        if (statOf(kept)) throw BackupError(kept + " exists already; try again in a second");
        // A hard link keeps the database at its path until the new one replaces it.
        bool linked = ::link(dbPath.c_str(), kept.c_str()) == 0;
        if (!linked && ::rename(dbPath.c_str(), kept.c_str()) != 0)
            throw BackupError("cannot keep the database as " + kept + ": " +
                              util::errnoText(errno));
        // The log of the old file goes with it (it may hold the last readings of a server that
        // did not stop cleanly); left at the path, it would be read into the restored file.
        if (::rename((dbPath + "-wal").c_str(), (kept + "-wal").c_str()) != 0 && errno != ENOENT) {
            const std::string reason = util::errnoText(errno);
            if (linked)
                ::unlink(kept.c_str());
            else
                ::rename(kept.c_str(), dbPath.c_str());
            throw BackupError("cannot move " + dbPath + "-wal aside: " + reason);
        }
        ::unlink((dbPath + "-shm").c_str());
        result.keptAs = kept;
    }
    if (::rename(tempPath.c_str(), dbPath.c_str()) != 0)
        throw BackupError("cannot put the copy in place of " + dbPath + ": " +
                          util::errnoText(errno) +
                          (result.keptAs ? "; the database is kept as " + *result.keptAs : ""));
    tempFile.release();
    try {
        util::syncFolderOf(dbPath);
    } catch (const std::system_error&) {
        // The rename stands; only its durability across a power cut right now is in doubt.
    }
    return result;
}

namespace {

constexpr std::string_view kDailyPrefix = "quillaby-";
constexpr std::string_view kDailySuffix = ".db.gz";

bool isDailyBackupName(std::string_view name) {
    if (!name.starts_with(kDailyPrefix) || !name.ends_with(kDailySuffix)) return false;
    name.remove_prefix(kDailyPrefix.size());
    name.remove_suffix(kDailySuffix.size());
    if (name.size() != 10) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
    }
    return true;
}

}  // namespace

std::string dailyBackupName(const std::string& day) {
    return std::string(kDailyPrefix) + day + std::string(kDailySuffix);
}

std::vector<std::string> dailyBackups(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        if (isDailyBackupName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // The date is the only part that differs, and its text sorts in date order.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> pruneDailyBackups(const std::string& folder, std::size_t keep) {
    std::vector<std::string> names = dailyBackups(folder);
    std::vector<std::string> removed;
    for (std::size_t i = 0; i + keep < names.size(); ++i) {
        if (::unlink((folder + "/" + names[i]).c_str()) == 0) removed.push_back(names[i]);
    }
    return removed;
}

}  // namespace quillaby::db
