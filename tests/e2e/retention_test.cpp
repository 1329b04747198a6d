// Retention and disk health in the running server: the owner shortens the neighbours'
// retention and the old readings go while every dashboard reads the same; the storage
// figures of /api/status against stat and statvfs; a disk that fills raises the storage alert
// at /api/alerts, the webhook and Home Assistant, and clears it when room comes back; a full
// disk at start-up is named as such.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_harness.h"
#include "db/server_database.h"
#include "db/sqlite.h"
#include "fake_web_server.h"
#include "mqtt_broker.h"
#include "server_fixture.h"
#include "util/time.h"

namespace quillaby::testing {
namespace {

using Json = nlohmann::json;
using Stream = Process::Stream;
using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Messages = std::vector<ReceivedMessage>;
namespace http = api::testing::http;

// The meter inserted with no address, whose old readings the retention test expects to disappear;
// kHousehold is tied to the address and keeps all of its readings.
constexpr std::int64_t kNeighbour = 4001;
constexpr std::int64_t kHousehold = 4002;

// The fixture keeps ports as int while the harness takes a 16-bit one, so every request in this
// file goes through this cast.
api::testing::Response call(int port, http::verb method, std::string_view target,
                            std::string_view body = {}, const api::testing::Fields& fields = {}) {
    return api::testing::httpRequest(static_cast<std::uint16_t>(port), method, target, body,
                                     fields);
}

// Runs the server binary on its own with --set-password, feeding the password and a newline on
// standard input; a non-zero exit fails the test and prints what the tool wrote to stderr.
void setPassword(const std::filesystem::path& db, const std::string& password) {
    Process::Options options;
    options.args = {"--set-password", "--db", db.string()};
    options.input = password + "\n";
    Process p(kServerPath, options);
    ASSERT_EQ(p.wait(60s), 0) << p.drain(Stream::Err);
}

// Returns the token from the session reply, or an empty string when the JSON object has no token
// field; a status other than 200 is recorded as a failure, but the test carries on.
std::string signIn(int port, const std::string& password) {
    // Each check costs 128 MiB and real time: on a loaded machine it can take seconds.
    api::testing::setReadPatience(60s);
    const auto r = call(port, http::verb::post, "/api/session", Json{{"password", password}}.dump(),
                        {{"X-Requested-With", "quillaby"}, {"Content-Type", "application/json"}});
    EXPECT_EQ(r.result_int(), 200) << r.body();
    return Json::parse(r.body(), nullptr, false).value("token", "");
}

// A tmpfs of the test's own, so that its free space is the test's to fill; unmounted at the
// end. Needs the right to mount (root in the test container).
struct SmallDisk {
    std::filesystem::path at;
    bool mounted = false;
    SmallDisk(const std::filesystem::path& where, const std::string& size) : at(where) {
        std::filesystem::create_directories(at);
        // A failed mount leaves mounted false and errno set, which the tests report when they
        // skip.
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallDisk() {
        // MNT_DETACH lets the unmount go ahead even if the server process still holds files open
        // there.
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
    std::int64_t freeBytes() const {
        struct statvfs fs {};
        ::statvfs(at.c_str(), &fs);
        // Counts the blocks open to unprivileged writers times the fragment size; for example,
        // 1000 blocks of 4096 bytes gives 4,096,000.
        return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
    }
    // Takes all but `keep` bytes of the free space with one file.
    void fill(std::int64_t keep = 0) const {
        const int fd = ::open((at / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Asks for at least 4096 bytes even when keep exceeds the free space, so the filler file
        // is never zero-length.
        ASSERT_EQ(::posix_fallocate(fd, 0, std::max<std::int64_t>(4096, freeBytes() - keep)), 0);
        ::close(fd);
        // Whatever fallocate left in odd blocks.
        if (keep == 0) {
            // fallocate works in whole blocks, so this second file is written 4096 bytes at a time
            // until write returns zero or fails, leaving no free space at all.
            const int more = ::open((at / "filler2").c_str(), O_WRONLY | O_CREAT, 0644);
            const std::string block(4096, 'x');
            while (::write(more, block.data(), block.size()) > 0) {
            }
            ::close(more);
        }
    }
    // std::filesystem::remove returns false, without throwing, if a file is absent, so this also
    // works after fill(keep) has made no filler2.
    void empty() const {
        std::filesystem::remove(at / "filler");
        std::filesystem::remove(at / "filler2");
    }
};

std::int64_t fileSize(const std::string& path) {
    struct stat st {};
    // A file that is absent, such as a -wal that has not been created yet, counts as zero bytes in
    // the storage sum.
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

std::string timeText(system_clock::time_point t) {
    // Readings are stored as local time text at microsecond precision, so the TZ of the process
    // writing them matters.
    return util::localTimeText(time_point_cast<microseconds>(t));
}

// The instants at which the dashboards' windows start (now less 1, 7, 14 and 30 days):
// readings keep an hour and a half away from them, and the counter stands still across that
// gap, so that a window's first, partial hour reads the same a few seconds later.
bool nearABound(system_clock::time_point t, system_clock::time_point now) {
    for (const int days : {1, 7, 14, 30}) {
        const auto bound = now - hours(24 * days);
        // For example, with t equal to now less seven days and an hour, t falls inside the
        // 90-minute band and is skipped.
        if (t > bound - 90min && t < bound + 90min) return true;
    }
    return false;
}

// Fifty-nine days of readings every 20 minutes for a neighbour's meter and one of the
// household.
void fill(const std::string& path, system_clock::time_point now) {
    db::ServerDatabase database(path);
    database.open();
    // The household meter below points at address_id 1, which is this first row of the new table.
    std::string script =
        "INSERT INTO addresses(label, added_at) VALUES ('Home', '2024-01-01T00:00:00.000');";
    for (const std::int64_t ert : {kNeighbour, kHousehold}) {
        script +=
            "INSERT INTO meters(ert_id, name, kind, protocol, address_id, added_at) VALUES (" +
            std::to_string(ert) + ", 'Meter " + std::to_string(ert) + "', 'electric', 'SCM', " +
            (ert == kHousehold ? "1" : "NULL") + ", '2024-01-01T00:00:00.000');";
    }
    std::int64_t value = 0;
    bool gap = false;
    // 59 days at three readings an hour is 4248 slots, less about nine slots for each of the four
    // bands; the last reading falls at least five minutes before the shifted now.
    for (auto t = now - hours(59 * 24); t < now - 5min; t += 20min) {
        if (nearABound(t, now)) {
            gap = true;
            continue;
        }
        // std::exchange reads gap and clears it. The first reading after a band keeps the value
        // from before the band, so the counter stands still across it. Otherwise the value grows
        // by 3 to 9: from 10 it becomes 16, because 3 + 10 % 7 = 6. The very first reading is 3.
        if (!std::exchange(gap, false)) value += 3 + (value % 7);
        // Both meters get the same values at the same instants, so their counts and dashboards
        // must stay equal unless retention removes some readings.
        for (const std::int64_t ert : {kNeighbour, kHousehold}) {
            script +=
                "INSERT INTO readings(meter_id, consumption, timestamp, protocol) SELECT id, " +
                std::to_string(value) + ", '" + timeText(t) +
                "', 'SCM' FROM meters WHERE ert_id=" + std::to_string(ert) + ";";
        }
    }
    // The whole script runs as one transaction, so the server starts with either all of the
    // history or none of it.
    database.connection().exec("BEGIN; " + script + " COMMIT;");
}

// Every period's dashboard, less the two texts that name the present instant.
Json dashboards(int port, std::int64_t ert) {
    Json all = Json::array();
    for (const char* period : {"7d", "30d", "90d", "1yr"}) {
        const auto r = httpRequest(port, "GET",
                                   "/api/meters/" + std::to_string(ert) +
                                       "/dashboard?period=" + period + "&with=previous,address",
                                   10s);
        EXPECT_EQ(r.status, 200) << r.body;
        Json dashboard = Json::parse(r.body);
        // previous_period start and end move with the clock, so they would differ between the
        // before and after looks even when nothing else has changed.
        dashboard["previous_period"].erase("start");
        dashboard["previous_period"].erase("end");
        all.push_back(std::move(dashboard));
    }
    return all;
}

std::size_t readingsServed(int port, std::int64_t ert) {
    const auto r = httpRequest(port, "GET",
                               "/api/meters/" + std::to_string(ert) + "/readings?limit=10000", 10s);
    EXPECT_EQ(r.status, 200);
    return Json::parse(r.body).size();
}

TEST(RetentionServer, ShorterRetentionDeletesOldReadingsAndEveryDashboardStaysTheSame) {
    ServerRun run;
    const auto db = run.dir.path() / "test.db";
    // Two minutes ahead: the instant near which the dashboards are asked for.
    const auto now = system_clock::now() + 2min;
    fill(db.string(), now);
    setPassword(db, "retention-password");
    run.start();
    // This line marks the end of start-up; the fake dongle list is empty, so the radio stage fails
    // after it.
    run.process->readUntil(Stream::Out, "Initializing RTL-SDR dongle...", 20s);
    // The default keeps 30 days; the first pass comes a minute after the start.
    EXPECT_EQ(Json::parse(httpRequest(run.port, "GET", "/api/settings/retention").body),
              Json::parse(R"({"neighbours_days":30,"household_days":null})"));
    const std::string token = signIn(run.port, "retention-password");
    const api::testing::Fields owner{{"Authorization", "Bearer " + token},
                                     {"X-Requested-With", "quillaby"},
                                     {"Content-Type", "application/json"}};
    // Zero days is refused, and so is a request without a bearer token; both come before the
    // accepted change, so the dashboards below are first read under the default.
    EXPECT_EQ(call(run.port, http::verb::put, "/api/settings/retention", R"({"neighbours_days":0})",
                   owner)
                  .result_int(),
              400);
    EXPECT_EQ(call(run.port, http::verb::put, "/api/settings/retention",
                   R"({"neighbours_days":20})", {{"X-Requested-With", "quillaby"}})
                  .result_int(),
              401);

    // Kept for the skip below: if the clock enters a new hour between the two looks, the heat maps
    // count differently.
    const auto hourBefore = floor<hours>(system_clock::now());
    const Json neighbourBefore = dashboards(run.port, kNeighbour);
    const Json householdBefore = dashboards(run.port, kHousehold);
    const std::size_t neighbourReadings = readingsServed(run.port, kNeighbour);
    // The two meters hold identical histories, so before the change their served counts must
    // match.
    EXPECT_EQ(neighbourReadings, readingsServed(run.port, kHousehold));
    const auto put = call(run.port, http::verb::put, "/api/settings/retention",
                          R"({"neighbours_days":20})", owner);
    ASSERT_EQ(put.result_int(), 200) << put.body();
    EXPECT_EQ(Json::parse(put.body()),
              Json::parse(R"({"neighbours_days":20,"household_days":null})"));
    const auto lines =
        run.process->readUntil(Stream::Out, "[storage] retention: deleted ", 60s, true);
    EXPECT_THAT(lines.back(), MatchesRegex("\\[storage\\] retention: deleted [0-9]+ readings "
                                           "past their horizon in [0-9.]+ s"));

    // The neighbour keeps 20 days of readings (three an hour, less the gaps), the household
    // all of them; the dashboards read the same.
    const std::size_t kept = readingsServed(run.port, kNeighbour);
    // 20 days at 72 readings a day is 1440. The lower bound allows up to three nine-slot gaps (the
    // 1, 7 and 14 day bands) plus six more, giving a range of 1407 to 1442.
    EXPECT_LE(kept, 20u * 72 + 2);
    EXPECT_GE(kept, 20u * 72 - 3 * 9 - 6);
    EXPECT_EQ(readingsServed(run.port, kHousehold), neighbourReadings);
    const Json neighbourAfter = dashboards(run.port, kNeighbour);
    const Json householdAfter = dashboards(run.port, kHousehold);
    if (floor<hours>(system_clock::now()) != hourBefore)
        GTEST_SKIP() << "an hour began between the two looks: the heat maps count one more";
    EXPECT_EQ(neighbourAfter, neighbourBefore);
    EXPECT_EQ(householdAfter, householdBefore);

    const Json storage = Json::parse(httpRequest(run.port, "GET", "/api/status").body)["storage"];
    EXPECT_EQ(storage["retention"], Json::parse(R"({"neighbours_days":20,"household_days":null})"));
    // The household still holds as many readings as the neighbour did before the change, so the
    // stored total is kept plus that count.
    EXPECT_EQ(storage["readings"], kept + neighbourReadings);
    run.process->signal(SIGTERM);
    EXPECT_EQ(run.process->wait(15s), 0);
}

TEST(StorageHealth, FiguresMatchTheDiskAndTheAlertReachesEveryPlaceWhenItFills) {
    // Set in the test process as well as the server, so the expected message and the figures are
    // read under the same zone.
    setenv("TZ", "UTC", 1);
    tzset();
    ServerRun run;
    SmallDisk disk(run.dir.path() / "small", "300m");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    const std::string path = (disk.at / "test.db").string();

    MosquittoBroker broker({});
    TestSubscriber sub(broker.port(), "#");
    std::vector<Json> posts;
    std::mutex postsMutex;
    // The server posts to this handler outside the test thread, so posts is guarded by postsMutex,
    // and storagePosts reads it under the same lock.
    weather::FakeWebServer receiver([&](const weather::FakeRequest& r) {
        std::lock_guard lock(postsMutex);
        posts.push_back(Json::parse(r.body));
        return weather::FakeResponse{204, ""};
    });
    const auto storagePosts = [&] {
        std::lock_guard lock(postsMutex);
        std::vector<Json> found;
        for (const Json& p : posts)
            if (p["kind"] == "storage") found.push_back(p);
        return found;
    };
    run.start({"--db", path}, {{"TZ", "UTC"},
                               {"QUILLABY_MQTT_URL", broker.url()},
                               {"QUILLABY_ALERT_URL", receiver.baseUrl() + "/hook"}});
    auto& p = *run.process;
    std::string host;
    // "Host ID: " is nine characters; the rest of the line names the topics checked below.
    for (const auto& line : p.readUntil(Stream::Out, "Initializing RTL-SDR dongle...", 20s))
        if (line.starts_with("Host ID: ")) host = line.substr(9);

    // The figures are those of the file and the file system, taken when asked.
    Json storage;
    bool same = false;
    // Polls for up to about five seconds, because the file, its -wal and the free space can change
    // between the server's answer and the test's own stat.
    for (int i = 0; i < 50 && !same; ++i) {
        storage = Json::parse(httpRequest(run.port, "GET", "/api/status").body)["storage"];
        same = storage["db_bytes"] == fileSize(path) + fileSize(path + "-wal") &&
               storage["free_bytes"] == disk.freeBytes();
        if (!same) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(same) << storage.dump() << " file " << fileSize(path) << " log "
                      << fileSize(path + "-wal") << " free " << disk.freeBytes();
    EXPECT_EQ(storage["growth_bytes_per_day"], nullptr);  // measured after a day
    EXPECT_EQ(storage["days_until_full"], nullptr);

    disk.fill();
    const auto raised = p.readUntil(Stream::Out, "[alerts] raised: storage: ", 30s, true);
    // fill() with keep 0 uses up every block, so the reported free space is 0.0 MB.
    EXPECT_THAT(raised.back(), HasSubstr("The disk holding " + path + " has 0.0 MB free"));
    Json alerts = Json::parse(httpRequest(run.port, "GET", "/api/alerts").body)["alerts"];
    // The empty fake dongle list raises the radio alert first, so the storage alert is second.
    ASSERT_EQ(alerts.size(), 2u) << alerts.dump();  // the radio's and the storage's
    EXPECT_EQ(alerts[1]["kind"], "storage");
    EXPECT_EQ(alerts[1]["ert_id"], nullptr);
    EXPECT_EQ(Json::parse(httpRequest(run.port, "GET", "/api/status").body)["alerts"]["storage"],
              1);
    EXPECT_THAT(httpRequest(run.port, "GET", "/metrics").body,
                HasSubstr("quillaby_alerts_active{kind=\"storage\"} 1"));

    const std::string config = "homeassistant/binary_sensor/quillaby_" + host + "/storage/config";
    const std::string state = "quillaby/" + host + "/server/storage";
    // Returns the latest payload on the topic, or an empty string if nothing was published there.
    const auto last = [](const Messages& all, const std::string& topic) {
        std::string payload;
        for (const auto& m : all)
            if (m.topic == topic) payload = m.payload;
        return payload;
    };
    auto all = sub.waitFor([&](const Messages& m) { return last(m, state) == "ON"; }, 20s);
    EXPECT_EQ(last(all, state), "ON");
    const Json discovery = Json::parse(last(all, config));
    EXPECT_EQ(discovery["device_class"], "problem");
    EXPECT_EQ(discovery["device"]["identifiers"], Json::array({"quillaby_" + host}));
    // Waits up to ten seconds; exactly one post must arrive, so a repeated raise would fail the
    // test.
    for (int i = 0; i < 100 && storagePosts().empty(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(storagePosts().size(), 1u);
    EXPECT_EQ(storagePosts()[0]["state"], "raised");

    disk.empty();
    p.readUntil(Stream::Out, "[alerts] cleared: storage", 30s, true);
    alerts = Json::parse(httpRequest(run.port, "GET", "/api/alerts").body)["alerts"];
    // Only the radio alert is left once the filler files are gone.
    EXPECT_EQ(alerts.size(), 1u) << alerts.dump();
    all = sub.waitFor([&](const Messages& m) { return last(m, state) == "OFF"; }, 20s);
    EXPECT_EQ(last(all, state), "OFF");
    for (int i = 0; i < 100 && storagePosts().size() < 2; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(storagePosts().size(), 2u);
    EXPECT_EQ(storagePosts()[1]["state"], "cleared");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(15s), 0);
}

TEST(StorageHealth, AFullDiskAtStartIsNamed) {
    ServerRun run;
    SmallDisk disk(run.dir.path() / "small", "2m");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    const std::string path = (disk.at / "test.db").string();
    {
        // The database and its host ID are created while there is still room, and the object goes
        // out of scope before the disk is filled.
        db::ServerDatabase made(path);
        made.open();
        made.ensureHostId();
    }
    disk.fill();
    run.start({"--db", path});
    EXPECT_EQ(run.process->wait(20s), 1);
    // The expected text is built from freeBytes() read after the fill, so the figure matches what
    // the tmpfs reports.
    EXPECT_EQ(run.process->drain(Stream::Err), "Error: the disk holding " + path + " is full (" +
                                                   std::to_string(disk.freeBytes()) +
                                                   " bytes free)\n");
}

}  // namespace
}  // namespace quillaby::testing
