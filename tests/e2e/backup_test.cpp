// Backups as a household meets them: --backup beside the running server, --restore refused
// while it runs and accepted once it has stopped (the host id travels with the file), and in
// the running server "Back up now", the status and the download of a large database with the
// server's memory flat.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "api_harness.h"
#include "db/server_database.h"
#include "db/sqlite.h"
#include "server_fixture.h"
#include "util/files.h"
#include "util/gzip.h"
#include "util/time.h"

namespace quillaby::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Stream = Process::Stream;
using Json = nlohmann::ordered_json;
namespace http = api::testing::http;
namespace fs = std::filesystem;

// What one run of the server binary as a command left behind; code stays -1 when the process had
// not exited within the wait.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the server binary with these arguments and this standard input, waits up to 120 s, and only
// then drains both streams, so the text compared is the command's whole output.
Outcome command(std::vector<std::string> args, const std::string& input = {}) {
    Process::Options options;
    options.args = std::move(args);
    options.input = input;
    Process p(kServerPath, options);
    Outcome r;
    r.code = p.wait(120s).value_or(-1);
    r.out = p.drain(Stream::Out);
    r.err = p.drain(Stream::Err);
    return r;
}

// A database with the given host id and `readings` readings, all inserted inside one transaction
// so that thousands of rows are written quickly.
void makeDatabase(const std::string& path, int readings, const std::string& hostId) {
    db::ServerDatabase db(path);
    db.open();
    db.setSetting("host_id", hostId);
    db::Transaction t(db.connection());
    for (int i = 0; i < readings; ++i) db.insertReading(31, 7, "SCM", 1000 + i);
    t.commit();
}

TEST(BackupCommands, BackUpBesideTheServerRestoreOnlyWhenItHasStopped) {
    ServerRun run;
    const std::string db = run.dir.file("test.db");
    makeDatabase(db, 100, "feedfacecafe");
    run.start();
    // Once this line shows, the server has the database open, so the later --restore finds it in
    // use.
    run.process->readUntil(Stream::Out, "Initializing RTL-SDR dongle...");
    const std::string copy = run.dir.file("copy.db.gz");

    // The first backup goes to a path that does not exist yet; its one line reports the 100
    // readings, the size in MB and the time taken.
    const Outcome backup = command({"--backup", copy, "--db", db});
    EXPECT_EQ(backup.code, 0) << backup.err;
    EXPECT_THAT(backup.out, MatchesRegex("Backup of " + db + " written to " + copy +
                                         ": 100 readings, [0-9]+\\.[0-9]+ MB, [0-9]+\\.[0-9] s\n"));
    EXPECT_EQ(backup.err, "");
    // A second backup to the same path is refused with exit code 1 and no change, and --force then
    // replaces the file.
    const Outcome again = command({"--backup", copy, "--db", db});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.err, "Error: " + copy + " exists; add --force to replace it\n");
    EXPECT_EQ(command({"--backup", copy, "--db", db, "--force"}).code, 0);

    // The refusal names the running server's own pid and writes nothing to standard output.
    const Outcome refused = command({"--restore", copy, "--db", db});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "Error: a quillaby-server is using " + db + " (pid " +
                               std::to_string(run.process->pid()) +
                               "); stop it first (sudo systemctl stop quillaby)\n");
    EXPECT_EQ(refused.out, "");

    // A clean exit (code 0) must come first, or the restore would be refused again.
    run.process->signal(SIGTERM);
    ASSERT_EQ(run.process->wait(20s), 0);
    // The database as it stands now differs from the copy: a new machine's file.
    fs::remove(db);
    // 3 readings and another host id, so the restored output's 100 readings and feedfacecafe prove
    // that the copy replaced this file.
    makeDatabase(db, 3, "0123456789ab");

    const Outcome restored = command({"--restore", copy, "--db", db});
    EXPECT_EQ(restored.code, 0) << restored.err;
    EXPECT_THAT(restored.out,
                MatchesRegex("Restored " + db + " from " + copy +
                             ": 100 readings, host id feedfacecafe; the replaced database is "
                             "kept as " +
                             db + "\\.before-restore-[0-9]{8}-[0-9]{6}\n"));
    // The kept path is the output's last word without its newline: for "... kept as X\n", it
    // starts after the last space and its length is size minus that position minus 2.
    const std::string kept = restored.out.substr(restored.out.rfind(' ') + 1,
                                                 restored.out.size() - restored.out.rfind(' ') - 2);
    EXPECT_TRUE(fs::exists(kept));

    // The restarted server must take its host id from the restored file, in its banner and at
    // /health.
    run.start();
    run.process->readUntil(Stream::Out, "Host ID: feedfacecafe", 20s);
    const HttpResponse health = httpRequest(run.port, "GET", "/health");
    EXPECT_THAT(health.body, HasSubstr("\"host_id\":\"feedfacecafe\""));
}

// Resident memory in KiB from the VmRSS line of /proc/<pid>/status; stoll skips the spaces before
// the number and stops at " kB". Gives 0 when no such line is read.
std::int64_t residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    }
    return 0;
}

// GET of a long answer straight into a file, as a browser saves a download.
http::response<http::file_body> downloadTo(int port, std::string_view target,
                                           const std::string& token, const std::string& path) {
    namespace beast = boost::beast;
    // The body is written to the file as it arrives, so the test process never holds the whole
    // answer in memory.
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(300s);
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)});
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::authorization, "Bearer " + token);
    // Offering gzip checks that the server sends its already gzipped file as it is, without a
    // Content-Encoding on top.
    request.set(http::field::accept_encoding, "gzip");
    request.keep_alive(false);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::file_body> parser;
    // The parser's default body limit is lifted, as a download of over 100 MB would exceed it.
    parser.body_limit(boost::none);
    beast::error_code ec;
    // The file is opened before the read starts; a failure to open it throws rather than losing
    // the body.
    parser.get().body().open(path.c_str(), beast::file_mode::write, ec);
    if (ec) throw std::runtime_error("cannot write " + path);
    http::read(stream, buffer, parser);
    return parser.release();
}

// A request with the session's bearer token; write calls also send X-Requested-With, as the
// sign-in does.
api::testing::Response call(int port, http::verb method, std::string_view target,
                            const std::string& token, bool write = false) {
    api::testing::Fields fields = {{"Authorization", "Bearer " + token}};
    if (write) fields.emplace_back("X-Requested-With", "quillaby");
    return api::testing::httpRequest(static_cast<std::uint16_t>(port), method, target, {}, fields);
}

// A database of about 100 MB (readings and a table of incompressible filler, as years of
// readings are not made in a test's time), backed up by "Back up now" and downloaded.
TEST(BackupInTheServer, BackUpNowAndDownloadWithTheMemoryFlat) {
    ServerRun run;
    const std::string db = run.dir.file("test.db");
    makeDatabase(db, 2000, "a1a2a3a4a5a6");
    {
        // 100 random blobs of 1,000,000 bytes each add about 100 MB that gzip cannot shrink, so
        // the download stays above 100,000,000 bytes.
        db::Connection c(db, SQLITE_OPEN_READWRITE);
        c.exec("CREATE TABLE filler (x BLOB)");
        c.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
            "INSERT INTO filler SELECT randomblob(1000000) FROM n");
    }
    // The password goes in through standard input, as a person would type it.
    ASSERT_EQ(command({"--set-password", "--db", db}, "backup-password\n").code, 0);
    const fs::path folder = run.dir.path() / "backups";
    fs::create_directory(folder);
    run.start({}, {{"QUILLABY_BACKUP_DIR", folder.string()}});
    // This banner line shows the backup folder was taken from QUILLABY_BACKUP_DIR, which settings
    // reports as dir_from_env.
    run.process->readUntil(Stream::Out, "Backups: daily at 03:30 into " + folder.string());
    run.process->readUntil(Stream::Out, "Initializing RTL-SDR dongle...");

    // Without a session the download is refused.
    EXPECT_EQ(httpRequest(run.port, "GET", "/api/backup").status, 401);
    // The backup and the sign-in can take longer than a normal answer, so reads wait up to 120 s.
    api::testing::setReadPatience(120s);
    const auto signIn = api::testing::httpRequest(
        static_cast<std::uint16_t>(run.port), http::verb::post, "/api/session",
        R"({"password":"backup-password"})",
        {{"X-Requested-With", "quillaby"}, {"Content-Type", "application/json"}});
    ASSERT_EQ(signIn.result_int(), 200) << signIn.body();
    const std::string token = Json::parse(signIn.body()).value("token", "");

    const Json settings =
        Json::parse(call(run.port, http::verb::get, "/api/settings/backup", token).body());
    EXPECT_EQ(settings["dir"], folder.string());
    EXPECT_EQ(settings["dir_from_env"], true);
    EXPECT_EQ(settings["same_filesystem"], true);
    EXPECT_EQ(settings["keep"], 7);

    // The file name uses today's day, so the log line and the status can be matched against it.
    const auto now = call(run.port, http::verb::post, "/api/backup/now", token, true);
    ASSERT_EQ(now.result_int(), 200) << now.body();
    const std::string name = "quillaby-" + util::dayText(util::now()) + ".db.gz";
    run.process->readUntil(
        Stream::Out, "[backup] Backup written to " + (folder / name).string() + ": 2000 readings, ",
        10s, true);
    const Json status = Json::parse(httpRequest(run.port, "GET", "/api/status").body)["backup"];
    EXPECT_EQ(status["dir"], folder.string());
    EXPECT_EQ(status["last_bytes"], fs::file_size(folder / name));
    EXPECT_EQ(status["last_error"], nullptr);

    // The download, while the server's resident memory is watched.
    const std::int64_t before = residentKiB(run.process->pid());
    // A second thread samples the server's resident memory every 10 ms until the download returns,
    // keeping the highest value in `peak`.
    std::atomic<bool> downloading = true;
    std::atomic<std::int64_t> peak = before;
    std::thread watch([&] {
        while (downloading) {
            peak = std::max<std::int64_t>(peak, residentKiB(run.process->pid()));
            std::this_thread::sleep_for(10ms);
        }
    });
    const std::string packed = run.dir.file("downloaded.db.gz");
    const auto download = downloadTo(run.port, "/api/backup", token, packed);
    // Stopping and joining the watcher before the checks means `peak` is no longer written while
    // it is read.
    downloading = false;
    watch.join();
    ASSERT_EQ(download.result_int(), 200);
    EXPECT_EQ(download[http::field::content_type], "application/gzip");
    // An empty Content-Encoding shows the gzip file was sent as its own content type and not as an
    // encoding of the database.
    EXPECT_EQ(download[http::field::content_encoding], "");
    EXPECT_EQ(
        download[http::field::content_disposition],
        "attachment; filename=\"quillaby-a1a2a3a4a5a6-" + util::dayText(util::now()) + ".db.gz\"");
    EXPECT_GT(fs::file_size(packed), 100'000'000u);
    EXPECT_EQ(httpRequest(run.port, "GET", "/health").status, 200);
    // A copy of 100 MB went through; the server held a few pieces of it at a time.
    EXPECT_LT(peak - before, 32 * 1024) << "KiB more while downloading";
    std::cout << "server memory: " << before << " KiB before the download, peak " << peak
              << " KiB during it\n";

    {
        // The block ends before the copy is opened, so the descriptors from the unpacking are
        // finished with by then.
        const util::FileDescriptor in = util::openFile(packed, O_RDONLY);
        const util::FileDescriptor out =
            util::openFile(run.dir.file("downloaded.db"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        util::gunzipFile(in.get(), out.get());
    }
    // quick_check returning "ok" and all 2000 readings present show that the unpacked download is
    // a complete database.
    db::Connection copy(run.dir.file("downloaded.db"), SQLITE_OPEN_READONLY);
    db::Statement check(copy, "PRAGMA quick_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.column(0).getText(), "ok");
    db::Statement count(copy, "SELECT COUNT(*) FROM readings");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.column(0).getInt64(), 2000);
    // Nothing of the download is left beside the database.
    for (const auto& e : fs::directory_iterator(run.dir.path()))
        EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr("download-")));
}

}  // namespace
}  // namespace quillaby::testing
