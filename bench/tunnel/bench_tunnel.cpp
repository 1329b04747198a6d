// Tunnel benchmark on loopback, through the fake tunnel server: requests per second of /health
// through the tunnel against the same API directly (wrk, same run), and MB/s of a 1 MB answer
// through the tunnel against the same answer fetched directly.
//
//   quillaby-bench-tunnel [--seconds N] [--connections N] [--transfers N] [--rounds N]
//
// The API and the tunnel client share one event loop, as in the server. On a shared machine
// one run's ratio moves with the neighbours' load, so the figures are the median of several
// rounds, each a tunnel run between two direct runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "api/server_api.h"
#include "db/async/async_database.h"
#include "db/server_database.h"
#include "fake_tunnel_server.h"
#include "meter/recent.h"
#include "tunnel/frpc_client.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using quillaby::testing::FakeTunnelServer;

std::optional<double> wrkRate(std::uint16_t port, int seconds, int connections) {
    const std::string command = "wrk -t1 -c" + std::to_string(connections) + " -d" +
                                std::to_string(seconds) +
                                "s http://127.0.0.1:" + std::to_string(port) + "/health 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return std::nullopt;
    std::optional<double> rate;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get())) {
        double value = 0;
        if (std::sscanf(line, "Requests/sec: %lf", &value) == 1) rate = value;
        if (std::string(line).find("Non-2xx") != std::string::npos) return std::nullopt;
    }
    return rate;
}

// A local service that answers every connection with `size` bytes and closes it.
class Blob {
  public:
    explicit Blob(std::size_t size)
        : _acceptor(_io, {asio::ip::address_v4::loopback(), 0}),
          _data(size, 'x'),
          _port(_acceptor.local_endpoint().port()) {
        _thread = std::thread([this] {
            while (true) {
                boost::system::error_code ec;
                tcp::socket s(_io);
                _acceptor.accept(s, ec);
                if (ec || _stopping) return;
                char request[512];
                s.read_some(asio::buffer(request), ec);
                asio::write(s, asio::buffer(_data), ec);
            }
        });
    }
    ~Blob() {
        // One last connection wakes the accepting thread.
        _stopping = true;
        asio::io_context io;
        tcp::socket wake(io);
        boost::system::error_code ignored;
        wake.connect({asio::ip::address_v4::loopback(), _port}, ignored);
        _thread.join();
    }
    std::uint16_t port() const { return _port; }

  private:
    asio::io_context _io;
    tcp::acceptor _acceptor;
    std::string _data;
    std::uint16_t _port;
    std::atomic<bool> _stopping{false};
    std::thread _thread;
};

// Fetches the whole answer `count` times, one connection each; MB/s over all of them.
double fetchRate(std::uint16_t port, int count, std::size_t expected) {
    asio::io_context io;
    std::vector<char> buffer(64 * 1024);
    std::size_t total = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        tcp::socket s(io);
        s.connect({asio::ip::address_v4::loopback(), port});
        asio::write(s, asio::buffer(std::string("GET /blob")));
        boost::system::error_code ec;
        std::size_t got = 0;
        while (!ec) got += s.read_some(asio::buffer(buffer), ec);
        if (got != expected) {
            std::fprintf(stderr, "short answer: %zu of %zu bytes\n", got, expected);
            std::exit(1);
        }
        total += got;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return static_cast<double>(total) / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 3;
    int connections = 8;
    int transfers = 20;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") seconds = std::atoi(argv[i + 1]);
        if (option == "--connections") connections = std::atoi(argv[i + 1]);
        if (option == "--transfers") transfers = std::atoi(argv[i + 1]);
        if (option == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillaby-bench-tunnel-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        quillaby::db::ServerDatabase db((dir / "bench.db").string());
        db.open();
        db.ensureHostId();
        quillaby::meter::RecentList recent;
        asio::io_context io(1);
        quillaby::db::AsyncDatabase adb(db.path());
        quillaby::api::ServerApi api(io.get_executor(), adb, 0, recent);
        auto work = asio::make_work_guard(io);
        std::thread loop([&io] { io.run(); });
        asio::co_spawn(io, api.start(), asio::use_future).get();

        FakeTunnelServer::Config config;
        config.userSendBuffer = 0;
        FakeTunnelServer server(config);
        auto client = quillaby::tunnel::FrpcClient::create(
            io.get_executor(), {"127.0.0.1", server.port(), config.token});
        asio::co_spawn(io, client->connect("bench", api.port(), 13005), asio::use_future).get();
        asio::co_spawn(
            io,
            [client]() -> quillaby::awaitable<void> {
                client->start();
                co_return;
            },
            asio::use_future)
            .get();

        std::printf(
            "wrk: 1 thread, %d connections, %d s per run; API and tunnel on one event loop\n",
            connections, seconds);
        std::vector<double> ratios;
        for (int round = 0; round < rounds; ++round) {
            const auto direct = wrkRate(api.port(), seconds, connections);
            const auto tunnelled = wrkRate(server.publicPort(), seconds, connections);
            const auto direct2 = wrkRate(api.port(), seconds, connections);
            if (!(direct && tunnelled && direct2)) {
                std::printf("wrk could not be run or saw errors\n");
                continue;
            }
            const double directMean = (*direct + *direct2) / 2;
            ratios.push_back(*tunnelled / directMean);
            std::printf(
                "round %d: /health direct %8.0f req/s (mean of the runs around), "
                "through tunnel %8.0f req/s: %.2f of direct\n",
                round + 1, directMean, *tunnelled, ratios.back());
        }
        std::sort(ratios.begin(), ratios.end());
        if (!ratios.empty()) {
            std::printf("/health through tunnel: %.2f of direct (median of %zu rounds)\n",
                        ratios[ratios.size() / 2], ratios.size());
        }

        Blob blob(1024 * 1024);
        // A second tunnel whose work connections go to the blob service.
        FakeTunnelServer blobServer(config);
        auto blobTunnelClient = quillaby::tunnel::FrpcClient::create(
            io.get_executor(), {"127.0.0.1", blobServer.port(), config.token});
        asio::co_spawn(io, blobTunnelClient->connect("blob", blob.port(), 13006), asio::use_future)
            .get();
        asio::co_spawn(
            io,
            [blobTunnelClient]() -> quillaby::awaitable<void> {
                blobTunnelClient->start();
                co_return;
            },
            asio::use_future)
            .get();
        std::vector<double> tunnelRates;
        for (int round = 0; round < rounds; ++round) {
            const double directMb = fetchRate(blob.port(), transfers, 1024 * 1024);
            const double tunnelMb = fetchRate(blobServer.publicPort(), transfers, 1024 * 1024);
            tunnelRates.push_back(tunnelMb);
            std::printf(
                "round %d: 1 MB answer direct %8.1f MB/s, through tunnel %8.1f MB/s "
                "(%d transfers each)\n",
                round + 1, directMb, tunnelMb, transfers);
        }
        std::sort(tunnelRates.begin(), tunnelRates.end());
        std::printf("1 MB answer through tunnel: %.1f MB/s (median of %d rounds)\n",
                    tunnelRates[tunnelRates.size() / 2], rounds);

        asio::co_spawn(io, client->stop(), asio::use_future).get();
        asio::co_spawn(io, blobTunnelClient->stop(), asio::use_future).get();
        asio::co_spawn(io, api.stop(), asio::use_future).get();
        work.reset();
        io.stop();
        loop.join();
    }
    std::filesystem::remove_all(dir);
    return 0;
}
