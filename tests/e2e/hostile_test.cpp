// The running server against clients that mean harm and an environment that fails: sockets
// that hold slots without ever finishing a request, thousands of idle connections, a request
// that fails as fast as a client can send it, and a decoder that falls behind the dongle.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/server_database.h"
#include "db/sqlite.h"
#include "hostile_clients.h"
#include "server_fixture.h"
#include "synth.h"

namespace quillaby::testing {
namespace {

using ::testing::HasSubstr;
using Stream = Process::Stream;

// The server's resident memory in kB, now ("VmRSS") or at its peak ("VmHWM").
long memoryKb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// The kernel's account of the server's memory, for a failure message.
std::string memoryReport(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string report;
    for (std::string line; std::getline(status, line);) {
        for (const char* field : {"VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem", "Threads"})
            if (line.rfind(std::string(field) + ":", 0) == 0) report += line + "\n";
    }
    return report;
}

// This process holds thousands of sockets too, and the server inherits its hard limit.
// Returns the soft limit now in force.
rlim_t raiseOwnDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// Sends raw bytes on a new connection and returns the status of the answer (0: none).
int rawStatus(int port, const std::string& bytes) {
    const int fd = connectTo(port);
    if (fd < 0) return 0;
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    pollfd p{fd, POLLIN, 0};
    while (answer.find("\r\n") == std::string::npos && ::poll(&p, 1, 5000) == 1) {
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    int status = 0;
    std::sscanf(answer.c_str(), "HTTP/1.1 %d", &status);
    return status;
}

// Starts the server with no dongle and waits until the API serves.
void startWithoutDongle(ServerRun& run) {
    run.start();
    run.process->readUntil(Stream::Out, "Initializing RTL-SDR dongle...");
    run.process->readUntil(Stream::Err, "API is still running on port ", 10s, true);
}

TEST(Hostile, HalfOpenSocketsDoNotLockOutOtherClients) {
    raiseOwnDescriptorLimit();
    ServerRun run;
    startWithoutDongle(run);
    HalfOpenAttacker attacker(run.port, 500);
    // Fifty requests over more than the header time limit, so that the attacker's sockets
    // are closed and reopened while they are made.
    int answered = 0;
    for (int i = 0; i < 50; ++i) {
        try {
            if (httpRequest(run.port, "GET", "/health").status == 200) ++answered;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(answered, 50);
    EXPECT_GT(attacker.reconnects(), 0);  // the server did close the half-open sockets
}

TEST(Hostile, TwoThousandIdleConnectionsLeaveTheServerServingInBoundedMemory) {
    // The server inherits the limit: 2,000 connections and its reserve must fit below it.
    if (raiseOwnDescriptorLimit() < 2000 + 256 + 64) {
        GTEST_SKIP() << "the open-file hard limit is too low for 2,000 connections";
    }
    ServerRun run;
    startWithoutDongle(run);
    const long before = memoryKb(run.process->pid(), "VmRSS");
    std::vector<int> idle;
    for (int i = 0; i < 2000; ++i) {
        const int fd = connectTo(run.port, i);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    for (int i = 0; i < 10; ++i) EXPECT_EQ(httpRequest(run.port, "GET", "/health").status, 200);
    // Every idle connection is still held (none had to make room): each one is open.
    int open = 0;
    for (int fd : idle) {
        pollfd p{fd, POLLIN, 0};
        open += ::poll(&p, 1, 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(open, 2000);
    // The status page counts them too, with the request that asks.
    const std::string status = httpRequest(run.port, "GET", "/api/status").body;
    EXPECT_THAT(status, HasSubstr(R"("api":{"open_connections":2001,"evicted_connections":0})"));
    const long after = memoryKb(run.process->pid(), "VmRSS");
    // A few kB per connection, not the 64 kB of a full request buffer.
    EXPECT_LT(after - before, 2000 * 32) << before << " kB before, " << after << " kB after";
    for (int fd : idle) ::close(fd);
    run.process->signal(SIGTERM);
    EXPECT_EQ(run.process->wait(10s), 0);
}

// Clients that ask for a large answer and never read it: each pins the piece of its answer
// (10,000 readings are about 0.8 MB, sent in pieces of about 48 KB) that the kernel does not
// take, for the write time limit. The pieces waiting together are bounded; the connections
// whose pieces waited longest give way.
TEST(Hostile, ClientsThatNeverReadLargeAnswersCostBoundedMemory) {
    constexpr int kClients = 1500;
    if (raiseOwnDescriptorLimit() < kClients + 256 + 64) {
        GTEST_SKIP() << "the open-file hard limit is too low for 1,500 connections";
    }
    ServerRun run;
    {
        db::ServerDatabase database((run.dir.path() / "test.db").string());
        database.open();
        db::Transaction transaction(database.connection(), db::Transaction::Behavior::immediate);
        for (int i = 0; i < 10'000; ++i) database.insertReading(4242, 7, "SCM", 1'000'000 + i);
        transaction.commit();
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Freed answers must not linger in a sanitizer's quarantine either.
    run.start({}, {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8"}});
    run.process->readUntil(Stream::Out, "Initializing RTL-SDR dongle...");
    run.process->readUntil(Stream::Err, "API is still running on port ", 10s, true);
    const std::string request =
        "GET /api/meters/4242/readings?limit=10000 HTTP/1.1\r\nHost: t\r\n\r\n";
    const auto answer = httpRequest(run.port, "GET", "/api/meters/4242/readings?limit=10000", 30s);
    ASSERT_EQ(answer.status, 200);
    ASSERT_GT(answer.body.size(), 500'000u);
    const long before = memoryKb(run.process->pid(), "VmRSS");

    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const int small = 4096;  // the answer stays with the server, not in our buffers
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in source{};  // 16 clients per address, within the cap of one address
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl((127u << 24) | (101u << 16) | static_cast<unsigned>(i / 16));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0) << i;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(run.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        clients.push_back(fd);
    }
    // Until every client has its answer begun or its connection closed.
    std::vector<pollfd> polls;
    for (int fd : clients) polls.push_back({fd, POLLIN, 0});
    const auto giveUp = std::chrono::steady_clock::now() + 240s;
    int served = 0;
    while (std::chrono::steady_clock::now() < giveUp) {
        ::poll(polls.data(), polls.size(), 0);
        served = static_cast<int>(std::count_if(polls.begin(), polls.end(),
                                                [](const pollfd& p) { return p.revents != 0; }));
        if (served == kClients) break;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(served, kClients);
    // The answers go out in pieces, and the kernel takes piece after piece into its socket
    // buffers until its own memory runs short (about a gigabyte here, after some 10 s); only
    // then do pieces wait in the server, and the bound closes connections. The test watches
    // until it has or a minute has passed (a slower build may not get that far), with
    // /health answered all along. That a waiting piece counts in the bound is the unit
    // tests' to show, where it does not hang on the kernel's memory.
    std::string status;
    const auto patience = std::chrono::steady_clock::now() + 60s;
    do {
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(httpRequest(run.port, "GET", "/health").status, 200);
        status = httpRequest(run.port, "GET", "/api/status").body;
    } while (status.find(R"("evicted_connections":0)") != std::string::npos &&
             std::chrono::steady_clock::now() < patience);
    const auto api = status.find(R"("api":)");
    std::printf("%s\n", status.substr(api, status.find('}', api) - api + 1).c_str());
    // Pieces still on their way to be held when the bound is reached.
    std::this_thread::sleep_for(2s);
    const long peak = memoryKb(run.process->pid(), "VmHWM");
    std::printf("resident before %ld kB, peak %ld kB\n", before, peak);
    // Whole answers without the bound: about 1.2 GB. Now one piece (about 48 KB) a
    // connection at most, within the bound (32 MB), beside the pieces being read.
    EXPECT_LT(peak - before, 256 * 1024) << memoryReport(run.process->pid());
    EXPECT_EQ(httpRequest(run.port, "GET", "/health").status, 200);
    for (int fd : clients) ::close(fd);
    run.process->signal(SIGTERM);
    EXPECT_EQ(run.process->wait(20s), 0);
}

TEST(Hostile, AFailingRequestRepeatedFastLeavesTwoLinesOnStandardError) {
    ServerRun run;
    startWithoutDongle(run);
    run.process->drain(Stream::Err);
    const std::string request =
        "GET /api/meters/1/dashboard?unit_cost=nan HTTP/1.1\r\nHost: t\r\n\r\n";
    for (int i = 0; i < 300; ++i) ASSERT_EQ(rawStatus(run.port, request), 500) << i;
    run.process->signal(SIGTERM);
    ASSERT_EQ(run.process->wait(10s), 0);
    const std::string err = run.process->drain(Stream::Err);
    EXPECT_EQ(err,
              "API error: invalid number\n"
              "    exception of type quillaby::api::ApiError\n"
              "API error: invalid number (repeated 299 times)\n");
}

TEST(Hostile, AnEmptyLineBeforeTheRequestLineIsIgnored) {
    ServerRun run;
    startWithoutDongle(run);
    EXPECT_EQ(rawStatus(run.port, "\r\nGET /health HTTP/1.1\r\nHost: t\r\n\r\n"), 200);
}

// The fake dongle at full rate while the decoder stalls (a test hook of the decoder worker):
// without a bound the backlog grows by about 200 MB a second; with it, by 38 MB at most.
TEST(Hostile, AtFullRateAStalledDecoderCostsBoundedMemory) {
    ServerRun run;
    const char* asan = std::getenv("ASAN_OPTIONS");
    run.start({}, {{"QUILLABY_FAKE_USB_DEVICES", "0bda:2838"},
                   {"QUILLABY_FAKE_USB_RATE", "max"},
                   {"QUILLABY_TEST_DECODER_STALL_MS", "10000"},
                   // Freed blocks must not linger in a sanitizer's quarantine either.
                   {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8"}});
    auto& p = *run.process;
    p.readUntil(Stream::Out, "Press Ctrl+C to stop.", 20s);
    // The decoder is stalled from here on; what the process holds now (code, libraries,
    // the decoder's buffers) is not the backlog's.
    const long baseKb = memoryKb(p.pid(), "VmRSS");
    ASSERT_GT(baseKb, 0);
    // The episode is reported every 10 s while it goes on, or once when the decoder has
    // caught up (on a busy machine the fake dongle itself can fall below the decoder's pace).
    const auto line = p.readUntil(Stream::Err, "Decoder fell behind: dropped ", 40s, true).back();
    EXPECT_THAT(line, ::testing::MatchesRegex(
                          "Decoder fell behind: dropped [0-9]+ sample blocks, [0-9]+ ms of "
                          "signal lost( so far)?"));
    const long peakKb = memoryKb(p.pid(), "VmHWM");
    // Room for the allocator's slack beside the 38 MB backlog, and still far below what
    // 10 s of an unbounded backlog would hold.
    EXPECT_LT(peakKb - baseKb, 256 * 1024)
        << memoryReport(p.pid()) << "at start: " << baseKb << " kB";
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
}

// The fake dongle streams at the real rate while the decoder stalls for 22 s: the oldest
// 14 s are dropped in whole blocks and reported once, and readings sent after the decoder
// has caught up are still decoded.
TEST(Hostile, ADecoderThatFallsBehindLosesWholeBlocksAndRecovers) {
    using iqgen::Protocol;
    ServerRun run;
    const auto iq = run.dir.path() / "long.cu8";
    constexpr std::int64_t kRate = iqgen::kSampleRate;
    struct Placed {
        iqgen::Packet packet;
        std::int64_t atSample;
    };
    const Placed placed[] = {
        {{Protocol::Scm, 11111, 7, 100}, 2 * kRate},    // falls in the dropped backlog
        {{Protocol::R900, 22222, 3, 200}, 27 * kRate},  // after the decoder caught up
        {{Protocol::Scm, 33333, 7, 300}, 28 * kRate},
    };
    {
        // Quiet carrier between the packets, as the fake dongle sends after a file ends.
        std::ofstream out(iq, std::ios::binary);
        std::vector<char> quiet(1 << 20);
        for (std::size_t i = 0; i < quiet.size(); ++i) quiet[i] = i % 2 ? char(128) : char(127);
        std::int64_t written = 0;  // samples
        for (const Placed& p : placed) {
            while (written < p.atSample) {
                const std::int64_t n = std::min<std::int64_t>(
                    p.atSample - written, static_cast<std::int64_t>(quiet.size() / 2));
                out.write(quiet.data(), n * 2);
                written += n;
            }
            iqgen::SynthOptions o;
            o.snrDb = 25;
            o.seed = 9;
            const auto signal = iqgen::synthesise({p.packet}, o);
            out.write(reinterpret_cast<const char*>(signal.samples.data()),
                      static_cast<std::streamsize>(signal.samples.size()));
            written += static_cast<std::int64_t>(signal.samples.size() / 2);
        }
    }
    run.start({}, {{"QUILLABY_FAKE_USB_DEVICES", "0bda:2838"},
                   {"QUILLABY_FAKE_USB_RATE", "realtime"},
                   {"QUILLABY_FAKE_USB_IQ", iq.string()},
                   {"QUILLABY_TEST_DECODER_STALL_MS", "22000"}});
    auto& p = *run.process;
    p.readUntil(Stream::Out, "Press Ctrl+C to stop.", 20s);

    // One line for the episode: at its end, or (a stall longer than the report period)
    // when the worker resumes with the backlog not yet drained.
    const auto errLines = p.readUntil(Stream::Err, "Decoder fell behind: dropped ", 45s, true);
    unsigned long blocks = 0, ms = 0;
    ASSERT_EQ(std::sscanf(errLines.back().c_str(),
                          "Decoder fell behind: dropped %lu sample blocks, %lu ms of signal lost",
                          &blocks, &ms),
              2)
        << errLines.back();
    EXPECT_EQ(errLines.size(), 1u) << errLines.front();
    // Stalled 22 s with room for 8 s: about 14 s lost, in whole blocks of 65,536 bytes.
    EXPECT_GT(ms, 10'000u);
    EXPECT_LT(ms, 16'000u);
    EXPECT_EQ(ms, static_cast<unsigned long>(blocks * 65536 / 4718.592));

    // The packets sent after the episode come out; the one in the dropped backlog does not.
    std::string printed;
    while (printed.find("ERT=33333") == std::string::npos) {
        const auto line = p.readLine(Stream::Out, 30s);
        if (!line) break;
        printed += *line + "\n";
    }
    EXPECT_THAT(printed, HasSubstr("R900 ERT=22222 consumption=200\n"));
    EXPECT_THAT(printed, HasSubstr("SCM ERT=33333 consumption=300\n"));
    EXPECT_THAT(printed, ::testing::Not(HasSubstr("ERT=11111")));
    // Nothing more was dropped once the decoder had caught up, and nothing else went wrong.
    EXPECT_EQ(p.drain(Stream::Err), "");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
}

}  // namespace
}  // namespace quillaby::testing
