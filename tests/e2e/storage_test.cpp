// Storage faults in the running server: start-up refuses a database it cannot write, and
// while running a lock held by another program, a removed folder or a full disk lose no
// reading that was printed, say so on standard error and leave the API answering.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/server_database.h"
#include "db/sqlite.h"
#include "exposition.h"
#include "server_fixture.h"
#include "synth.h"

namespace quillaby::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
using Stream = Process::Stream;

bool isReadingLine(const std::string& line) {
    return line.starts_with("[") && line.find(" ERT=") != std::string::npos;
}

// Twenty seconds of signal streamed at the real rate: a reading about every 0.2 s.
class StorageFaults : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        signalDir = new TempDir();
        std::vector<iqgen::Packet> packets;
        for (int i = 0; i < 100; ++i)
            packets.push_back({iqgen::Protocol::Scm, 7000 + i % 5, 7, 1000 + i});
        iqgen::SynthOptions options;
        options.snrDb = 25;
        options.gapMinSamples = 440'000;
        options.gapMaxSamples = 500'000;
        const auto signal = iqgen::synthesise(packets, options);
        std::ofstream(signalFile(), std::ios::binary)
            .write(reinterpret_cast<const char*>(signal.samples.data()),
                   static_cast<std::streamsize>(signal.samples.size()));
    }
    static void TearDownTestSuite() { delete signalDir; }
    static std::string signalFile() { return signalDir->file("meters.cu8"); }

    void start(const std::string& dbPath) {
        run.start({"--db", dbPath}, {{"QUILLABY_FAKE_USB_DEVICES", "0bda:2838"},
                                     {"QUILLABY_FAKE_USB_RATE", "realtime"},
                                     {"QUILLABY_FAKE_USB_IQ", signalFile()}});
    }
    // Reads standard output until `count` more reading lines came; returns how many so far.
    std::size_t readReadings(std::size_t count) {
        const std::size_t goal = printed + count;
        while (printed < goal) {
            const auto line = run.process->readLine(Stream::Out, std::chrono::seconds(10));
            if (!line) {
                ADD_FAILURE() << "no reading line within 10 s";
                break;
            }
            if (isReadingLine(*line)) ++printed;
        }
        return printed;
    }
    // Stops the server and counts every reading line it printed.
    void stop() {
        run.process->signal(SIGINT);
        EXPECT_EQ(run.process->wait(std::chrono::seconds(20)), 0);
        std::istringstream rest(run.process->drain(Stream::Out));
        for (std::string line; std::getline(rest, line);)
            if (isReadingLine(line)) ++printed;
    }
    static std::int64_t storedRows(const std::string& path) {
        db::ServerDatabase database(path);
        database.open();
        db::Statement st(database.connection(), "SELECT COUNT(*) FROM readings");
        st.step();
        return st.column(0).getInt64();
    }
    Json getJson(const std::string& target) {
        const auto response = httpRequest(run.port, "GET", target, std::chrono::seconds(1));
        EXPECT_EQ(response.status, 200) << target;
        return Json::parse(response.body);
    }

    static inline TempDir* signalDir = nullptr;
    ServerRun run;
    std::size_t printed = 0;
};

TEST_F(StorageFaults, ALockHeldElsewhereDelaysStoringButNotTheApiAndLosesNothing) {
    const std::string path = run.dir.file("test.db");
    start(path);
    readReadings(3);
    {
        db::Connection other(path, 0x2 /* SQLITE_OPEN_READWRITE */);
        other.exec("BEGIN IMMEDIATE");
        other.exec("INSERT OR REPLACE INTO settings(key, value) VALUES ('held', '1')");
        // Five seconds of lock; the connection waits 2 s for a lock, so storing fails.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        double slowest = 0;
        while (std::chrono::steady_clock::now() < end) {
            const auto started = std::chrono::steady_clock::now();
            // The limit catches an event loop that waits for the lock (2 s and more).
            const auto health = httpRequest(run.port, "GET", "/health", std::chrono::seconds(1));
            ASSERT_EQ(health.status, 200);
            slowest = std::max(slowest, std::chrono::duration<double, std::milli>(
                                            std::chrono::steady_clock::now() - started)
                                            .count());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::printf("slowest /health while the lock was held: %.1f ms\n", slowest);
        const auto failing = run.process->readUntil(
            Stream::Err, "Storage error: cannot store readings: ", std::chrono::seconds(1), true);
        EXPECT_THAT(failing.back(), HasSubstr("database is locked"));
        const Json status = getJson("/api/status");
        EXPECT_GT(status["readings"]["pending"].get<int>(), 0);
        EXPECT_THAT(status["storage"]["last_error"].get<std::string>(),
                    HasSubstr("database is locked"));
        EXPECT_EQ(status["radio"]["state"], "streaming");
        const auto metrics =
            parseExposition(httpRequest(run.port, "GET", "/metrics", std::chrono::seconds(1)).body);
        EXPECT_GT(metrics.at("quillaby_readings_pending"), 0);
        EXPECT_EQ(metrics.at("quillaby_storage_failing"), 1);
        other.exec("COMMIT");
    }
    const auto recovered = run.process->readUntil(Stream::Err, "Storage recovered: stored ",
                                                  std::chrono::seconds(10), true);
    EXPECT_THAT(recovered.back(), ::testing::EndsWith(" delayed readings"));
    readReadings(2);
    const Json status = getJson("/api/status");
    EXPECT_EQ(status["storage"]["last_error"], nullptr);
    // The signal's five meters, under the bound on registered meters.
    EXPECT_EQ(status["meters"], Json::parse(R"({"registered":5,"limit":5000,"pruned":0})"));
    EXPECT_GE(status["readings"]["decoded"].get<std::int64_t>(),
              status["readings"]["stored"].get<std::int64_t>());
    stop();
    EXPECT_EQ(storedRows(path), static_cast<std::int64_t>(printed));
}

TEST_F(StorageFaults, ARemovedFolderIsNoticedAndAFreshDatabaseKeepsTheHostId) {
    const auto folder = run.dir.path() / "data";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "test.db").string();
    start(path);
    readReadings(3);
    const std::string hostId = getJson("/health")["host_id"];
    std::filesystem::remove_all(folder);
    const std::size_t before = printed;
    const auto noticed = run.process->readUntil(
        Stream::Err,
        "Storage error: the database file '" + path + "' was removed while the server ran",
        std::chrono::seconds(10));
    run.process->readUntil(
        Stream::Err, "Storage: created a fresh database at '" + path + "' with host id " + hostId,
        std::chrono::seconds(5));
    readReadings(3);
    EXPECT_EQ(getJson("/health")["host_id"], hostId);
    stop();
    db::ServerDatabase fresh(path);
    fresh.open();
    EXPECT_EQ(fresh.getSetting("host_id"), hostId);
    fresh.close();
    // Every reading printed after the removal is in the fresh file (and some before it, that
    // were still waiting for their transaction).
    const auto rows = storedRows(path);
    EXPECT_GE(rows, static_cast<std::int64_t>(printed - before));
    EXPECT_LE(rows, static_cast<std::int64_t>(printed));
}

// A backup put in place of the database while readings flow (cp backup x && mv x db): the
// server must not open it next to the old file's log (SQLite would replay that log into it
// and corrupt it), and the readings of the meantime belong in the file now at the path.
TEST_F(StorageFaults, AFileMovedOverTheDatabaseIsReopenedIntactWithTheReadingsOfTheMeantime) {
    const std::string path = run.dir.file("q.db");
    const std::string backup = run.dir.file("backup.db");
    constexpr std::int64_t kBackupMeter = 4242;
    constexpr int kBackupReadings = 3000;
    {
        db::ServerDatabase old(backup);
        old.open();
        db::Transaction transaction(old.connection(), db::Transaction::Behavior::immediate);
        for (int i = 0; i < kBackupReadings; ++i) old.insertReading(kBackupMeter, 7, "SCM", i);
        transaction.commit();
        old.close();
    }
    start(path);
    readReadings(5);
    const std::string copy = run.dir.file("x");
    std::filesystem::copy_file(backup, copy);
    std::filesystem::rename(copy, path);
    const std::size_t before = printed;
    run.process->readUntil(Stream::Err, "Storage: reopened the database file now at '" + path + "'",
                           std::chrono::seconds(10));
    readReadings(5);
    // The readers moved too: the backup's meter is there.
    EXPECT_EQ(
        getJson("/api/meters/" + std::to_string(kBackupMeter) + "/readings?limit=10000").size(),
        static_cast<std::size_t>(kBackupReadings));
    stop();
    {
        db::Connection check(path, 0x2 /* SQLITE_OPEN_READWRITE */);
        db::Statement st(check, "PRAGMA integrity_check");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.column(0).getText(), "ok");
    }
    const auto rows = storedRows(path);
    EXPECT_GE(rows, kBackupReadings + static_cast<std::int64_t>(printed - before));
    EXPECT_LE(rows, kBackupReadings + static_cast<std::int64_t>(printed));

    // And it serves after a restart.
    start(path);
    run.process->readUntil(Stream::Out, "Host ID: ", std::chrono::seconds(20), true);
    const auto readings =
        httpRequest(run.port, "GET", "/api/meters/7000/readings", std::chrono::seconds(2));
    EXPECT_EQ(readings.status, 200) << readings.body;
    EXPECT_FALSE(Json::parse(readings.body).empty());
    run.process->signal(SIGINT);
    EXPECT_EQ(run.process->wait(std::chrono::seconds(20)), 0);
}

TEST_F(StorageFaults, AFullDiskHoldsReadingsUntilThereIsRoomAgain) {
    const auto mountPoint = run.dir.path() / "small";
    std::filesystem::create_directories(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a 2 MB tmpfs here (" << std::strerror(errno) << ")";
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    const std::string path = (mountPoint / "test.db").string();
    start(path);
    readReadings(3);
    {
        // Fill what is left of the file system.
        std::ofstream filler(mountPoint / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    const auto failing = run.process->readUntil(
        Stream::Err, "Storage error: cannot store readings: ", std::chrono::seconds(20), true);
    EXPECT_THAT(failing.back(), HasSubstr("full"));
    readReadings(2);
    EXPECT_EQ(httpRequest(run.port, "GET", "/health", std::chrono::seconds(1)).status, 200);
    std::filesystem::remove(mountPoint / "filler");
    run.process->readUntil(Stream::Err, "Storage recovered: stored ", std::chrono::seconds(20),
                           true);
    stop();
    EXPECT_EQ(storedRows(path), static_cast<std::int64_t>(printed));
}

// On a small file system the write-ahead log must not take the room that the readings need:
// with half a megabyte left, a log that waits for SQLite's default checkpoint (about 4 MB)
// fills the disk within seconds and storing stops for good.
TEST_F(StorageFaults, OnASmallDiskTheLogStaysSmallAndEveryPrintedReadingIsStored) {
    const auto mountPoint = run.dir.path() / "small";
    std::filesystem::create_directories(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a 2 MB tmpfs here (" << std::strerror(errno) << ")";
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    const std::string path = (mountPoint / "test.db").string();
    {
        // A file of the size of page that databases made before had: each group of readings
        // puts several 4 KiB pages in the log, so the log reaches its bound within the test.
        db::Connection made(path, 0x6 /* SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE */);
        made.exec("PRAGMA page_size=4096");
        made.exec("CREATE TABLE made_before (x)");
    }
    start(path);
    readReadings(2);
    {
        // All but about half a megabyte.
        const auto space = std::filesystem::space(mountPoint);
        const std::uintmax_t keep = 512 * 1024;
        std::ofstream filler(mountPoint / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        for (std::uintmax_t left = space.available; left > keep + block.size();
             left -= block.size()) {
            if (!filler.write(block.data(), block.size())) break;
        }
    }
    std::uintmax_t largestLog = 0;
    for (int i = 0; i < 85; ++i) {
        readReadings(1);
        std::error_code ec;
        largestLog = std::max<std::uintmax_t>(
            largestLog, std::filesystem::file_size(path + "-wal", ec) * (ec ? 0 : 1));
    }
    std::printf("largest log seen: %ju bytes\n", largestLog);
    EXPECT_LE(largestLog, 512u * 1024u);
    EXPECT_EQ(getJson("/api/status")["storage"]["last_error"], nullptr);
    stop();
    EXPECT_THAT(run.process->drain(Stream::Err),
                ::testing::Not(HasSubstr("Storage error: cannot store readings")));
    EXPECT_EQ(storedRows(path), static_cast<std::int64_t>(printed));
}

// A second server on the same database would store every reading twice: it stops at once
// and names the first, which goes on undisturbed; once the first is gone the file is free.
TEST(StorageStartup, OneServerPerDatabase) {
    ServerRun first;
    first.start();
    first.process->readUntil(Stream::Out, "Host ID: ", std::chrono::seconds(20), true);
    const std::string path = (first.dir.path() / "test.db").string();

    const auto startSecond = [&] {
        Process::Options options;
        options.args = {"--port", std::to_string(freePort()), "--db", path};
        options.env = {{"LD_LIBRARY_PATH", kFakeUsbDir},
                       {"QUILLABY_FAKE_USB_DEVICES", ""},
                       {"QUILLABY_WEATHER", "off"}};
        return std::make_unique<Process>(kServerPath, options);
    };
    {
        auto second = startSecond();
        EXPECT_EQ(second->wait(std::chrono::seconds(20)), 1);
        EXPECT_EQ(second->drain(Stream::Err), "Error: another quillaby-server is using " + path +
                                                  " (pid " + std::to_string(first.process->pid()) +
                                                  ")\n");
    }
    EXPECT_EQ(httpRequest(first.port, "GET", "/health", std::chrono::seconds(2)).status, 200);
    first.process->signal(SIGINT);
    EXPECT_EQ(first.process->wait(std::chrono::seconds(20)), 0);

    auto after = startSecond();
    after->readUntil(Stream::Out, "Host ID: ", std::chrono::seconds(20), true);
    after->signal(SIGINT);
    EXPECT_EQ(after->wait(std::chrono::seconds(20)), 0);
}

// SQLite writes to its shared-memory file through a memory map: once that file is made
// immutable, the next write is a SIGBUS. It must not end the server without a word, and a
// server started on such a file refuses it with a line that names it.
TEST_F(StorageFaults, AnUnwritableSharedMemoryFileIsNamedNotASilentCrash) {
    const std::string path = run.dir.file("test.db");
    const std::string shm = path + "-shm";
    start(path);
    readReadings(2);
    const auto setImmutable = [&](bool on) {
        const int fd = ::open(shm.c_str(), O_RDONLY);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    };
    if (!setImmutable(true)) {
        stop();
        GTEST_SKIP() << "cannot make a file immutable here (" << std::strerror(errno) << ")";
    }
    struct Restore {
        std::function<bool(bool)> set;
        ~Restore() { set(false); }
    } restore{setImmutable};

    // The next group of readings writes to the shared memory.
    EXPECT_EQ(run.process->wait(std::chrono::seconds(20)), 1);
    EXPECT_THAT(run.process->drain(Stream::Err),
                HasSubstr("Error: bus error (SIGBUS) writing a memory-mapped file, most likely '" +
                          shm + "'"));

    start(path);
    EXPECT_EQ(run.process->wait(std::chrono::seconds(20)), 1);
    EXPECT_EQ(run.process->drain(Stream::Err),
              "Error: cannot open database '" + path + "': its file '" + shm +
                  "' is immutable or append-only (see lsattr; chattr -i -a)\n");
}

// A database that cannot be written, or none at all, stops start-up with one line.
TEST(StorageStartup, RefusesADatabaseItCannotWrite) {
    struct Case {
        const char* name;
        std::function<std::string(const TempDir&)> prepare;  // returns the --db value
        const char* error;
    };
    const bool root = ::geteuid() == 0;
    const std::vector<Case> cases = {
        {"empty path", [](const TempDir&) { return std::string(); },
         "Error: the database path is empty"},
        {"read-only file",
         [](const TempDir& dir) {
             db::ServerDatabase(dir.file("ro.db")).open();
             std::filesystem::permissions(dir.file("ro.db"),
                                          std::filesystem::perms::owner_read |
                                              std::filesystem::perms::group_read |
                                              std::filesystem::perms::others_read);
             return dir.file("ro.db");
         },
         "Error: cannot open database '"},
        {"read-only folder",
         [](const TempDir& dir) {
             std::filesystem::create_directories(dir.path() / "locked");
             std::filesystem::permissions(
                 dir.path() / "locked",
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                     std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
             return (dir.path() / "locked" / "new.db").string();
         },
         "Error: cannot open database '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
        Process::Options options;
        options.args = {"--port", std::to_string(freePort()), "--db", c.prepare(dir)};
        options.env = {{"LD_LIBRARY_PATH", kFakeUsbDir}, {"QUILLABY_FAKE_USB_DEVICES", ""}};
        std::string exe = kServerPath;
        if (root) {
            // Root writes anything: run as nobody so that permissions count.
            const std::vector<std::string> server = commandFor(kServerPath);
            options.args.insert(options.args.begin(), server.begin(), server.end());
            options.args.insert(options.args.begin(),
                                {"--reuid=65534", "--regid=65534", "--clear-groups"});
            exe = "/usr/bin/setpriv";
        }
        Process p(exe, options);
        EXPECT_EQ(p.wait(std::chrono::seconds(20)), 1);
        EXPECT_THAT(p.drain(Stream::Err), StartsWith(c.error));
        EXPECT_THAT(p.drain(Stream::Out), ::testing::Not(HasSubstr("API:")));
    }
}

}  // namespace
}  // namespace quillaby::testing
