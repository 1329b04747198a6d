// MQTT benchmark against a real mosquitto broker on loopback:
//  1. in process: readings handed to the publisher as fast as its queue takes them, until
//     the broker has acknowledged every one: CPU time of this process per reading (building
//     the message and the client thread's work) and readings per second;
//  2. through the real server, fed by the fake dongle at full rate with a signal of listed
//     meters, once with MQTT off and once on: the server's extra CPU time per published
//     reading, and the rate at which state messages reach a subscriber.
// Usage: quillaby-bench-mqtt [readings=100000] [signal-seconds=20]
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "db/async/async_database.h"
#include "db/server_database.h"
#include "mqtt/mqtt_publisher.h"
#include "mqtt_broker.h"
#include "synth.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace quillaby;
using testing::MosquittoBroker;
using testing::Process;
using testing::TempDir;
using testing::TestSubscriber;

// User plus system CPU time of this whole process, across all its threads: seconds plus
// microseconds over 1e6.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads the process's CPU time from /proc/<pid>/stat. Parsing starts after the last ')', so a
// command name with spaces or parentheses cannot shift the fields. The next token is field 3, so
// skipping 11 tokens (fields 3 to 13) leaves utime and stime, fields 14 and 15, in clock ticks.
// For example, 250 ticks at 100 ticks per second are 2.5 s.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the process's thread with that name, or 0.
double threadCpuSeconds(pid_t pid, const std::string& name) {
    // Each entry under task is one thread. Its comm file holds the thread's name, and the first
    // thread with a matching name is used.
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n != name) continue;
        std::ifstream in(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i) fields >> skip;
        long utime = 0, stime = 0;
        fields >> utime >> stime;
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return 0;
}

// Times only the building of state messages on this thread, with no broker or queue. The byte
// total is printed, so the built strings are used. The timestamp is taken once, while the
// consumption changes with i.
void buildCost(long readings) {
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    const auto tp = util::now();
    for (long i = 0; i < readings; ++i) {
        bytes += mqtt::stateJson({quillaby::meter::Protocol::scm, 50000000, 7, i, tp},
                                 quillaby::meter::MeterKind::electric, "gal")
                     .size();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("event loop: %.2f us per state message built (%zu bytes in all)\n",
                s / static_cast<double>(readings) * 1e6, bytes);
}

void inProcess(long readings) {
    MosquittoBroker broker({});
    TempDir dir;
    db::ServerDatabase database(dir.file("bench.db"));
    database.open();
    // Stores one reading for ERT 50000000 before the publisher starts; the same ID is listed in
    // config.extraMeters.
    database.insertReading(50000000, 7, "SCM", 1);
    db::AsyncDatabase async(database.path());
    boost::asio::io_context io;
    // The work guard keeps the io_context from running out of work, so run_for and poll keep
    // serving the publisher between batches.
    auto work = boost::asio::make_work_guard(io);
    mqtt::MqttConfig config;
    config.host = "127.0.0.1";
    config.port = broker.port();
    config.extraMeters = {50000000};
    mqtt::MqttPublisher publisher(io.get_executor(), async, "0123456789ab", config,
                                  [](bool, const std::string&) {});
    publisher.start();
    while (!publisher.connected()) io.run_for(10ms);
    io.run_for(50ms);

    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    long sent = 0;
    // Ends once the publisher's published count reaches the number requested.
    while (publisher.stats().published < static_cast<std::uint64_t>(readings)) {
        // Stay below the queue's bound: a benchmark that drops readings measures nothing.
        while (sent < readings && publisher.queued() < 5000) {
            // sent++ makes the consumptions 0, 1, 2 and so on, one per reading.
            publisher.publish({meter::Protocol::scm, 50000000, 7, sent++, util::now()});
        }
        // poll() runs only the handlers already ready, without blocking. The short sleep then
        // leaves time to the client thread.
        io.poll();
        std::this_thread::sleep_for(200us);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // The CPU figure covers this thread's publish calls and handlers as well as the client thread,
    // because cpuSeconds() counts the whole process.
    const double cpu = cpuSeconds() - cpu0;
    std::printf(
        "in process: %ld readings acknowledged in %.2f s: %.0f readings/s, %.2f us CPU per reading "
        "(publisher and client thread), %llu dropped\n",
        readings, wall, static_cast<double>(readings) / wall,
        cpu / static_cast<double>(readings) * 1e6,
        static_cast<unsigned long long>(publisher.dropped()));
}

// readings counts reading lines until the sentinel's. seconds and stateSeconds run from the
// "Listening on" line. cpu is the whole server process's time up to just before it is stopped.
struct ServerRunResult {
    long readings = 0;
    double seconds = 0;
    double cpu = 0;
    long states = 0;
    double stateSeconds = 0;
    double clientCpu = 0;  // the MQTT client thread's share
};

// A null broker makes the run with MQTT off; a broker adds a subscriber and the broker URL to the
// server's environment.
ServerRunResult throughServer(const std::filesystem::path& iq, std::int64_t sentinel,
                              const std::string& meters, MosquittoBroker* broker) {
    TempDir dir;
    std::unique_ptr<TestSubscriber> sub;
    // Created before the server starts, so it is already subscribed when the first state message
    // is published.
    if (broker) sub = std::make_unique<TestSubscriber>(broker->port(), "quillaby/+/meter/#");
    Process::Options options;
    options.args = {"--port", std::to_string(testing::freePort()), "--db", dir.file("bench.db")};
    options.workDir = dir.path();
    options.env = {{"LD_LIBRARY_PATH", QUILLABY_FAKE_LIBUSB_DIR},
                   {"QUILLABY_FAKE_USB_DEVICES", "0bda:2838"},
                   {"QUILLABY_FAKE_USB_IQ", iq.string()},
                   {"QUILLABY_FAKE_USB_RATE", "max"},
                   {"QUILLABY_MQTT_METERS", meters}};
    if (broker) options.env["QUILLABY_MQTT_URL"] = broker->url();
    options.unsetEnv = {"QUILLABY_TUNNEL_HOST", "QUILLABY_TUNNEL_TOKEN"};
    // Removes any inherited QUILLABY_MQTT_URL, so the run without a broker cannot connect
    // anywhere.
    if (!broker) options.unsetEnv.push_back("QUILLABY_MQTT_URL");
    Process p(QUILLABY_SERVER_PATH, options);
    if (broker) p.readUntil(Process::Stream::Out, "[mqtt] connected to ", 20s, true);
    p.readUntil(Process::Stream::Out, "Listening on ", 20s, true);
    const auto t0 = Clock::now();
    // Marks the sentinel's own reading line, for example " ERT=12345678 consumption=".
    const std::string end = " ERT=" + std::to_string(sentinel) + " consumption=";
    ServerRunResult r;
    // Every line with " ERT=" counts, the sentinel's included. The loop also ends when readLine
    // returns nothing, that is after 120 s without a line or at the end of the output.
    while (auto line = p.readLine(Process::Stream::Out, 120s)) {
        if (line->find(" ERT=") != std::string::npos) ++r.readings;
        if (line->find(end) != std::string::npos) break;
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (sub) {
        const std::string topic = "/meter/" + std::to_string(sentinel) + "/state";
        // Waits until the most recent message is the sentinel's state topic. all.size() then
        // counts every state message received up to that point.
        const auto all = sub->waitFor(
            [&](const std::vector<testing::ReceivedMessage>& m) {
                return !m.empty() && m.back().topic.ends_with(topic);
            },
            120s);
        r.stateSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
        r.states = static_cast<long>(all.size());
    }
    // Read before SIGTERM, so the work of shutting down is not counted.
    r.cpu = processCpuSeconds(p.pid());
    // Returns 0 when no thread has that name, as in the run with MQTT off.
    r.clientCpu = threadCpuSeconds(p.pid(), "quillaby.mqtt");
    p.signal(SIGTERM);
    p.wait(20s);
    return r;
}

void server(double signalSeconds) {
    TempDir dir;
    const auto iq = dir.path() / "meters.cu8";
    // Sixteen listed meters, back to back with short gaps, repeated; one sentinel at the end.
    std::vector<iqgen::Packet> packets;
    std::string meters;
    // Even i gives SCM with type 7, odd i gives R900 with type 13. The IDs run 40000000 to
    // 40000015, and meters becomes "40000000,…,40000015,12345678".
    for (int i = 0; i < 16; ++i) {
        packets.push_back({i % 2 ? iqgen::Protocol::R900 : iqgen::Protocol::Scm, 40000000 + i,
                           i % 2 ? 13 : 7, 1000 + i});
        meters += std::to_string(40000000 + i) + ",";
    }
    const std::int64_t sentinel = 12345678;
    meters += std::to_string(sentinel);
    iqgen::SynthOptions o;
    o.gapMinSamples = 2000;
    o.gapMaxSamples = 8000;
    o.snrDb = 25;
    o.seed = 5;
    // The chunk is synthesised once and written repeatedly. The sentinel is synthesised alone so
    // it can be written only at the end.
    const auto chunk = iqgen::synthesise(packets, o);
    const auto last = iqgen::synthesise({{iqgen::Protocol::Scm, sentinel, 7, 42}}, o);
    {
        std::ofstream out(iq, std::ios::binary);
        double written = 0;
        // Seconds written are complex samples, half the bytes, over 2,359,296 per second. Whole
        // chunks are written until the target is reached, so the file can exceed it by up to one
        // chunk.
        while (written < signalSeconds) {
            out.write(reinterpret_cast<const char*>(chunk.samples.data()),
                      static_cast<std::streamsize>(chunk.samples.size()));
            written += static_cast<double>(chunk.samples.size() / 2) / 2359296.0;
        }
        // The sentinel comes last, so its reading line marks the end of the whole file.
        out.write(reinterpret_cast<const char*>(last.samples.data()),
                  static_cast<std::streamsize>(last.samples.size()));
    }
    // The run with MQTT off goes first, and the broker is started only for the run with MQTT on.
    const auto off = throughServer(iq, sentinel, meters, nullptr);
    MosquittoBroker broker({});
    const auto on = throughServer(iq, sentinel, meters, &broker);
    std::printf("server, MQTT off: %ld readings in %.2f s (%.0f readings/s), server CPU %.2f s\n",
                off.readings, off.seconds, static_cast<double>(off.readings) / off.seconds,
                off.cpu);
    std::printf(
        "server, MQTT on:  %ld readings in %.2f s, %ld state messages received by %.2f s "
        "(%.0f messages/s), server CPU %.2f s\n",
        on.readings, on.seconds, on.states, on.stateSeconds,
        static_cast<double>(on.states) / on.stateSeconds, on.cpu);
    // Skips the per-reading figures when no reading was seen, which would otherwise divide by
    // zero.
    if (on.readings > 0) {
        std::printf("server: MQTT client thread %.2f s CPU, %.2f us per published reading\n",
                    on.clientCpu, on.clientCpu / static_cast<double>(on.readings) * 1e6);
        // The difference in whole-process CPU between the two runs, divided by the readings of the
        // run with MQTT on.
        std::printf(
            "server: extra CPU per published reading %.2f us (CPU on - off over %ld readings)\n",
            (on.cpu - off.cpu) / static_cast<double>(on.readings) * 1e6, on.readings);
    }
}

}  // namespace

// The three stages run in order. A non-numeric argument reads as 0.
int main(int argc, char** argv) {
    const long readings = argc > 1 ? std::atol(argv[1]) : 100000;
    const double signalSeconds = argc > 2 ? std::atof(argv[2]) : 20;
    buildCost(readings);
    inProcess(readings);
    server(signalSeconds);
}
