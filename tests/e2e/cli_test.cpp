// The command line and start-up of the real binary, as a user meets them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server_fixture.h"
#include "util/version.h"

namespace quillaby::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Stream = Process::Stream;

const std::string kUsage =
    "Usage: quillaby-server [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -p,--port TEXT=8765         HTTP API port\n"
    "  --db TEXT=quillaby.db       SQLite database path\n"
    "  -v,--version                Print version and exit\n"
    "  -h,--help                   Show this help\n"
    "  --set-password              Set the owner's password (from standard input) and exit\n"
    "  --backup DEST               Write a consistent copy of the database to DEST (gzip if .gz) "
    "and exit\n"
    "  --restore SRC               Put the copy SRC (.db or .db.gz) in place of the database and "
    "exit\n"
    "  --force                     With --backup: replace DEST if it exists\n"
    "  --device TEXT               Dongle to use: its USB serial, or #N (default: the first)\n"
    "\n";

const std::string kVersionLine = std::string("quillaby-server ") + kBuildId + "\n";
const std::string kHelp = std::string("Quillaby Headless Server ") + kBuildId +
                          "\n"
                          "\n"
                          "Reads smart meter packets via RTL-SDR and serves a JSON API\n"
                          "that the Quillaby mobile app (Viewer mode) can connect to.\n"
                          "\n" +
                          kUsage;

// The server in `dir` with the given arguments; with `noDongle` the fake dongle library
// stands in front of the real one and lists no device.
Process::Options options(std::vector<std::string> args, const std::filesystem::path& dir,
                         bool noDongle = true) {
    // Builds the launch options for the server binary; the working folder is the temporary dir, so
    // relative paths such as a database name resolve inside it.
    Process::Options o;
    o.args = std::move(args);
    o.workDir = dir;
    // With noDongle the fake library is found first through LD_LIBRARY_PATH, and its empty device
    // list means no dongle is attached. The answered command-line cases pass false because the
    // server answers them and exits before any radio work.
    if (noDongle) o.env = {{"LD_LIBRARY_PATH", kFakeUsbDir}, {"QUILLABY_FAKE_USB_DEVICES", ""}};
    // Weather is switched off on every run, whether or not the fake dongle library is used.
    o.env["QUILLABY_WEATHER"] = "off";
    return o;
}

// One row of the table below: the arguments, the exact standard output, the exact standard error
// and the exit code.
struct AnsweredCase {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exitCode;
};

class AnsweredCommandLine : public ::testing::TestWithParam<AnsweredCase> {};

TEST_P(AnsweredCommandLine, PrintsExactlyAndExits) {
    const auto& c = GetParam();
    TempDir dir;
    Process p(kServerPath, options(c.args, dir.path(), false));
    // The exit code is asserted first, so a wrong code ends the case before either stream is
    // compared.
    ASSERT_EQ(p.wait(10s), c.exitCode);
    EXPECT_EQ(p.drain(Stream::Out), c.out);
    EXPECT_EQ(p.drain(Stream::Err), c.err);
    // Answering the command line never creates a database.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "quillaby.db"));
}

// Version outranks help whichever comes first: both "--version --help" and "-h -v" expect only the
// version line. Each rejected command line prints one error line, then the whole usage, on
// standard error, with exit 1 and nothing on standard output.
INSTANTIATE_TEST_SUITE_P(
    Table, AnsweredCommandLine,
    ::testing::Values(
        AnsweredCase{{"-h"}, kHelp, "", 0}, AnsweredCase{{"--help"}, kHelp, "", 0},
        AnsweredCase{{"-v"}, kVersionLine, "", 0}, AnsweredCase{{"--version"}, kVersionLine, "", 0},
        AnsweredCase{{"--version", "--help"}, kVersionLine, "", 0},
        AnsweredCase{{"-h", "-v"}, kVersionLine, "", 0},
        AnsweredCase{
            {"--foo"}, "", "Error: The following argument was not expected: --foo\n" + kUsage, 1},
        AnsweredCase{{"--port"}, "", "Error: --port: 1 required TEXT missing\n" + kUsage, 1},
        AnsweredCase{
            {"stray"}, "", "Error: The following argument was not expected: stray\n" + kUsage, 1},
        AnsweredCase{{"--force"}, "", "Error: --force goes with --backup\n" + kUsage, 1},
        AnsweredCase{{"--backup", "a.db", "--restore", "b.db"},
                     "",
                     "Error: --set-password, --backup and --restore go one at a time\n" + kUsage,
                     1}));

// name becomes the case's suffix through the lambda closing the instantiation. errorStart is only
// a prefix, because the text after it, such as why a database cannot be opened, is not fixed here.
struct StartupFailureCase {
    std::string name;
    std::vector<std::string> args;
    std::string errorStart;
};

class StartupFailure : public ::testing::TestWithParam<StartupFailureCase> {};

// A start-up failure must exit 1 with exactly one newline on standard error, so the error is a
// single line and no usage block follows it.
TEST_P(StartupFailure, OneClearLineAndExitOne) {
    const auto& c = GetParam();
    TempDir dir;
    Process p(kServerPath, options(c.args, dir.path()));
    ASSERT_EQ(p.wait(10s), 1);
    EXPECT_EQ(p.drain(Stream::Out), "");  // no banner: nothing was half started
    const std::string err = p.drain(Stream::Err);
    EXPECT_THAT(err, StartsWith(c.errorStart));
    // For example "Error: invalid port 0: must be between 1 and 65535\n" counts 1; an error
    // followed by the usage block would count many more.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// "-p" and "--port" are checked to give the same kind of message. MissingFolder shows the server
// does not create missing parent folders for --db.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupFailure,
    ::testing::Values(
        StartupFailureCase{
            "PortZero", {"--port", "0"}, "Error: invalid port 0: must be between 1 and 65535"},
        StartupFailureCase{"PortTooLarge", {"-p", "70000"}, "Error: invalid port 70000"},
        StartupFailureCase{"NegativePort", {"-p", "-5"}, "Error: invalid port -5"},
        // Beyond every integer type the server reads: the message still names what was typed.
        StartupFailureCase{"PortBeyondIntegers",
                           {"-p", "4294985306"},
                           "Error: invalid port 4294985306: must be between 1 and 65535"},
        StartupFailureCase{"MissingFolder",
                           {"--db", "no/such/folder/q.db"},
                           "Error: cannot open database 'no/such/folder/q.db': "}),
    [](const ::testing::TestParamInfo<StartupFailureCase>& param) { return param.param.name; });

// A 4096-byte file of 'x' sits where the database goes; opening it must fail with exit 1, the same
// prefix as a missing folder, and no banner.
TEST(Startup, FileThatIsNotADatabaseFailsCleanly) {
    ServerRun run;
    {
        // The inner block closes the stream so the bytes are on disk before the server reads the
        // file.
        std::ofstream junk(run.dir.path() / "test.db");
        junk << std::string(4096, 'x');
    }
    run.start();
    ASSERT_EQ(run.process->wait(10s), 1);
    EXPECT_THAT(run.process->drain(Stream::Err), StartsWith("Error: cannot open database '"));
    EXPECT_EQ(run.process->drain(Stream::Out), "");
}

TEST(Startup, PortInUseFailsCleanly) {
    // Hold the port the server wants, on every interface as the server binds it.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ServerRun run;
    // run.port is known before start(), which lets this socket take the port first; htons puts it
    // in network byte order.
    addr.sin_port = htons(static_cast<std::uint16_t>(run.port));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    run.start();
    // EXPECT rather than ASSERT lets the case go on to close the holder socket even if the exit
    // code is wrong.
    EXPECT_EQ(run.process->wait(10s), 1);
    EXPECT_EQ(run.process->drain(Stream::Err),
              "Error: cannot listen on 0.0.0.0:" + std::to_string(run.port) +
                  ": Address already in use\n");
    ::close(holder);
}

// Without a dongle the server prints its banner, the troubleshooting report, and keeps
// serving the stored data until a signal stops it.
TEST(Startup, NoDongleReportsAndKeepsServing) {
    ServerRun run;
    run.start();
    auto& p = *run.process;
    // readUntil returns the lines up to and including the marker: seven banner lines, a blank and
    // the marker make nine.
    const auto out = p.readUntil(Stream::Out, "Initializing RTL-SDR dongle...");
    ASSERT_EQ(out.size(), 9u);
    EXPECT_EQ(out[0], std::string("=== Quillaby Headless Server ") + kBuildId + " ===");
    EXPECT_EQ(out[1], "API:     http://0.0.0.0:" + std::to_string(run.port));
    // Twelve lowercase hex digits; the text after the nine-character "Host ID: " prefix is reused
    // below to match /health.
    EXPECT_THAT(out[2], ::testing::MatchesRegex("Host ID: [0-9a-f]{12}"));
    EXPECT_EQ(out[3], "DB:      " + (run.dir.path() / "test.db").string());
    EXPECT_EQ(out[4],
              "MQTT:    off (set QUILLABY_MQTT_URL=mqtt://broker:1883 to publish readings to "
              "Home Assistant)");
    EXPECT_EQ(out[5],
              "Alerts:  leak, silent after 2 h, high usage; no webhook (QUILLABY_ALERT_URL)");
    EXPECT_EQ(out[6],
              "Backups: off (choose a folder on the settings page, or set QUILLABY_BACKUP_DIR)");
    EXPECT_EQ(out[7], "");

    // The report starts with a blank line and ends with the still-running line. That last line
    // serves as readUntil's end marker, so the whole report is compared in order.
    const std::vector<std::string> report = {
        "",
        "RTL-SDR error: No RTL-SDR dongle found (VID=0x0BDA). Is it plugged in?",
        "",
        "Troubleshooting:",
        "  1. Ensure the RTL-SDR dongle is plugged in (VID=0x0BDA)",
        "  2. Install libusb: sudo apt install libusb-1.0-0",
        "  3. Unload kernel driver: sudo rmmod dvb_usb_rtl28xxu rtl2832",
        "  4. Add udev rule (to avoid needing sudo):",
        "       echo 'SUBSYSTEM==\"usb\", ATTR{idVendor}==\"0bda\", MODE=\"0666\"' \\",
        "         | sudo tee /etc/udev/rules.d/99-rtlsdr.rules",
        "       sudo udevadm control --reload && sudo udevadm trigger",
        "",
        "API is still running on port " + std::to_string(run.port) +
            " with existing database data.",
    };
    EXPECT_EQ(p.readUntil(Stream::Err, report.back()), report);
    // The tunnel stage: its variables are unset here.
    EXPECT_EQ(
        p.readLine(Stream::Out),
        "Remote tunnel off: set QUILLABY_TUNNEL_HOST and QUILLABY_TUNNEL_TOKEN to turn it on.");
    // A blank line follows the tunnel notice before the alert.
    EXPECT_EQ(p.readLine(Stream::Out), "");
    // One alert for the radio (the alerts are evaluated off the start-up path, so it comes last).
    EXPECT_EQ(p.readLine(Stream::Out),
              "[alerts] raised: radio: The radio is down (No RTL-SDR dongle found (VID=0x0BDA). "
              "Is it plugged in?): no meter can be heard");

    // /health still answers 200 while the radio is down, and its host_id matches the one in the
    // banner; substr(9) drops "Host ID: ".
    const auto health = httpRequest(run.port, "GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_THAT(health.body, HasSubstr("\"host_id\":\"" + out[2].substr(9) + "\""));

    // SIGINT is a normal stop: a blank line, "Shutting down..." and exit 0.
    p.signal(SIGINT);
    EXPECT_EQ(p.readLine(Stream::Out), "");
    EXPECT_EQ(p.readLine(Stream::Out), "Shutting down...");
    EXPECT_EQ(p.wait(10s), 0);
}

TEST(Startup, NonIntegerPortMeansDefault) {
    // The default port may be taken on a shared machine; the case is only meaningful when free.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // 8765 is the default port shown in the usage. The probe only shows the port was free at this
    // moment; it is closed before the server starts.
    addr.sin_port = htons(8765);
    const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (!free) GTEST_SKIP() << "port 8765 is in use on this machine";

    TempDir dir;
    // Unlike "0" or "-5", the non-number "abc" does not fail; the server falls back to the default
    // port, which is why the probe above must find it free.
    Process p(kServerPath, options({"--port", "abc", "--db", "my.db"}, dir.path()));
    const auto out = p.readUntil(Stream::Out, "Initializing RTL-SDR dongle...");
    EXPECT_EQ(out[1], "API:     http://0.0.0.0:8765");
    EXPECT_EQ(out[3], "DB:      my.db");  // the path as given, resolved in the working folder
    // The relative database path is created in the process's working folder, which options() set
    // to the temporary dir.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "my.db"));
    // The root route answers 200 on the default port.
    EXPECT_EQ(httpRequest(8765, "GET", "/").status, 200);
    // SIGTERM stops the server with exit 0, as SIGINT does.
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
}

}  // namespace
}  // namespace quillaby::testing
