// The server as a long-running service meets the world: the signals that end it, a reader
// of its standard output that goes away, a dongle that stops delivering samples, a shutdown
// that cannot finish, and systemd listening on its notification socket.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "db/sqlite.h"
#include "fake_tunnel_server.h"
#include "server_fixture.h"
#include "services.h"
#include "synth.h"
#include "util/version.h"

namespace quillaby::testing {
namespace {

using ::testing::HasSubstr;
using Stream = Process::Stream;
using Clock = std::chrono::steady_clock;

struct Reading {
    std::string protocol;
    std::int64_t ertId;
    std::int64_t consumption;
    bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reading& r) {
    return os << r.protocol << ' ' << r.ertId << ' ' << r.consumption;
}

// "[2024-05-01 13:45:07.123] SCM ERT=50000000 consumption=123456", or none.
std::optional<Reading> readingOf(const std::string& line) {
    const auto at = line.find("] ");
    if (line.empty() || line[0] != '[' || at == std::string::npos) return std::nullopt;
    char protocol[8] = {};
    long long ert, consumption;
    if (std::sscanf(line.c_str() + at + 2, "%7s ERT=%lld consumption=%lld", protocol, &ert,
                    &consumption) != 3)
        return std::nullopt;
    return Reading{protocol, ert, consumption};
}

// Meters of both protocols after `leadSeconds` of noise, as a cu8 file.
std::vector<Reading> writeSignal(const std::filesystem::path& file, double leadSeconds = 0) {
    using iqgen::Protocol;
    const std::vector<iqgen::Packet> packets = {
        {Protocol::Scm, 50000000, 7, 123456}, {Protocol::R900, 1234567890, 42, 987654},
        {Protocol::Scm, 31, 2, 250},          {Protocol::R900, 77, 12, 10},
        {Protocol::Scm, 12345678, 4, 1},      {Protocol::R900, 1234567890, 42, 987655},
    };
    iqgen::SynthOptions options;
    options.snrDb = 25;
    options.seed = 11;
    options.leadSamples = static_cast<std::int64_t>(leadSeconds * iqgen::kSampleRate) + 20'000;
    const auto signal = iqgen::synthesise(packets, options);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(signal.samples.data()),
               static_cast<std::streamsize>(signal.samples.size()));
    std::vector<Reading> sent;
    for (const auto& p : packets)
        sent.push_back({std::string(iqgen::protocolName(p.protocol)), p.ertId, p.consumption});
    return sent;
}

std::map<std::string, std::string> dongle(const std::string& rate,
                                          const std::filesystem::path& iq = {},
                                          const std::string& bulk = "",
                                          const std::string& fault = "") {
    std::map<std::string, std::string> env = {{"QUILLABY_FAKE_USB_DEVICES", "0bda:2838"},
                                              {"QUILLABY_FAKE_USB_RATE", rate}};
    if (!iq.empty()) env["QUILLABY_FAKE_USB_IQ"] = iq.string();
    if (!bulk.empty()) env["QUILLABY_FAKE_USB_BULK"] = bulk;
    if (!fault.empty()) env["QUILLABY_FAKE_USB_FAULT"] = fault;
    return env;
}

// The stored readings, in the order they were stored, and the integrity check's verdict.
struct Stored {
    std::vector<Reading> readings;
    std::string integrity;
};

Stored stored(const std::filesystem::path& dbFile) {
    db::Connection db(dbFile.string(), SQLITE_OPEN_READONLY);
    Stored s;
    db::Statement rows(db,
                       "SELECT r.protocol, m.ert_id, r.consumption FROM readings r "
                       "JOIN meters m ON m.id = r.meter_id ORDER BY r.id");
    while (rows.step())
        s.readings.push_back(
            {rows.column(0).getText(), rows.column(1).getInt64(), rows.column(2).getInt64()});
    db::Statement check(db, "PRAGMA integrity_check");
    if (check.step()) s.integrity = check.column(0).getText();
    return s;
}

// A packet found on both sides of a decoder-block edge is reported twice in a row.
std::vector<Reading> withoutRepeats(const std::vector<Reading>& readings) {
    std::vector<Reading> distinct;
    for (const auto& r : readings)
        if (distinct.empty() || !(distinct.back() == r)) distinct.push_back(r);
    return distinct;
}

// Waits until the server has said it is listening.
void waitUntilListening(Process& p) {
    p.readUntil(Stream::Out, "Press Ctrl+C to stop.", 20s);
}

TEST(ServiceSignals, SigintSigtermAndSighupStopCleanlyWithEveryPrintedReadingStored) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        ServerRun run;
        const auto iq = run.dir.path() / "meters.cu8";
        const auto sent = writeSignal(iq);
        run.start({}, dongle("max", iq));
        auto& p = *run.process;
        waitUntilListening(p);

        // The signal comes while readings are on their way: decoded, queued or printed.
        std::vector<Reading> printed;
        for (auto line = p.readLine(Stream::Out, 20s); line; line = p.readLine(Stream::Out, 20s)) {
            if (auto r = readingOf(*line)) {
                printed.push_back(*r);
                break;
            }
        }
        ASSERT_FALSE(printed.empty());
        p.signal(sig);
        ASSERT_EQ(p.wait(20s), 0);
        std::vector<std::string> rest;
        std::istringstream lines(p.drain(Stream::Out));
        for (std::string line; std::getline(lines, line);) rest.push_back(line);
        const auto shutting = std::find(rest.begin(), rest.end(), "Shutting down...");
        ASSERT_NE(shutting, rest.end());
        EXPECT_TRUE(shutting != rest.begin() && *(shutting - 1) == "");
        for (const auto& line : rest)
            if (auto r = readingOf(line)) printed.push_back(*r);
        EXPECT_EQ(p.drain(Stream::Err), "");

        const Stored s = stored(run.dir.path() / "test.db");
        EXPECT_EQ(s.integrity, "ok");
        EXPECT_EQ(s.readings, printed);
        // Whatever was decoded is a prefix of what was sent.
        const auto distinct = withoutRepeats(s.readings);
        ASSERT_LE(distinct.size(), sent.size());
        EXPECT_TRUE(std::equal(distinct.begin(), distinct.end(), sent.begin()));
    }
}

// `quillaby-server | head`: the reader goes away, the server reports it once and goes on.
TEST(ServiceConsole, AClosedStandardOutputIsReportedOnceAndTheServerGoesOn) {
    ServerRun run;
    const auto iq = run.dir.path() / "meters.cu8";
    const auto sent = writeSignal(iq, 2.0);  // the readings come after the reader has left
    run.start({}, dongle("realtime", iq));
    auto& p = *run.process;
    p.readUntil(Stream::Out, "Initializing RTL-SDR dongle...");
    p.closeStream(Stream::Out);

    const auto report = p.readUntil(Stream::Err, "Console output failed: ", 20s, true);
    EXPECT_EQ(report.back(),
              "Console output failed: Broken pipe; further console lines are dropped, the server "
              "goes on");
    // Still storing and serving: the last reading reaches the API.
    const auto deadline = Clock::now() + 30s;
    std::string recent;
    while (Clock::now() < deadline) {
        recent = httpRequest(run.port, "GET", "/api/recent").body;
        if (recent.find("\"consumption\":987655") != std::string::npos) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_THAT(recent, HasSubstr("\"consumption\":987655"));

    p.signal(SIGINT);
    ASSERT_EQ(p.wait(20s), 0);
    EXPECT_EQ(p.drain(Stream::Err), "");  // no second report
    EXPECT_EQ(withoutRepeats(stored(run.dir.path() / "test.db").readings), sent);
}

// The dongle is wedged: cancelled transfers never come back, so releasing it blocks. The
// shutdown gives up after its bound, says what it could not finish and still exits 0; a
// second Ctrl+C meanwhile neither kills the process nor starts the sequence again.
TEST(ServiceShutdown, AShutdownThatCannotFinishEndsAfterTenSecondsWithOneLine) {
    ServerRun run;
    run.start({}, dongle("max", {}, "16384,16384,16384,16384,hold", "nocancel"));
    auto& p = *run.process;
    waitUntilListening(p);
    p.signal(SIGINT);
    p.readUntil(Stream::Out, "Shutting down...");
    std::this_thread::sleep_for(1s);
    p.signal(SIGINT);
    const auto started = Clock::now();
    ASSERT_EQ(p.wait(30s), 0);
    EXPECT_GE(Clock::now() - started, 7s);  // it waited for the dongle before giving up
    EXPECT_EQ(p.drain(Stream::Err),
              "Shutdown did not finish within 10 s; exiting without: close the dongle, stop the "
              "tunnel, stop the weather, stop the alerts, stop MQTT, stop the HTTP API, stop the "
              "backups, close the database\n");
    EXPECT_THAT(p.drain(Stream::Out), ::testing::Not(HasSubstr("Shutting down...")));
}

// systemd's end of Type=notify: a datagram socket named by NOTIFY_SOCKET.
class NotifySocket {
  public:
    explicit NotifySocket(const std::filesystem::path& path) : _path(path.string()) {
        _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", _path.c_str());
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot bind the notification socket");
    }
    ~NotifySocket() { ::close(_fd); }
    const std::string& path() const { return _path; }

    // The next message, or none when `limit` passes.
    std::optional<std::string> receive(std::chrono::milliseconds limit) {
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

    // Every message until `last` arrives (included) or `limit` passes.
    std::vector<std::string> receiveUntil(const std::string& last,
                                          std::chrono::milliseconds limit) {
        std::vector<std::string> seen;
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto m = receive(left);
            if (!m) break;
            seen.push_back(*m);
            if (*m == last) break;
        }
        return seen;
    }

  private:
    std::string _path;
    int _fd = -1;
};

std::map<std::string, std::string> withNotify(std::map<std::string, std::string> env,
                                              const NotifySocket& socket) {
    env["NOTIFY_SOCKET"] = socket.path();
    env["WATCHDOG_USEC"] = "1000000";  // a ping every half second while healthy
    return env;
}

long count(const std::vector<std::string>& messages, const std::string& text) {
    return std::count(messages.begin(), messages.end(), text);
}

TEST(ServiceNotify, ReadyAfterTheListeningLinesWatchdogWhileHealthyStoppingAtTheEnd) {
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        std::string status;
        Stream lastStream;  // where start-up's last line goes
        std::string lastLine;
    } cases[] = {
        {"streaming", dongle("realtime"), "STATUS=radio: listening on 912.6 MHz", Stream::Out,
         "Press Ctrl+C to stop.\n\n"},
        // Serving stored data without a radio is the intended state, not a wedge. The error
        // has advice on further lines; the status keeps the first.
        {"radio failed", dongle("max", {}, "", "open:-3"),
         "STATUS=radio: failed (libusb_open failed: -3 (LIBUSB_ERROR_ACCESS)); serving stored "
         "data",
         Stream::Err, "with existing database data.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerRun run;
        NotifySocket socket(run.dir.path() / "notify");
        run.start({}, withNotify(c.env, socket));
        auto& p = *run.process;
        const auto beforeReady = socket.receiveUntil("READY=1", 20s);
        ASSERT_FALSE(beforeReady.empty());
        ASSERT_EQ(beforeReady.back(), "READY=1");
        ASSERT_GE(beforeReady.size(), 2u);
        EXPECT_EQ(beforeReady[beforeReady.size() - 2], c.status);
        // Everything of start-up was written before systemd heard "ready".
        EXPECT_THAT(p.drain(c.lastStream, 0ms), HasSubstr(c.lastLine));

        std::vector<std::string> running;
        for (auto end = Clock::now() + 3s; Clock::now() < end;)
            if (auto m = socket.receive(100ms)) running.push_back(*m);
        EXPECT_GE(count(running, "WATCHDOG=1"), 3) << ::testing::PrintToString(running);

        p.signal(SIGTERM);
        EXPECT_EQ(socket.receiveUntil("STOPPING=1", 10s).back(), "STOPPING=1");
        EXPECT_EQ(p.wait(20s), 0);
        // Releasing a dongle that never opened fails quietly.
        EXPECT_EQ(p.drain(Stream::Err), "");
    }
}

// A dongle that stays attached but delivers nothing: no watchdog ping ever, and after ten
// seconds the same exit as for an unplugged one.
TEST(ServiceNotify, AStalledStreamSendsNoWatchdogPingAndExitsWithOneAfterTenSeconds) {
    ServerRun run;
    NotifySocket socket(run.dir.path() / "notify");
    run.start({}, withNotify(dongle("max", {}, "hold"), socket));
    auto& p = *run.process;
    waitUntilListening(p);
    const auto listening = Clock::now();
    const auto messages = socket.receiveUntil("STOPPING=1", 30s);
    ASSERT_EQ(p.wait(20s), 1);
    EXPECT_GE(Clock::now() - listening, 9s);
    EXPECT_EQ(count(messages, "READY=1"), 1) << ::testing::PrintToString(messages);
    EXPECT_EQ(count(messages, "WATCHDOG=1"), 0) << ::testing::PrintToString(messages);
    EXPECT_EQ(count(messages, "STOPPING=1"), 1);
    EXPECT_EQ(p.drain(Stream::Err),
              "IQ stream error: no sample block arrived for 10 s — check dongle connection\n");
    EXPECT_THAT(p.drain(Stream::Out), ::testing::Not(HasSubstr("Shutting down...")));
}

// Everything on at once: the dongle, the weather against its stand-ins and the tunnel against
// the fake tunnel server. The console keeps its order however the asynchronous parts
// interleave; only weather and reading lines may come in between, and only once started.
TEST(ServiceStartup, AFullRunPrintsItsLinesInStartUpOrder) {
    namespace wx = weather;
    wx::TestCa ca{"Quillaby Test CA"};
    const wx::TlsIdentity identity = ca.issue({"IP:127.0.0.1"});
    wx::FakeWebServer noaa{[](const wx::FakeRequest&) { return wx::json(500, "{}"); }, identity};
    noaa.setHandler(wx::noaaService(noaa.baseUrl(), wx::noaaPeriod(71, "Sunny", "", "")));
    wx::FakeWebServer meteo{wx::openMeteoService(), identity};
    wx::FakeWebServer geo{[](const wx::FakeRequest&) {
        return wx::ipApiSuccess("Springfield", "Illinois", 39.78172, -89.65012);
    }};
    FakeTunnelServer::Config tunnelConfig;
    tunnelConfig.token = "startup-token";
    FakeTunnelServer tunnel(tunnelConfig);

    ServerRun run;
    std::ofstream(run.dir.file("ca.pem")) << ca.certificatePem();
    const auto iq = run.dir.path() / "meters.cu8";
    const auto sent = writeSignal(iq, 1.0);
    auto env = dongle("realtime", iq);
    env.insert({{"QUILLABY_WEATHER", "on"},
                {"SSL_CERT_FILE", run.dir.file("ca.pem")},
                {"QUILLABY_NOAA_URL", noaa.baseUrl()},
                {"QUILLABY_OPEN_METEO_URL", meteo.baseUrl()},
                {"QUILLABY_OPEN_METEO_ARCHIVE_URL", meteo.baseUrl() + "/"},
                {"QUILLABY_GEOIP_URL", geo.baseUrl()},
                {"QUILLABY_CONTACT_EMAIL", "ops@example.net"},
                {"QUILLABY_TUNNEL_HOST", "127.0.0.1:" + std::to_string(tunnel.port())},
                {"QUILLABY_TUNNEL_TOKEN", "startup-token"}});
    run.start({}, env);
    auto& p = *run.process;

    // Until the tunnel is up, every reading has been printed and the weather is done.
    std::vector<std::string> ordered, weatherLines;
    std::vector<Reading> readings;
    std::size_t readingsFrom = 0, weatherFrom = 0;  // lines of `ordered` before the first
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline &&
           (readings.size() < sent.size() || weatherLines.size() < 5 ||
            std::find(ordered.begin(), ordered.end(),
                      "Scan the QR code in the app, or open the URL in a browser.") ==
                ordered.end())) {
        const auto line = p.readLine(Stream::Out, 5s);
        if (!line) continue;
        if (auto r = readingOf(*line)) {
            if (readings.empty()) readingsFrom = ordered.size();
            readings.push_back(*r);
        } else if (line->starts_with("[weather]")) {
            if (weatherLines.empty()) weatherFrom = ordered.size();
            weatherLines.push_back(*line);
        } else {
            ordered.push_back(*line);
        }
    }
    ASSERT_GE(ordered.size(), 3u);
    const std::string port = std::to_string(run.port);
    EXPECT_THAT(ordered,
                ::testing::ElementsAre(
                    std::string("=== Quillaby Headless Server ") + kBuildId + " ===",
                    "API:     http://0.0.0.0:" + port, ::testing::StartsWith("Host ID: "),
                    "DB:      " + (run.dir.path() / "test.db").string(),
                    "MQTT:    off (set QUILLABY_MQTT_URL=mqtt://broker:1883 to publish readings "
                    "to Home Assistant)",
                    "Alerts:  leak, silent after 2 h, high usage; no webhook (QUILLABY_ALERT_URL)",
                    "Backups: off (choose a folder on the settings page, or set "
                    "QUILLABY_BACKUP_DIR)",
                    "", "Initializing RTL-SDR dongle...", "Tuner: R820T found",
                    "Listening on 912.6 MHz \u2014 packets will appear below as meters are read.",
                    "Connect Quillaby mobile app \u2192 Viewer mode \u2192 enter "
                    "http://<this-machine-ip>:" +
                        port,
                    // The supervisor says it is connecting as soon as it is launched.
                    "Press Ctrl+C to stop.", "", "Connecting tunnel...", "",
                    "Tunnel active: http://127.0.0.1:13005",
                    "Scan the QR code in the app, or open the URL in a browser."));
    // Readings only once the radio listens; the weather only once the banner is out.
    EXPECT_GE(readingsFrom, 10u);
    EXPECT_GE(weatherFrom, 7u);
    EXPECT_EQ(withoutRepeats(readings), sent);
    EXPECT_THAT(weatherLines,
                ::testing::IsSupersetOf(
                    {"[weather] No addresses with coordinates \u2014 trying IP geolocation...",
                     "[weather] Fetching conditions for \"Server Location\"...",
                     "[weather] Current conditions updated for \"Server Location\""}));
    EXPECT_EQ(p.drain(Stream::Err), "");

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_EQ(stored(run.dir.path() / "test.db").readings, readings);
}

}  // namespace
}  // namespace quillaby::testing
