// Several receivers into one collector through a real mosquitto broker on this machine.
//
// The collector is the real server (QUILLABY_MQTT_COLLECT=on, no dongle). The receivers run
// in this process with the server's own storing and sharing (ReadingStore, ReadingShare,
// MqttClient), each on a database of its own, each making `per-second` readings a second:
// receivers 0-7 in pairs that hear the same transmissions (a household with two receivers),
// 8 and 9 alone. Each reaches the broker through a TCP relay of this process, so that one can
// be cut off the broker while the others go on.
//
//  1. steady state for `seconds`: the collector's and the broker's CPU (share of one core),
//     the delay from a reading's making to the collector's line that it is stored (p50, p99);
//  2. receiver 9 cut off for `cut-minutes` and let back: how long until the collector has
//     every reading it stored meanwhile, and the delays of the others during the cut;
//  3. every transmission made is in the collector's database exactly once, and every copy
//     counted as a duplicate.
//
// Usage: quillaby-bench-share [seconds=60] [cut-minutes=10] [receivers=10] [per-second=5]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "db/async/async_database.h"
#include "db/sqlite.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/reading_share.h"
#include "mqtt_broker.h"
#include "server/reading_store.h"

namespace {

using namespace std::chrono_literals;
using namespace quillaby;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using testing::MosquittoBroker;
using testing::Process;
using testing::TempDir;

double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.empty()) return 0;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A TCP relay to the broker that can be cut: while cut, its connections are closed and new
// ones are closed as they come, as when a site's link is down.
class Relay {
  public:
    Relay(asio::io_context& io, int brokerPort)
        : _io(io),
          _acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          _broker(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(brokerPort)) {
        asio::co_spawn(io, _accept(), asio::detached);
    }
    int port() const { return _acceptor.local_endpoint().port(); }
    // Called on the io thread.
    void cut() {
        _cut = true;
        for (auto& weak : _sockets) {
            if (auto s = weak.lock()) {
                boost::system::error_code ec;
                s->close(ec);
            }
        }
        _sockets.clear();
    }
    void restore() { _cut = false; }

  private:
    awaitable<void> _accept() {
        for (;;) {
            auto [ec, socket] = co_await _acceptor.async_accept(use_tuple);
            if (ec) co_return;
            if (_cut) continue;  // closed as it goes
            auto client = std::make_shared<tcp::socket>(std::move(socket));
            auto upstream = std::make_shared<tcp::socket>(_io);
            auto [cec] = co_await upstream->async_connect(_broker, use_tuple);
            if (cec) continue;
            _sockets.push_back(client);
            _sockets.push_back(upstream);
            asio::co_spawn(_io, _pipe(client, upstream), asio::detached);
            asio::co_spawn(_io, _pipe(upstream, client), asio::detached);
        }
    }
    static awaitable<void> _pipe(std::shared_ptr<tcp::socket> from,
                                 std::shared_ptr<tcp::socket> to) {
        std::array<char, 16384> buffer{};
        for (;;) {
            auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), use_tuple);
            if (ec) break;
            auto [wec, w] =
                co_await asio::async_write(*to, asio::buffer(buffer.data(), n), use_tuple);
            if (wec) break;
        }
        boost::system::error_code ignored;
        from->close(ignored);
        to->close(ignored);
    }

    asio::io_context& _io;
    tcp::acceptor _acceptor;
    tcp::endpoint _broker;
    std::vector<std::weak_ptr<tcp::socket>> _sockets;
    bool _cut = false;
};

// One receiver of the household: its database, its store, what it shares and its link.
struct Receiver {
    Receiver(asio::io_context& io, const TempDir& dir, int index, int relayPort)
        : host([index] {
              char text[16];
              std::snprintf(text, sizeof text, "be00000000%02x", index);
              return std::string(text);
          }()),
          database(dir.file("receiver" + std::to_string(index) + ".db")),
          store(io.get_executor(), database, std::cerr),
          share(io.get_executor(), database, mqtt::ShareMode::all,
                [](bool error, const std::string& line) {
                    if (error) std::cerr << line << "\n";
                }) {
        mqtt::MqttConfig config;
        config.host = "127.0.0.1";
        config.port = relayPort;
        mqtt::ClientOptions options;
        options.onShareAcked = share.ackHandler();
        const mqtt::Topics topics{"quillaby", "homeassistant", host};
        client = std::make_unique<mqtt::MqttClient>(config, topics, nullptr, options);
        store.setReceivers(host, [this](const std::vector<server::StoredReading>& group) {
            for (const auto& s : group) share.stored(s.result.readingId, s.reading.ertId);
        });
        client->start();
        share.start(*client, "quillaby/" + host + "/readings");
    }
    ~Receiver() { client->stop(std::chrono::milliseconds(0)); }

    std::string host;
    db::AsyncDatabase database;
    server::ReadingStore store;
    mqtt::ReadingShare share;
    std::unique_ptr<mqtt::MqttClient> client;
};

struct Made {
    Clock::time_point at;
    int group = 0;  // the receiver (or the first of the pair) that made it
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

nlohmann::json statusOf(int port) {
    const auto response = testing::httpRequest(port, "GET", "/api/status", 5s);
    return response.status == 200 ? nlohmann::json::parse(response.body) : nlohmann::json{};
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const double cutMinutes = argc > 2 ? std::atof(argv[2]) : 10;
    const int receiverCount = argc > 3 ? std::atoi(argv[3]) : 10;
    const int perSecond = argc > 4 ? std::atoi(argv[4]) : 5;
    const int cutIndex = receiverCount - 1;  // alone: nobody else hears its meters
    const int paired = receiverCount >= 4 ? (receiverCount - 2) / 2 * 2 : 0;

    TempDir dir;
    // The collector's queue at the broker must hold what arrives while it restarts.
    MosquittoBroker::Options brokerOptions;
    brokerOptions.extraConfig = "max_queued_messages 100000\n";
    MosquittoBroker broker(brokerOptions);

    // The collector, the real server.
    const int collectorPort = testing::freePort();
    Process::Options options;
    options.args = {"--port", std::to_string(collectorPort), "--db", dir.file("collector.db")};
    options.workDir = dir.path();
    options.env = {{"LD_LIBRARY_PATH", QUILLABY_FAKE_LIBUSB_DIR},
                   {"QUILLABY_FAKE_USB_DEVICES", ""},
                   {"QUILLABY_WEATHER", "off"},
                   {"QUILLABY_MQTT_URL", broker.url()},
                   {"QUILLABY_MQTT_COLLECT", "on"}};
    options.unsetEnv = {"QUILLABY_TUNNEL_HOST", "QUILLABY_TUNNEL_TOKEN"};
    Process collector(QUILLABY_SERVER_PATH, options);
    collector.readUntil(Process::Stream::Out, "[mqtt] connected", 30s, true);

    // What the collector says it stored, by ERT id and consumption, as it says it.
    std::mutex mutex;
    std::map<std::pair<std::int64_t, std::int64_t>, Made> made;
    std::vector<double> delays;  // seconds, steady phase
    std::vector<double> cutDelays;
    std::atomic<int> phase{0};  // 0 warm-up, 1 steady, 2 cut and after
    std::atomic<bool> reading{true};
    std::thread lines([&] {
        while (reading) {
            const auto line = collector.readLine(Process::Stream::Out, 200ms);
            if (!line) continue;
            const auto ert = line->find(" ERT=");
            const auto consumption = line->find(" consumption=");
            if (ert == std::string::npos || consumption == std::string::npos ||
                line->find("(receiver ") == std::string::npos)
                continue;
            const auto key = std::make_pair(std::stoll(line->substr(ert + 5)),
                                            std::stoll(line->substr(consumption + 13)));
            const auto now = Clock::now();
            std::lock_guard lock(mutex);
            const auto found = made.find(key);
            if (found == made.end()) continue;
            const double delay = std::chrono::duration<double>(now - found->second.at).count();
            if (phase == 1) delays.push_back(delay);
            // The others' during the cut; the cut one's wait for the link by design.
            if (phase == 2 && found->second.group != cutIndex) cutDelays.push_back(delay);
        }
    });
    // The collector's lines on standard error must not fill their pipe.
    std::thread errors([&] {
        while (reading) collector.readLine(Process::Stream::Err, 200ms);
    });

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::unique_ptr<Relay>> relays;
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int i = 0; i < receiverCount; ++i) {
        relays.push_back(std::make_unique<Relay>(io, broker.port()));
        receivers.push_back(std::make_unique<Receiver>(io, dir, i, relays.back()->port()));
    }

    // Each receiver (or pair) hears 20 meters in turn, `perSecond` transmissions a second.
    std::map<int, std::int64_t> counters;
    std::uint64_t transmissions = 0;
    std::uint64_t copies = 0;
    asio::steady_timer tick(io);
    const auto period = std::chrono::microseconds(1'000'000 / perSecond);
    std::function<void(int)> beat = [&](int n) {
        for (int group = 0; group < receiverCount; ++group) {
            const bool pairedSecond = group < paired && group % 2 == 1;
            if (pairedSecond) continue;  // heard with its partner below
            const int meterIndex = n % 20;
            const std::int64_t ert = 70'000'000 + group * 100 + meterIndex;
            const std::int64_t consumption = ++counters[group * 100 + meterIndex];
            meter::Reading r{meter::Protocol::scm, ert, 7, consumption, util::now()};
            const int hearers = group < paired ? 2 : 1;
            {
                std::lock_guard lock(mutex);
                made[{ert, consumption}] = Made{Clock::now(), group};
            }
            ++transmissions;
            copies += hearers - 1;
            receivers[group]->store.add(r);
            if (hearers == 2) {
                r.timestamp += std::chrono::milliseconds(n % 40);  // its clock, a little off
                receivers[group + 1]->store.add(r);
            }
        }
        tick.expires_at(tick.expiry() + period);
        tick.async_wait([&, n](const boost::system::error_code& ec) {
            if (!ec) beat(n + 1);
        });
    };
    tick.expires_after(period);
    tick.async_wait([&](const boost::system::error_code& ec) {
        if (!ec) beat(0);
    });
    std::thread loop([&] { io.run(); });

    const auto runFor = [](auto span) { std::this_thread::sleep_for(span); };
    runFor(10s);  // warm-up: every receiver connected, caches filled
    phase = 1;
    const pid_t brokerPid = broker.pid();
    const double collector0 = processCpuSeconds(collector.pid());
    const double broker0 = processCpuSeconds(brokerPid);
    const auto t0 = Clock::now();
    runFor(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double collectorCpu = (processCpuSeconds(collector.pid()) - collector0) / wall;
    const double brokerCpu = (processCpuSeconds(brokerPid) - broker0) / wall;

    // The cut.
    phase = 2;
    std::uint64_t madeBeforeCut = 0;
    {
        std::lock_guard lock(mutex);
        madeBeforeCut = made.size();
    }
    asio::post(io, [&] { relays[cutIndex]->cut(); });
    const auto cutAt = Clock::now();
    runFor(std::chrono::duration<double>(cutMinutes * 60));
    const auto backAt = Clock::now();
    asio::post(io, [&] { relays[cutIndex]->restore(); });
    std::cout << "cut for " << std::chrono::duration<double>(backAt - cutAt).count()
              << " s; receiver " << receivers[cutIndex]->host << " stored meanwhile, waiting\n";

    // Caught up: the cut receiver has nothing pending, and the collector has it all.
    const auto pendingOf = [&](int i) {
        std::promise<std::uint64_t> p;
        auto f = p.get_future();
        asio::post(io, [&, i] { p.set_value(receivers[i]->share.stats().pending); });
        return f.get();
    };
    while (pendingOf(cutIndex) > 0) runFor(200ms);
    const double catchUp = std::chrono::duration<double>(Clock::now() - backAt).count();

    // Stop making readings; let everything settle.
    asio::post(io, [&] { tick.cancel(); });
    runFor(3s);
    for (int i = 0; i < receiverCount; ++i) {
        while (pendingOf(i) > 0) runFor(200ms);
    }
    nlohmann::json s;
    for (int waited = 0; waited < 600; ++waited) {
        s = statusOf(collectorPort);
        const auto& c = s["mqtt"]["collected"];
        if (!c.is_null() &&
            c["stored"].get<std::uint64_t>() + c["duplicates"].get<std::uint64_t>() ==
                c["received"].get<std::uint64_t>() &&
            s["readings"]["pending"] == 0 && c["stored"].get<std::uint64_t>() >= transmissions)
            break;
        runFor(100ms);
    }

    // Nothing lost or doubled.
    std::map<std::pair<std::int64_t, std::int64_t>, int> stored;
    {
        db::Connection c(dir.file("collector.db"), SQLITE_OPEN_READWRITE);
        db::Statement st(c,
                         "SELECT m.ert_id, r.consumption FROM readings r JOIN meters m ON "
                         "m.id = r.meter_id");
        while (st.step()) ++stored[{st.column(0).getInt64(), st.column(1).getInt64()}];
    }
    std::uint64_t lost = 0;
    std::uint64_t doubled = 0;
    {
        std::lock_guard lock(mutex);
        for (const auto& [key, m] : made) {
            const auto found = stored.find(key);
            if (found == stored.end()) {
                ++lost;
            } else if (found->second > 1) {
                doubled += found->second - 1;
            }
        }
    }
    const auto& c = s["mqtt"]["collected"];

    reading = false;
    lines.join();
    errors.join();
    // The loop first: the receivers' coroutines run on it.
    work.reset();
    io.stop();
    loop.join();
    receivers.clear();

    std::printf(
        "\nreceivers: %d x %d readings/s (%d in pairs hearing the same meters), %d s "
        "measured\n",
        receiverCount, perSecond, paired, seconds);
    std::printf("collector CPU:        %.1f %% of one core\n", collectorCpu * 100);
    std::printf("broker CPU:           %.1f %% of one core\n", brokerCpu * 100);
    std::printf("delay made->stored:   p50 %.0f ms, p99 %.0f ms (%zu readings)\n",
                percentile(delays, 0.5) * 1000, percentile(delays, 0.99) * 1000, delays.size());
    std::printf("during and after the cut: p50 %.0f ms, p99 %.0f ms (%zu readings)\n",
                percentile(cutDelays, 0.5) * 1000, percentile(cutDelays, 0.99) * 1000,
                cutDelays.size());
    std::printf("cut:                  %.1f min; caught up %.1f s after the link came back\n",
                cutMinutes, catchUp);
    std::printf("transmissions:        %llu made (%llu before the cut), %llu copies\n",
                static_cast<unsigned long long>(transmissions),
                static_cast<unsigned long long>(madeBeforeCut),
                static_cast<unsigned long long>(copies));
    std::printf("collector:            received %s, stored %s, duplicates %s, rejected %s\n",
                c["received"].dump().c_str(), c["stored"].dump().c_str(),
                c["duplicates"].dump().c_str(), c["rejected"].dump().c_str());
    std::printf("lost: %llu, doubled: %llu\n", static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(doubled));
    collector.signal(SIGTERM);
    collector.wait(15s);
    return lost == 0 && doubled == 0 ? 0 : 1;
}
