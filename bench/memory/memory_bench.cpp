// Memory benchmark of the real server process on the fake dongle:
//  1. full rate: the fake streams as fast as it can (the decoder falls behind and blocks are
//     dropped by design); each run lasts the given seconds after streaming began and prints
//     the peak resident memory (VmHWM) and what is resident at its end;
//  2. real rate: 50 meters heard about twice a second in all; resident memory at a tenth, at
//     half and at the end of the run (1, 5 and 10 minutes by default), and the server's CPU
//     time over the run as a share of one core.
// Usage: quillaby-bench-memory [full-rate-seconds=20] [full-rate-runs=5] [real-rate-seconds=600]
// A count or a duration of 0 leaves that part out. QUILLABY_BENCH_SERVER names another
// server binary to measure (an older build, to compare).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "steady_signal.h"

namespace {

using namespace quillaby::testing;
using Clock = std::chrono::steady_clock;
using Stream = Process::Stream;

long statusKb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

double mb(long kb) {
    return static_cast<double>(kb) / 1024.0;
}

double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    std::istringstream in(text.substr(text.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string s; in >> s;) f.push_back(s);
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::unique_ptr<Process> startServer(const TempDir& dir, std::map<std::string, std::string> env) {
    Process::Options options;
    options.args = {"--port", std::to_string(freePort()), "--db", dir.file("bench.db")};
    options.workDir = dir.path();
    options.env = {{"LD_LIBRARY_PATH", QUILLABY_FAKE_LIBUSB_DIR},
                   {"QUILLABY_FAKE_USB_DEVICES", "0bda:2838"},
                   {"QUILLABY_WEATHER", "off"}};
    for (auto& [k, v] : env) options.env[k] = v;
    options.unsetEnv = {"QUILLABY_TUNNEL_HOST", "QUILLABY_TUNNEL_TOKEN", "QUILLABY_MQTT_URL"};
    const char* other = std::getenv("QUILLABY_BENCH_SERVER");
    auto server = std::make_unique<Process>(other ? other : QUILLABY_SERVER_PATH, options);
    server->readUntil(Stream::Out, "Press Ctrl+C to stop.", std::chrono::seconds(30));
    return server;
}

void stopServer(Process& server) {
    server.signal(SIGTERM);
    server.wait(std::chrono::seconds(20));
}

// Sleeps until `until`, reading what the server prints meanwhile so that it never blocks on
// a full pipe.
void waitReading(Process& server, Clock::time_point until) {
    while (Clock::now() < until) {
        server.drain(Stream::Out, std::chrono::milliseconds(0));
        server.drain(Stream::Err, std::chrono::milliseconds(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void fullRate(int seconds, int runs) {
    std::printf("full rate, %d runs of %d s:\n", runs, seconds);
    long worst = 0;
    for (int run = 1; run <= runs; ++run) {
        TempDir dir;
        auto server = startServer(dir, {{"QUILLABY_FAKE_USB_RATE", "max"}});
        waitReading(*server, Clock::now() + std::chrono::seconds(seconds));
        const pid_t pid = server->pid();
        const long hwm = statusKb(pid, "VmHWM");
        worst = std::max(worst, hwm);
        std::printf(
            "  run %d: peak RSS (VmHWM) %.1f MB; at the end RSS %.1f MB, of it anonymous "
            "%.1f MB\n",
            run, mb(hwm), mb(statusKb(pid, "VmRSS")), mb(statusKb(pid, "RssAnon")));
        std::fflush(stdout);
        stopServer(*server);
    }
    std::printf("  highest peak %.1f MB\n", mb(worst));
}

void realRate(int seconds) {
    TempDir dir;
    quillaby::bench::writeSteadySignal(dir.file("steady.cu8"), seconds + 10);
    auto server = startServer(dir, {{"QUILLABY_FAKE_USB_RATE", "realtime"},
                                    {"QUILLABY_FAKE_USB_IQ", dir.file("steady.cu8")}});
    const pid_t pid = server->pid();
    const auto start = Clock::now();
    const double cpu0 = cpuSeconds(pid);
    std::printf("real rate, %d s:\n", seconds);
    for (const int at : {seconds / 10, seconds / 2, seconds}) {
        if (at <= 0) continue;
        waitReading(*server, start + std::chrono::seconds(at));
        std::printf("  at %4d s: RSS %.1f MB (anonymous %.1f MB), peak RSS %.1f MB\n", at,
                    mb(statusKb(pid, "VmRSS")), mb(statusKb(pid, "RssAnon")),
                    mb(statusKb(pid, "VmHWM")));
        std::fflush(stdout);
    }
    const double cpu = cpuSeconds(pid) - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  CPU %.2f s over %.1f s = %.1f %% of one core\n", cpu, wall, 100.0 * cpu / wall);
    stopServer(*server);
}

}  // namespace

int main(int argc, char** argv) {
    const int fullSeconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int fullRuns = argc > 2 ? std::atoi(argv[2]) : 5;
    const int realSeconds = argc > 3 ? std::atoi(argv[3]) : 600;
    if (fullSeconds > 0 && fullRuns > 0) fullRate(fullSeconds, fullRuns);
    if (realSeconds > 0) realRate(realSeconds);
    return 0;
}
