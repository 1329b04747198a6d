// The storage alert's conditions in words, and the one line start-up prints when the database
// cannot be opened.
#include "server/storage_watch.h"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/sqlite.h"
#include "process.h"

namespace quillaby::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::int64_t kGB = 1'000'000'000;

TEST(StorageProblem, EachConditionIsNamedAndTheReserveIsTheLargerOfTheTwo) {
    struct Case {
        const char* name;
        StorageConditions conditions;
        std::optional<std::string> problem;
    };
    const Case cases[] = {
        {"all well", {DiskSpace{16 * kGB, 8 * kGB, false}, std::nullopt, false, std::nullopt},
         std::nullopt},
        // 5 % of 16 GB is 800 MB, above 200 MB.
        {"below 5 %", {DiskSpace{16 * kGB, 799'000'000, false}, 1s, false, std::nullopt},
         "The disk holding q.db has 799.0 MB free, less than 800.0 MB"},
        {"at 5 %", {DiskSpace{16 * kGB, 800'000'000, false}, 1s, false, std::nullopt},
         std::nullopt},
        // 5 % of 2 GB is 100 MB: 200 MB is the larger.
        {"below 200 MB", {DiskSpace{2 * kGB, 150'000'000, false}, std::nullopt, false, std::nullopt},
         "The disk holding q.db has 150.0 MB free, less than 200.0 MB"},
        {"waited a minute", {DiskSpace{16 * kGB, 8 * kGB, false}, 60s, false, "disk I/O error"},
         std::nullopt},
        {"waited longer", {DiskSpace{16 * kGB, 8 * kGB, false}, 75s, false, "disk I/O error"},
         "Readings have waited 75 s to be stored (disk I/O error)"},
        {"read-only file system", {DiskSpace{16 * kGB, 8 * kGB, true}, std::nullopt, false,
                                   std::nullopt},
         "The database q.db cannot be written (read-only)"},
        {"read-only write", {DiskSpace{16 * kGB, 8 * kGB, false}, 2s, true, "attempt to write"},
         "The database q.db cannot be written (read-only)"},
        {"all at once", {DiskSpace{2 * kGB, 0, true}, 61s, true, std::nullopt},
         "The database q.db cannot be written (read-only); readings have waited 61 s to be "
         "stored; the disk holding q.db has 0.0 MB free, less than 200.0 MB"},
        {"disk unknown", {std::nullopt, std::nullopt, false, std::nullopt}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(storageProblem("q.db", c.conditions), c.problem) << c.name;
}

TEST(DatabaseOpenError, FailuresAreNamedPlainly) {
    testing::TempDir dir;
    const std::string path = dir.file("q.db");
    struct Case {
        int code;
        std::string text;
    };
    const Case cases[] = {
        {SQLITE_NOTADB, "cannot open database '" + path + "': the file is not a SQLite database"},
        {SQLITE_READONLY, "cannot open database '" + path +
                              "': the database cannot be written (read-only file or folder)"},
        {SQLITE_BUSY, "cannot open database '" + path + "': another program holds a lock on it"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(databaseOpenError(path, db::SqliteError(c.code, "opening the database", "x")),
                  c.text);
    }
    // SQLITE_FULL is a full disk, whatever the free space says now.
    EXPECT_THAT(databaseOpenError(path, db::SqliteError(SQLITE_FULL, "updating", "full")),
                ::testing::MatchesRegex("the disk holding .*/q.db is full \\([0-9]+ bytes free\\)"));
    EXPECT_THAT(databaseOpenError(dir.file("no/such/q.db"),
                                  db::SqliteError(SQLITE_CANTOPEN, "opening", "unable to open")),
                HasSubstr("its folder '" + dir.file("no/such") + "' does not exist"));
}

}  // namespace
}  // namespace quillaby::server
