// Hostile-load benchmark of the real server process:
//  1. memory: the fake dongle streams as fast as it can (far beyond the real rate, so the
//     decoder falls behind); the server's resident memory is sampled every second, and the
//     peak, the last value and the drop lines are reported;
//  2. attack: sockets that send half a request header and reconnect whenever the server
//     closes them, while one client asks /health in a loop; reports the share answered 200
//     and the latency percentiles of those answers, beside the same client alone;
//  3. bodies: as 2, with a whole header and a body that never comes, from 200 sockets (16 per
//     address) against a server held to 200 connections (400 descriptors).
// Usage: quillaby-bench-hostile [memory-seconds=30] [attack-seconds=45] [attack-sockets=500]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hostile_clients.h"
#include "process.h"

namespace {

using namespace quillaby::testing;
using Clock = std::chrono::steady_clock;

long memoryKb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

std::unique_ptr<Process> startServer(const TempDir& dir, int port,
                                     std::map<std::string, std::string> env) {
    Process::Options options;
    options.args = {"--port", std::to_string(port), "--db", dir.file("bench.db")};
    options.workDir = dir.path();
    options.env = {{"LD_LIBRARY_PATH", QUILLABY_FAKE_LIBUSB_DIR}};
    for (auto& [k, v] : env) options.env[k] = v;
    options.unsetEnv = {"QUILLABY_TUNNEL_HOST", "QUILLABY_TUNNEL_TOKEN"};
    return std::make_unique<Process>(QUILLABY_SERVER_PATH, options);
}

void memoryRun(int seconds) {
    TempDir dir;
    const int port = freePort();
    auto server = startServer(
        dir, port, {{"QUILLABY_FAKE_USB_DEVICES", "0bda:2838"}, {"QUILLABY_FAKE_USB_RATE", "max"}});
    server->readUntil(Process::Stream::Out, "Press Ctrl+C to stop.", std::chrono::seconds(30));
    long peak = 0, last = 0;
    for (int s = 1; s <= seconds; ++s) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        last = memoryKb(server->pid(), "VmRSS");
        peak = std::max(peak, last);
        if (s % 5 == 0) std::printf("  t=%2d s  rss %6.1f MB\n", s, last / 1024.0);
    }
    const long hwm = memoryKb(server->pid(), "VmHWM");
    server->signal(SIGTERM);
    server->wait(std::chrono::seconds(20));
    const std::string err = server->drain(Process::Stream::Err);
    std::printf(
        "memory, fake dongle at maximum rate for %d s: peak rss %.1f MB (VmHWM %.1f MB), "
        "last %.1f MB\n",
        seconds, peak / 1024.0, hwm / 1024.0, last / 1024.0);
    std::size_t at = 0;
    while ((at = err.find("Decoder fell behind", at)) != std::string::npos) {
        const std::size_t end = err.find('\n', at);
        std::printf("  %s\n", err.substr(at, end - at).c_str());
        at = end;
    }
}

struct Probe {
    int asked = 0;
    int answered = 0;
    std::vector<double> ms;
};

Probe probeHealth(int port, Clock::duration length) {
    Probe probe;
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
        const auto start = Clock::now();
        ++probe.asked;
        try {
            if (httpRequest(port, "GET", "/health", std::chrono::seconds(5)).status == 200) {
                ++probe.answered;
                probe.ms.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::sort(probe.ms.begin(), probe.ms.end());
    return probe;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

void report(const char* what, const Probe& probe) {
    std::printf("%s: %d of %d /health answered (%.1f %%), p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                what, probe.answered, probe.asked,
                probe.asked ? 100.0 * probe.answered / probe.asked : 0.0, percentile(probe.ms, 0.5),
                percentile(probe.ms, 0.99), probe.ms.empty() ? 0.0 : probe.ms.back());
}

void attackRun(int seconds, int sockets, const std::string& opening, const char* kind) {
    TempDir dir;
    const int port = freePort();
    auto server = startServer(dir, port, {{"QUILLABY_FAKE_USB_DEVICES", ""}});
    server->readUntil(Process::Stream::Err, "API is still running on port ",
                      std::chrono::seconds(30), true);
    report("alone, 5 s", probeHealth(port, std::chrono::seconds(5)));

    long reconnects = 0;
    Probe probe;
    {
        HalfOpenAttacker attacker(port, sockets, opening);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        probe = probeHealth(port, std::chrono::seconds(seconds));
        reconnects = attacker.reconnects();
    }
    char what[128];
    std::snprintf(what, sizeof what, "during the attack of %d sockets with %s, %d s", sockets, kind,
                  seconds);
    report(what, probe);
    std::printf("  the server closed %ld attacking sockets (request time limit, or room made)\n",
                reconnects);
    server->signal(SIGTERM);
    server->wait(std::chrono::seconds(20));
}

}  // namespace

int main(int argc, char** argv) {
    const int memorySeconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int attackSeconds = argc > 2 ? std::atoi(argv[2]) : 45;
    const int attackSockets = argc > 3 ? std::atoi(argv[3]) : 500;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (memorySeconds > 0) memoryRun(memorySeconds);
    if (attackSeconds > 0) {
        attackRun(attackSeconds, attackSockets, kHalfHeader, "half a header");
        // The server takes on this process's limit: 400 descriptors make a cap of 200
        // connections, all of which the attack tries to hold.
        limit.rlim_cur = limit.rlim_max = 400;
        if (setrlimit(RLIMIT_NOFILE, &limit) == 0) {
            attackRun(attackSeconds, 200, kStalledBody, "a body that never comes");
        } else {
            std::printf("bodies: the open-file limit cannot be set to 400; skipped\n");
        }
    }
    return 0;
}
