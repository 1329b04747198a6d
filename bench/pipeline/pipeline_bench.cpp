// Pipeline benchmark: runs the real server against the fake dongle and reports
//  1. at the fake's maximum rate, complex samples per second through the whole receive
//     path (bulk reader -> main thread -> decoder worker -> database), as a multiple of the
//     dongle's real rate: the signal ends with a sentinel meter, and the clock runs from the
//     "Listening" line to that meter's reading line;
//  2. at the real rate, the server's CPU time over a measuring window (as a share of one
//     core) and its resident memory (now and peak);
//  3. at the real rate with 90 meters heard three times a second in all (each every 30 s,
//     three of them the household's), the bytes the server made the kernel write to disk per
//     stored reading (write_bytes of /proc/PID/io over the disk window: the log, its
//     checkpoints and the roll-up's writes for the alerts included).
// Usage: quillaby-pipeline-bench [signal-seconds=30] [window-seconds=60] [disk-seconds=600]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "steady_signal.h"
#include "synth.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using quillaby::iqgen::Packet;
using quillaby::iqgen::Protocol;

constexpr std::int64_t kSentinelErt = 12'345'678;
constexpr double kRealRate = 2'359'296.0;

// Asks the kernel for a free loopback port by binding to port 0, reading back the port it picked,
// and closing the socket so the server can bind it by number.
int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Writes the signal file; returns the sample just past the sentinel packet.
std::int64_t writeSignal(const fs::path& path, double seconds) {
    // Sixteen meters that alternate protocols. Odd i gives R900 with type 13 and even i gives SCM
    // with type 7. For example, i=3 gives R900, type 13, ERT 40000003 and consumption 1003.
    std::vector<Packet> meters;
    for (int i = 0; i < 16; ++i) {
        Packet p;
        p.protocol = i % 2 ? Protocol::R900 : Protocol::Scm;
        p.ertId = 40'000'000 + i;
        p.ertType = i % 2 ? 13 : 7;
        p.consumption = 1000 + i;
        meters.push_back(p);
    }
    quillaby::iqgen::SynthOptions o;
    // Gaps of 150,000 to 450,000 samples, which at the real rate is about 0.064 to 0.19 s between
    // packets.
    o.gapMinSamples = 150'000;
    o.gapMaxSamples = 450'000;
    o.seed = 7;
    auto chunk = quillaby::iqgen::synthesise(meters, o);

    Packet sentinel;
    sentinel.ertId = kSentinelErt;
    sentinel.ertType = 7;
    sentinel.consumption = 42;
    // The sentinel is synthesised alone with the same options, so its chunk holds only that packet
    // and its gaps; its protocol is Packet's default.
    auto last = quillaby::iqgen::synthesise({sentinel}, o);

    std::ofstream out(path, std::ios::binary);
    std::int64_t samples = 0;
    const auto chunkSamples = static_cast<std::int64_t>(chunk.samples.size() / 2);
    // Whole chunks are repeated only while one more still fits under the target. For example, a 30
    // s target is 70,778,880 samples; with a 20,000,000-sample chunk, three chunks are written,
    // because a fourth would pass the target. The sentinel chunk then follows.
    while (samples + chunkSamples < static_cast<std::int64_t>(seconds * kRealRate)) {
        out.write(reinterpret_cast<const char*>(chunk.samples.data()),
                  static_cast<std::streamsize>(chunk.samples.size()));
        samples += chunkSamples;
    }
    out.write(reinterpret_cast<const char*>(last.samples.data()),
              static_cast<std::streamsize>(last.samples.size()));
    // Counts up to the end of the sentinel packet, not the end of the file, so the sentinel
    // chunk's trailing gap is left out of the sample count.
    return samples + last.manifest.back().endSample;
}

// Returns -1 when the key is not found or the file cannot be read; main treats a negative value as
// no figure.
long long ioField(pid_t pid, const std::string& key) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string line; std::getline(io, line);)
        if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
    return -1;
}

class ServerProcess {
  public:
    // Starts the server on the fake dongle with the given IQ file and rate. Standard output goes
    // through a pipe to a reader thread, and standard error is appended to stderr.txt in dir.
    ServerProcess(const fs::path& dir, const fs::path& iq, const char* rate,
                  const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> env;
        // Copies this process's whole environment first, so the child keeps it and gets the
        // benchmark's settings added after it.
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        env.push_back(std::string("LD_LIBRARY_PATH=") + QUILLABY_FAKE_LIBUSB_DIR);
        env.push_back("QUILLABY_FAKE_USB_IQ=" + iq.string());
        env.push_back(std::string("QUILLABY_FAKE_USB_RATE=") + rate);
        // No tunnel, no weather traffic from a benchmark.
        env.push_back("QUILLABY_NOAA_URL=http://127.0.0.1:9");
        env.push_back("QUILLABY_OPEN_METEO_URL=http://127.0.0.1:9");
        env.push_back("QUILLABY_OPEN_METEO_ARCHIVE_URL=http://127.0.0.1:9");
        env.push_back("QUILLABY_GEOIP_URL=http://127.0.0.1:9");
        env.push_back("QUILLABY_WEATHER=off");
        // The database is named after the rate, so the max run uses max.db and both real-rate runs
        // use realtime.db.
        std::vector<std::string> args = {QUILLABY_SERVER_PATH, "--port", std::to_string(freePort()),
                                         "--db", (dir / (std::string(rate) + ".db")).string()};
        // The char pointers point into the strings of v, so args and env must outlive posix_spawn;
        // they are locals of this constructor.
        auto pointers = [](std::vector<std::string>& v) {
            std::vector<char*> p;
            for (auto& s : v) p.push_back(s.data());
            p.push_back(nullptr);
            return p;
        };
        auto argv = pointers(args);
        auto envp = pointers(env);

        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, standard output becomes the pipe's write end, and the read end is closed
        // there.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("cannot start the server");
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its own write end so that the reader's read returns 0 once the child
        // and its copies of the end are gone.
        close(fds[1]);
        _reader = std::thread([this, fd = fds[0]] { read(fd); });
    }
    // Stops the server with SIGINT and reaps it before joining the reader, which only finishes
    // when the pipe reaches end of file.
    ~ServerProcess() {
        kill(_pid, SIGINT);
        int status = 0;
        waitpid(_pid, &status, 0);
        _reader.join();
    }

    pid_t pid() const { return _pid; }
    std::optional<Clock::time_point> listening() {
        std::lock_guard lock(_mutex);
        return _listening;
    }
    std::optional<Clock::time_point> sentinel() {
        std::lock_guard lock(_mutex);
        return _sentinel;
    }
    long readings() { return _readings; }
    bool ended() { return _ended; }

  private:
    // Splits the byte stream into lines and keeps any partial line in pending until its newline
    // arrives. Each line is stamped with the time it was read, so timings include the pipe's
    // delay.
    void read(int fd) {
        std::string pending;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                auto now = Clock::now();
                std::lock_guard lock(_mutex);
                if (line.starts_with("Listening on")) _listening = now;
                if (line.find(" ERT=") != std::string::npos) {
                    ++_readings;
                    // Spaces on both sides of the id keep a longer ERT that starts with the same
                    // digits from matching.
                    if (line.find(" ERT=" + std::to_string(kSentinelErt) + " ") !=
                        std::string::npos)
                        _sentinel = now;
                }
            }
        }
        close(fd);
        _ended = true;
    }

    pid_t _pid = 0;
    std::thread _reader;
    std::mutex _mutex;
    std::optional<Clock::time_point> _listening, _sentinel;
    std::atomic<long> _readings{0};
    std::atomic<bool> _ended{false};
};

template <typename Pred>
bool waitFor(Pred pred, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Skips past the last ')' because the command name in parentheses may contain spaces or
    // parentheses; the +2 drops the ") " after it.
    auto fields = text.substr(text.rfind(')') + 2);
    std::istringstream in(fields);
    std::vector<std::string> f;
    for (std::string s; in >> s;) f.push_back(s);
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long statusKb(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const double signalSeconds = argc > 1 ? std::stod(argv[1]) : 30.0;
    const int windowSeconds = argc > 2 ? std::stoi(argv[2]) : 60;
    const int diskSeconds = argc > 3 ? std::stoi(argv[3]) : 600;
    // The process id in the directory name keeps concurrent runs from sharing files.
    fs::path dir = fs::temp_directory_path() / ("quillaby-pipeline-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path iq = dir / "signal.cu8";
    const std::int64_t samples = writeSignal(iq, signalSeconds);
    std::printf("signal: %.1f s of samples (%lld complex samples), sentinel at the end\n",
                static_cast<double>(samples) / kRealRate, static_cast<long long>(samples));

    int exitCode = 0;
    {
        // Max rate. The throughput is the signal's samples over the time from the Listening line
        // to the sentinel's reading. For example, 70,000,000 samples in 7 s is 10,000,000
        // samples/s, about 4.2 times real time.
        ServerProcess server(dir, iq, "max");
        if (!waitFor([&] { return server.listening().has_value(); }, std::chrono::seconds(30)) ||
            !waitFor([&] { return server.sentinel().has_value(); }, std::chrono::seconds(600))) {
            std::printf("max rate: the sentinel reading never appeared (see %s)\n",
                        (dir / "stderr.txt").c_str());
            exitCode = 1;
        } else {
            double elapsed =
                std::chrono::duration<double>(*server.sentinel() - *server.listening()).count();
            double rate = static_cast<double>(samples) / elapsed;
            std::printf(
                "max rate: %.3f s for the whole signal, %.0f samples/s = %.1f x real time, "
                "%ld readings printed, peak RSS %ld kB\n",
                elapsed, rate, rate / kRealRate, server.readings(),
                statusKb(server.pid(), "VmHWM"));
        }
    }
    {
        ServerProcess server(dir, iq, "realtime");
        if (!waitFor([&] { return server.listening().has_value(); }, std::chrono::seconds(30))) {
            std::printf("real rate: the server did not start streaming\n");
            exitCode = 1;
        } else {
            // The CPU window is wall-clock time, so the share is CPU over wall. For example, 3 s
            // of CPU over 60 s is 5 %.
            std::this_thread::sleep_for(std::chrono::seconds(2));  // past start-up
            double cpu0 = cpuSeconds(server.pid());
            auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(windowSeconds));
            double cpu1 = cpuSeconds(server.pid());
            double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            std::printf(
                "real rate: CPU %.2f s over %.1f s = %.1f %% of one core; RSS %ld kB, "
                "peak RSS %ld kB; %ld readings printed\n",
                cpu1 - cpu0, wall, 100.0 * (cpu1 - cpu0) / wall, statusKb(server.pid(), "VmRSS"),
                statusKb(server.pid(), "VmHWM"), server.readings());
        }
    }
    {
        const fs::path steady = dir / "steady.cu8";
        // The signal is 20 s longer than the disk window, which covers the 10 s start-up wait with
        // some room to spare.
        quillaby::bench::writeSteadySignal(steady, diskSeconds + 20, 90, 3.0);
        ServerProcess server(dir, steady, "realtime",
                             {"QUILLABY_MQTT_METERS=50000000,50000001,50000002"});
        if (!waitFor([&] { return server.listening().has_value(); }, std::chrono::seconds(30))) {
            std::printf("disk: the server did not start streaming\n");
            exitCode = 1;
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(10));  // past start-up
            // write_bytes counts the bytes this process caused to be sent to storage, so only the
            // difference across the window is used.
            const long long bytes0 = ioField(server.pid(), "write_bytes");
            const long readings0 = server.readings();
            std::this_thread::sleep_for(std::chrono::seconds(diskSeconds));
            const long long bytes1 = ioField(server.pid(), "write_bytes");
            const long readings = server.readings() - readings0;
            // Both readings of /proc must exist, and at least one reading must have been stored,
            // so that the per-reading division is meaningful.
            if (bytes0 < 0 || bytes1 < 0 || readings <= 0) {
                std::printf("disk: no figures (/proc/PID/io unreadable or no readings)\n");
            } else {
                // For example, 600 s at 3 readings a second is 1,800 readings; 1,800,000 bytes
                // written would then be 1,000 bytes per reading.
                std::printf(
                    "disk: %ld readings in %d s (%.2f/s), %lld bytes written = %.0f bytes "
                    "per reading\n",
                    readings, diskSeconds, static_cast<double>(readings) / diskSeconds,
                    bytes1 - bytes0,
                    static_cast<double>(bytes1 - bytes0) / static_cast<double>(readings));
            }
        }
    }
    // Each server has already been stopped by the end of its scope, so no process still holds
    // these files open.
    fs::remove_all(dir);
    return exitCode;
}
