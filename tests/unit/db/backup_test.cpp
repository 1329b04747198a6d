// Copies of the database and the way back: a copy taken while readings are being stored holds
// every reading stored before it began and passes integrity_check; compressed copies restore;
// an existing file is replaced only when asked; a restore keeps the file it replaces and
// refuses a copy that is damaged or not of this server; a copy of the earliest layout comes
// back and is brought up to date by the next open.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/backup.h"
#include "db/server_database.h"
#include "db_test_support.h"
#include "util/files.h"
#include "util/gzip.h"

namespace quillaby::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::scalarInt;
using testing::scalarText;
using testing::TempDir;

// A server's database with `readings` readings of one meter and a known host id.
void makeDatabase(const std::string& path, int readings, const std::string& hostId) {
    ServerDatabase db(path);
    db.open();
    db.setSetting("host_id", hostId);
    // One transaction for all inserts keeps building 20000 readings fast. Every reading goes to
    // the meter with ert id 4242.
    Transaction transaction(db.connection());
    for (int i = 0; i < readings; ++i) db.insertReading(4242, 7, "SCM", 1000 + i);
    transaction.commit();
    db.close();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, std::string_view text) {
    // The temporary stream truncates any existing file and is flushed and closed at the end of the
    // statement.
    std::ofstream(path, std::ios::binary) << text;
}

// The files of a folder whose names start with `prefix`.
std::vector<std::string> filesStartingWith(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) names.push_back(name);
    }
    // Names are sorted so that two listings compare equal whatever order the directory returns.
    std::sort(names.begin(), names.end());
    return names;
}

std::string integrity(const std::string& path) {
    // A read-only connection checks the file without changing it.
    Connection c(path, SQLITE_OPEN_READONLY);
    return scalarText(c, "PRAGMA integrity_check");
}

TEST(Backup, CopyDuringAStreamOfReadingsHoldsEveryReadingStoredBefore) {
    TempDir dir;
    const std::string path = dir.file("live.db");
    // 20000 readings make the copy span enough pages to take many 8-page steps.
    makeDatabase(path, 20000, "0123456789ab");

    // A second connection stores readings one by one, as the server does, all through the copy.
    std::atomic<bool> stop = false;
    std::atomic<std::int64_t> lastStored = 0;
    std::atomic<std::int64_t> storedDuringCopy = 0;
    std::atomic<bool> copying = false;
    std::thread writer([&] {
        ServerDatabase db(path);
        db.open();
        // The writer uses its own connection and stores one reading per statement until stop is
        // set, as the server does.
        for (int i = 0; !stop; ++i) {
            db.insertReading(4243, 7, "SCM", i);
            // Row ids rise by one from the 20000 already stored, so lastStored is also a count of
            // rows up to it.
            lastStored = db.connection().lastInsertRowId();
            if (copying) ++storedDuringCopy;
        }
        db.close();
    });
    while (lastStored == 0) std::this_thread::yield();

    // storedBefore is read before copying is set, so every reading with an id up to it was
    // committed before the copy started.
    const std::int64_t storedBefore = lastStored;
    copying = true;
    // Small steps with pauses: many steps, each of which a write could have restarted.
    const BackupResult result =
        backupDatabase(path, dir.file("copy.db"), false, {.pagesPerStep = 8, .pause = 1ms});
    copying = false;
    stop = true;
    writer.join();

    // A nonzero count shows the writer kept storing while the copy ran, instead of waiting for it.
    EXPECT_GT(storedDuringCopy, 0) << "storing waited for the copy";
    EXPECT_EQ(integrity(dir.file("copy.db")), "ok");
    Connection copy(dir.file("copy.db"), SQLITE_OPEN_READONLY);
    // Ids run from 1 without gaps, so a count equal to storedBefore means not one of the earlier
    // readings is missing.
    EXPECT_EQ(scalarInt(copy, "SELECT COUNT(*) FROM readings WHERE id <= " +
                                  std::to_string(storedBefore)),
              storedBefore);
    // result.readings reports what the copy holds, which may include readings stored while it ran.
    EXPECT_EQ(scalarInt(copy, "SELECT COUNT(*) FROM readings"), result.readings);
    EXPECT_GE(result.readings, storedBefore);
    // result.bytes is the size of the file written, here an uncompressed copy.
    EXPECT_EQ(result.bytes, fs::file_size(dir.file("copy.db")));
    // A single file: nobody needs its log to read it.
    EXPECT_EQ(scalarText(copy, "PRAGMA journal_mode"), "delete");
    EXPECT_THAT(filesStartingWith(dir.path(), "copy.db"), ::testing::ElementsAre("copy.db"));
}

TEST(Backup, CompressedCopyRestoresWithItsHostId) {
    TempDir dir;
    makeDatabase(dir.file("a.db"), 500, "a1b2c3d4e5f6");
    // The .gz destination gives a gzip file, as its magic bytes below show.
    const BackupResult result = backupDatabase(dir.file("a.db"), dir.file("a.db.gz"), false);
    EXPECT_EQ(result.readings, 500);
    {
        const util::FileDescriptor gz = util::openFile(dir.file("a.db.gz"), O_RDONLY);
        EXPECT_TRUE(util::startsWithGzipMagic(gz.get()));
    }
    // The compressed copy is smaller than the database it came from.
    EXPECT_LT(result.bytes, fs::file_size(dir.file("a.db")));

    // Onto a new machine: no database there yet.
    const RestoreResult restored =
        restoreDatabase(dir.file("a.db.gz"), dir.file("new.db"), util::now());
    // keptAs stays empty because no file existed at new.db to set aside.
    EXPECT_EQ(restored.readings, 500);
    EXPECT_EQ(restored.hostId, "a1b2c3d4e5f6");
    EXPECT_EQ(restored.keptAs, std::nullopt);
    ServerDatabase db(dir.file("new.db"));
    db.open();
    // The opened database keeps the restored host id instead of making a new one.
    EXPECT_EQ(db.ensureHostId(), "a1b2c3d4e5f6");
    EXPECT_EQ(db.recentReadings(*db.getMeterIdByErtId(4242), -1).size(), 500u);
}

TEST(Backup, ExistingDestinationIsReplacedOnlyWhenAsked) {
    TempDir dir;
    makeDatabase(dir.file("q.db"), 10, "0123456789ab");
    writeFile(dir.file("old.db.gz"), "keep me");
    try {
        // Without the replace flag an existing destination is refused, and its content stays as it
        // was.
        backupDatabase(dir.file("q.db"), dir.file("old.db.gz"), false);
        FAIL() << "replaced without --force";
    } catch (const BackupError& e) {
        EXPECT_EQ(std::string(e.what()),
                  dir.file("old.db.gz") + " exists; add --force to replace it");
    }
    EXPECT_EQ(readFile(dir.file("old.db.gz")), "keep me");

    // With replace set, the same call succeeds and overwrites the old file.
    EXPECT_EQ(backupDatabase(dir.file("q.db"), dir.file("old.db.gz"), true).readings, 10);
    EXPECT_NE(readFile(dir.file("old.db.gz")), "keep me");
    // No temporary is left beside it, whichever way it went.
    EXPECT_THAT(filesStartingWith(dir.path(), "old.db.gz"), ::testing::ElementsAre("old.db.gz"));
}

// One refused backup: its name becomes the test's suffix, and its source and destination are file
// names in the temporary folder.
struct RefusedBackup {
    std::string name;
    std::string source;  // in the temporary folder
    std::string dest;
    bool replace;
    std::string message;  // $ stands for the folder
};

class RefusedBackups : public ::testing::TestWithParam<RefusedBackup> {};

TEST_P(RefusedBackups, SayWhyAndChangeNothing) {
    const RefusedBackup& c = GetParam();
    TempDir dir;
    makeDatabase(dir.file("q.db"), 3, "0123456789ab");
    fs::create_directory(dir.path() / "folder");
    writeFile(dir.file("notes.txt"), "not a database");
    const std::string before = readFile(dir.file("q.db"));
    const auto listing = filesStartingWith(dir.path(), "");
    std::string message = c.message;
    // Each '$' is replaced with the folder's path in turn until none remain.
    for (std::size_t at; (at = message.find('$')) != std::string::npos;)
        message.replace(at, 1, dir.path().string());
    try {
        backupDatabase(dir.file(c.source), dir.file(c.dest), c.replace);
        FAIL() << "no error";
    } catch (const BackupError& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
    // A refused backup leaves the database's bytes and the folder's list of files exactly as they
    // were.
    EXPECT_EQ(readFile(dir.file("q.db")), before);
    EXPECT_EQ(filesStartingWith(dir.path(), ""), listing);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedBackups,
    ::testing::Values(
        // A mistyped --db must not create an empty database to copy.
        RefusedBackup{"MissingDatabase", "nothing.db", "x.db.gz", false,
                      "no database at $/nothing.db"},
        RefusedBackup{"TheDatabaseItself", "q.db", "q.db", true, "$/q.db is the database itself"},
        RefusedBackup{
            "AFolder", "q.db", "folder", true,
            "$/folder is a folder; give a file name in it, such as $/folder/quillaby.db.gz"},
        RefusedBackup{"NotADatabase", "notes.txt", "x.db", false,
                      "$/notes.txt is not a SQLite database"},
        RefusedBackup{"MissingFolder", "q.db", "no/such/x.db", false,
                      "cannot create a file beside $/no/such/x.db: No such file or directory"}),
    [](const auto& test) { return test.param.name; });

TEST(Backup, DatabaseOfAnotherProgramIsRefused) {
    TempDir dir;
    {
        // A SQLite file of another program, with no meters table.
        Connection other(dir.file("other.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        other.exec("CREATE TABLE recipes (name TEXT)");
    }
    try {
        backupDatabase(dir.file("other.db"), dir.file("x.db"), false);
        FAIL() << "no error";
    } catch (const BackupError& e) {
        EXPECT_EQ(std::string(e.what()),
                  dir.file("other.db") + " is not a Quillaby database (it has no meters table)");
    }
    // Refusing this source creates no destination file.
    EXPECT_FALSE(fs::exists(dir.file("x.db")));
}

TEST(Restore, KeepsTheReplacedFileWithItsLog) {
    TempDir dir;
    // The copy comes from a different database (7 readings, host id of a's) than the one it will
    // replace (3 readings, host id of b's).
    makeDatabase(dir.file("backup-src.db"), 7, "aaaaaaaaaaaa");
    backupDatabase(dir.file("backup-src.db"), dir.file("copy.db.gz"), false);
    const std::string path = dir.file("q.db");
    makeDatabase(path, 3, "bbbbbbbbbbbb");
    // A server that did not stop cleanly: its last readings are still in the log.
    {
        ServerDatabase db(path);
        db.open();
        // With automatic checkpoints off, the next reading stays in the -wal file and is not moved
        // into the main file.
        db.connection().exec("PRAGMA wal_autocheckpoint=0");
        db.insertReading(4242, 7, "SCM", 9999);
        // The log and its index are copied while open, because closing checkpoints them away.
        // Writing them back recreates the files an unclean stop leaves.
        const std::string log = readFile(path + "-wal");
        const std::string index = readFile(path + "-shm");
        db.close();
        writeFile(path + "-wal", log);  // as the crash left them
        writeFile(path + "-shm", index);
    }

    // The given time becomes the kept file's suffix: 2024-05-01 13:45:07 gives 20240501-134507.
    const RestoreResult result =
        restoreDatabase(dir.file("copy.db.gz"), path, testing::at(2024, 5, 1, 13, 45, 7));
    EXPECT_EQ(result.readings, 7);
    EXPECT_EQ(result.hostId, "aaaaaaaaaaaa");
    const std::string kept = path + ".before-restore-20240501-134507";
    EXPECT_EQ(result.keptAs, kept);
    // The log and index move with the kept file, so none is left beside the restored database.
    EXPECT_FALSE(fs::exists(path + "-wal"));
    EXPECT_FALSE(fs::exists(path + "-shm"));
    {
        ServerDatabase old(kept);
        old.open();
        EXPECT_EQ(old.ensureHostId(), "bbbbbbbbbbbb");
        // 4 readings are the 3 from makeDatabase plus the 1 that was still in the log, so the kept
        // file includes what the log held.
        EXPECT_EQ(scalarInt(old.connection(), "SELECT COUNT(*) FROM readings"), 4);
    }
    ServerDatabase db(path);
    db.open();
    EXPECT_EQ(db.ensureHostId(), "aaaaaaaaaaaa");
    // The restored database holds exactly the copy's 7 readings, with nothing carried over from
    // the log.
    EXPECT_EQ(scalarInt(db.connection(), "SELECT COUNT(*) FROM readings"), 7);
    EXPECT_EQ(scalarText(db.connection(), "PRAGMA integrity_check"), "ok");
}

struct RefusedRestore {
    std::string name;
    // make writes the source file, named src, into the folder before the restore is tried.
    std::function<void(const TempDir&)> make;  // writes "src"
    std::string message;                       // $ stands for the folder
};

class RefusedRestores : public ::testing::TestWithParam<RefusedRestore> {};

TEST_P(RefusedRestores, LeaveTheDatabaseAsItWas) {
    const RefusedRestore& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("q.db");
    makeDatabase(path, 3, "bbbbbbbbbbbb");
    // The source is made before the listing is taken, so the listing includes it.
    c.make(dir);
    const std::string before = readFile(path);
    const auto listing = filesStartingWith(dir.path(), "");
    std::string message = c.message;
    for (std::size_t at; (at = message.find('$')) != std::string::npos;)
        message.replace(at, 1, dir.path().string());
    try {
        restoreDatabase(dir.file("src"), path, util::now());
        FAIL() << "no error";
    } catch (const BackupError& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(filesStartingWith(dir.path(), ""), listing);
}

// A copy with the header of a page in its middle overwritten.
void makeDamaged(const TempDir& dir) {
    makeDatabase(dir.file("good.db"), 3000, "cccccccccccc");
    backupDatabase(dir.file("good.db"), dir.file("src"), false);
    fs::remove(dir.file("good.db"));
    Connection c(dir.file("src"), SQLITE_OPEN_READONLY);
    // Page size and page count are read and the connection is closed before the file is opened for
    // writing.
    const std::int64_t page = scalarInt(c, "PRAGMA page_size");
    const std::int64_t pages = scalarInt(c, "PRAGMA page_count");
    c.close();
    std::fstream f(dir.file("src"), std::ios::in | std::ios::out | std::ios::binary);
    // The offset pages / 2 × page is the start of a page: for example, 40 pages of 4096 bytes give
    // 81920.
    f.seekp(pages / 2 * page);
    f << std::string(16, '\xff');
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedRestores,
    ::testing::Values(
        RefusedRestore{"Missing", [](const TempDir&) {}, "no file at $/src"},
        RefusedRestore{"Text", [](const TempDir& d) { writeFile(d.file("src"), "hello, world\n"); },
                       "$/src is not a SQLite database"},
        RefusedRestore{"CutShortGzip",
                       [](const TempDir& d) {
                           // Half of a real gzip copy is used as the source, and the files it came
                           // from are removed so that only src is added.
                           makeDatabase(d.file("good.db"), 100, "cccccccccccc");
                           backupDatabase(d.file("good.db"), d.file("good.db.gz"), false);
                           const std::string gz = readFile(d.file("good.db.gz"));
                           writeFile(d.file("src"), gz.substr(0, gz.size() / 2));
                           fs::remove(d.file("good.db"));
                           fs::remove(d.file("good.db.gz"));
                       },
                       "$/src: the gzip file is cut short"},
        RefusedRestore{"AnotherProgram",
                       [](const TempDir& d) {
                           Connection c(d.file("src"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
                           c.exec("CREATE TABLE recipes (name TEXT)");
                       },
                       "$/src is not a Quillaby database (it has no meters table)"},
        RefusedRestore{"NoHostId",
                       [](const TempDir& d) {
                           // A real database whose host_id row is deleted, so it fails only the
                           // host id check.
                           makeDatabase(d.file("src"), 1, "x");
                           Connection c(d.file("src"), SQLITE_OPEN_READWRITE);
                           c.exec("DELETE FROM settings WHERE key='host_id'");
                       },
                       "$/src is not a Quillaby database (it has no host id)"}),
    [](const auto& test) { return test.param.name; });

// The damaged copy's message names what integrity_check found, which is SQLite's wording.
TEST(Restore, DamagedCopyIsNamedAsSuch) {
    TempDir dir;
    makeDatabase(dir.file("q.db"), 3, "bbbbbbbbbbbb");
    makeDamaged(dir);
    try {
        restoreDatabase(dir.file("src"), dir.file("q.db"), util::now());
        FAIL() << "no error";
    } catch (const BackupError& e) {
        // Only the prefix is checked, since SQLite's own wording follows it.
        EXPECT_THAT(e.what(), ::testing::StartsWith(dir.file("src") + " is damaged: "));
    }
}

// The first layout a server wrote: six tables, four indexes, no figures of usage, no owner.
TEST(Restore, CopyOfTheFirstLayoutIsBroughtUpToDateByTheNextOpen) {
    TempDir dir;
    {
        Connection old(dir.file("first.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // The old layout lacks the newer tables and columns, but it has the meters table and host
        // id that a restore requires.
        for (const char* sql : {
                 "CREATE TABLE addresses (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT NOT "
                 "NULL, street TEXT NOT NULL DEFAULT '', city TEXT NOT NULL DEFAULT '', state "
                 "TEXT NOT NULL DEFAULT '', zip TEXT NOT NULL DEFAULT '', lat REAL, lng REAL, "
                 "added_at TEXT NOT NULL)",
                 "CREATE TABLE meters (id INTEGER PRIMARY KEY AUTOINCREMENT, ert_id INTEGER NOT "
                 "NULL UNIQUE, name TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL DEFAULT "
                 "'unknown', protocol TEXT NOT NULL DEFAULT '', address_id INTEGER REFERENCES "
                 "addresses(id), added_at TEXT NOT NULL)",
                 "CREATE TABLE readings (id INTEGER PRIMARY KEY AUTOINCREMENT, meter_id INTEGER "
                 "NOT NULL REFERENCES meters(id), consumption INTEGER NOT NULL, timestamp TEXT "
                 "NOT NULL, protocol TEXT NOT NULL)",
                 "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)",
                 "CREATE INDEX idx_readings_meter ON readings(meter_id, timestamp DESC)",
                 "PRAGMA journal_mode=WAL",
                 "INSERT INTO settings VALUES ('host_id', '00112233aabb')",
                 "INSERT INTO meters(ert_id, name, kind, protocol, added_at) VALUES (77, "
                 "'Meter 77', 'electric', 'SCM', '2024-05-01T10:00:00.000')",
                 "INSERT INTO readings(meter_id, consumption, timestamp, protocol) VALUES "
                 "(1, 100, '2024-05-01T10:00:00.000', 'SCM'), (1, 160, "
                 "'2024-05-01T11:00:00.000', 'SCM')",
             })
            old.exec(sql);
    }
    // A backup of the old layout is accepted, and it counts the 2 readings inserted above.
    EXPECT_EQ(backupDatabase(dir.file("first.db"), dir.file("first.db.gz"), false).readings, 2);

    const std::string path = dir.file("q.db");
    // A database already exists at path, so the restore replaces it.
    makeDatabase(path, 1, "bbbbbbbbbbbb");
    EXPECT_EQ(restoreDatabase(dir.file("first.db.gz"), path, util::now()).hostId, "00112233aabb");
    // The fixed clock sets now to 2024-05-01 12:00, so the last 24 hours include both readings at
    // 10:00 and 11:00.
    testing::FixedClock clock(testing::at(2024, 5, 1, 12));
    ServerDatabase db(path);
    // Opening migrates the restored layout, and the reads below depend on the added columns and
    // figures.
    db.open();
    EXPECT_EQ(db.ensureHostId(), "00112233aabb");
    const auto meterId = db.getMeterIdByErtId(77);
    ASSERT_TRUE(meterId);
    // A meter from the old layout, which had no hidden column, opens as not hidden.
    EXPECT_FALSE(db.allMeters().front().hidden);
    const auto hours = db.hourlyUsage(*meterId, 24);
    ASSERT_FALSE(hours.empty());
    EXPECT_EQ(hours[0].hour, "2024-05-01T10:00:00");
    // The 10:00 hour's usage is 160 − 100 = 60, the difference between the two readings.
    EXPECT_DOUBLE_EQ(hours[0].delta, 60);
}

}  // namespace
}  // namespace quillaby::db
