// The running server's daily backups on a fake clock: due at 03:30 local time, one file per
// day named by its date, the oldest beyond the number kept removed, a console line each; a
// failed backup keeps the older ones and says why in the status and to the hook.
#include <filesystem>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "db/async/async_database.h"
#include "db/async/backups.h"
#include "db/server_database.h"
#include "process.h"

namespace quillaby::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillaby::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

util::TimePoint at(int y, unsigned m, unsigned d, int hour, int minute, int second = 0) {
    return util::fromLocal({y, static_cast<int>(m), static_cast<int>(d), hour, minute, second, 0});
}

// Runs a coroutine on the loop until it is done (the backups' own timer may keep waiting).
template <typename T>
T run(boost::asio::io_context& io, awaitable<T> work) {
    auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.restart();
    while (done.wait_for(0s) != std::future_status::ready) io.run_one_for(100ms);
    return done.get();
}

std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DailyBackups, DueAt0330LocalTime) {
    struct Case {
        util::TimePoint now;
        util::TimePoint next;
    };
    for (const Case& c : {Case{at(2024, 5, 1, 3, 29, 59), at(2024, 5, 1, 3, 30)},
                          Case{at(2024, 5, 1, 3, 30), at(2024, 5, 2, 3, 30)},
                          Case{at(2024, 5, 1, 23, 0), at(2024, 5, 2, 3, 30)},
                          Case{at(2024, 12, 31, 12, 0), at(2025, 1, 1, 3, 30)}})
        EXPECT_EQ(nextDailyBackup(c.now), c.next) << util::localTimeText(c.now);
}

TEST(DailyBackups, OneADayKeepingTheNewest) {
    TempDir dir;
    const std::string path = dir.file("q.db");
    {
        ServerDatabase db(path);
        db.open();
        for (int i = 0; i < 50; ++i) db.insertReading(31, 7, "SCM", 1000 + i);
    }
    const fs::path folder = dir.path() / "backups";
    fs::create_directory(folder);
    // Not one of ours: never removed.
    std::ofstream(folder / "notes.txt") << "mine";

    boost::asio::io_context io;
    AsyncDatabase database(path);
    util::TimePoint now = at(2024, 5, 1, 12, 0);
    std::vector<std::string> out;
    std::vector<std::string> errors;
    std::vector<std::optional<std::string>> outcomes;
    BackupEnvironment environment;
    environment.dir = folder.string();
    environment.keep = 3;
    Backups backups(
        io.get_executor(), database, path, environment,
        [&](bool error, const std::string& line) { (error ? errors : out).push_back(line); },
        [&now] { return now; });
    backups.setOutcomeHook([&](const std::optional<std::string>& e) { outcomes.push_back(e); });
    run(io, backups.start());
    EXPECT_EQ(backups.nextDue(), at(2024, 5, 2, 3, 30));

    for (unsigned day = 2; day <= 6; ++day) {
        now = at(2024, 5, day, 3, 29);
        run(io, backups.check());
        EXPECT_EQ(out.size(), day - 2) << "a backup before 03:30";
        now = at(2024, 5, day, 3, 30, 5);
        run(io, backups.check());
        run(io, backups.check());  // once a day, however often it looks
        ASSERT_EQ(out.size(), day - 1);
        EXPECT_THAT(out.back(), HasSubstr("[backup] Backup written to " + folder.string() +
                                          "/quillaby-2024-05-0" + std::to_string(day) +
                                          ".db.gz: 50 readings, "));
    }
    EXPECT_THAT(filesIn(folder),
                ElementsAre("notes.txt", "quillaby-2024-05-04.db.gz", "quillaby-2024-05-05.db.gz",
                            "quillaby-2024-05-06.db.gz"));
    EXPECT_THAT(out.back(), HasSubstr("; removed quillaby-2024-05-03.db.gz"));
    EXPECT_EQ(backups.status().last, "2024-05-06T03:30:05.000");
    EXPECT_EQ(backups.status().lastBytes, fs::file_size(folder / "quillaby-2024-05-06.db.gz"));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(outcomes.size(), 5u);

    // The folder gone (a stick pulled out): the backup fails, says why, and the next day tries
    // again.
    fs::rename(folder, dir.path() / "elsewhere");
    now = at(2024, 5, 7, 4, 0);
    run(io, backups.check());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("[backup] Backup to " + folder.string() +
                                     "/quillaby-2024-05-07.db.gz failed: "));
    EXPECT_TRUE(backups.status().lastError.has_value());
    EXPECT_EQ(outcomes.back(), backups.status().lastError);
    EXPECT_EQ(backups.nextDue(), at(2024, 5, 8, 3, 30));
    fs::rename(dir.path() / "elsewhere", folder);
    now = at(2024, 5, 8, 3, 31);
    run(io, backups.check());
    EXPECT_EQ(backups.status().lastError, std::nullopt);
    EXPECT_EQ(outcomes.back(), std::nullopt);
    EXPECT_EQ(filesIn(folder).back(), "quillaby-2024-05-08.db.gz");
    EXPECT_EQ(filesIn(folder).size(), 4u);

    backups.stop();
    io.poll();
}

}  // namespace
}  // namespace quillaby::db
