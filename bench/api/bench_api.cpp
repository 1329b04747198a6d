// API benchmark: requests per second under wrk on loopback for /api/recent, /api/meters and
// the 7-day dashboard, each against /health of the same server in the same run, and the
// latency of the one-year dashboard, on a year of readings: one meter read every 30 s and 50
// meters read every 15 min (the storage benchmark's data, built the same way). Last, the
// latency of /health on a new connection, alone and while 100 keep-alive clients ask for the
// one-year dashboard back to back (the queries run on the database's read threads; the event
// loop must stay free).
//
//   quillaby-bench-api [--seconds N] [--connections N] [--rounds N] [--load-clients N]
//
// The year database is built once into a cache file in the build folder.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/server_api.h"
#include "db/async/async_database.h"
#include "db/server_database.h"
#include "meter/recent.h"
#include "util/time.h"
#include "year_of_readings.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace util = quillaby::util;
using quillaby::db::ServerDatabase;
using tcp = asio::ip::tcp;

using quillaby::bench::dataEnd;
using quillaby::bench::kMainErtId;
using quillaby::bench::kOtherMeters;
using quillaby::bench::setClock;

// Requests per second that wrk reached, or nullopt when it could not be run.
std::optional<double> wrkRate(std::uint16_t port, const std::string& target, int seconds,
                              int connections) {
    const std::string command = "wrk -t1 -c" + std::to_string(connections) + " -d" +
                                std::to_string(seconds) +
                                "s http://127.0.0.1:" + std::to_string(port) + target + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return std::nullopt;
    std::optional<double> rate;
    bool failures = false;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get())) {
        double value = 0;
        if (std::sscanf(line, "Requests/sec: %lf", &value) == 1) rate = value;
        if (std::string(line).find("Non-2xx") != std::string::npos) failures = true;
    }
    if (failures) {
        std::printf("  wrk saw answers other than 2xx for %s\n", target.c_str());
        return std::nullopt;
    }
    return rate;
}

// Wall-clock times of sequential requests over one keep-alive connection, in milliseconds.
std::vector<double> latencies(std::uint16_t port, const std::string& target, int count) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    beast::flat_buffer buffer;
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        http::request<http::empty_body> request{http::verb::get, target, 11};
        request.set(http::field::host, "127.0.0.1");
        const auto started = std::chrono::steady_clock::now();
        http::write(stream, request);
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count());
        if (response.result_int() != 200) throw std::runtime_error("dashboard answered non-200");
    }
    std::sort(times.begin(), times.end());
    return times;
}

// Milliseconds of one GET on a new connection, connect to last byte.
double freshConnectionTime(std::uint16_t port, const std::string& target) {
    const auto started = std::chrono::steady_clock::now();
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.keep_alive(false);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    if (response.result_int() != 200) throw std::runtime_error(target + " answered non-200");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
}

struct Percentiles {
    double p50;
    double p99;
    double max;
};

Percentiles percentiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&v](double q) {
        return v[std::min(v.size() - 1,
                          static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    };
    return {at(0.50), at(0.99), v.back()};
}

// /health on new connections, `samples` of them 20 ms apart.
std::vector<double> healthTimes(std::uint16_t port, int samples) {
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        times.push_back(freshConnectionTime(port, "/health"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 3;
    int connections = 8;
    int rounds = 3;
    int loadClients = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") seconds = std::atoi(argv[i + 1]);
        if (option == "--connections") connections = std::atoi(argv[i + 1]);
        if (option == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--load-clients") loadClients = std::max(1, std::atoi(argv[i + 1]));
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();

    const std::string path = quillaby::bench::yearDatabase();
    setClock(dataEnd());

    quillaby::db::AsyncDatabase db(path);
    quillaby::meter::RecentList recent;
    for (std::size_t i = 0; i < quillaby::meter::kRecentLimit; ++i)
        recent.push_back({2000 + static_cast<std::int64_t>(i % kOtherMeters),
                          quillaby::meter::Protocol::scm, static_cast<std::int64_t>(100000 - i),
                          "2026-05-31T23:59:00.000"});

    asio::io_context io;
    quillaby::api::ServerApi api(io.get_executor(), db, 0, recent);
    auto work = asio::make_work_guard(io);
    std::thread loop([&io] { io.run(); });
    asio::co_spawn(io, api.start(), asio::use_future).get();
    const std::uint16_t port = api.port();

    const std::string dashboard7d = "/api/meters/" + std::to_string(kMainErtId) + "/dashboard";
    const std::string dashboard1yr = dashboard7d + "?period=1yr";
    struct Endpoint {
        const char* name;
        std::string target;
        std::vector<double> rates;
        std::vector<double> ratios;
    };
    std::vector<Endpoint> endpoints = {{"/api/recent (50 entries)", "/api/recent", {}, {}},
                                       {"/api/meters (51 meters)", "/api/meters", {}, {}},
                                       {"dashboard 7d", dashboard7d, {}, {}}};
    std::printf(
        "wrk: 1 thread, %d connections, %d s per run, %d rounds; server on one event "
        "loop\n",
        connections, seconds, rounds);
    // Each round brackets the endpoints with /health runs, and each endpoint is compared with
    // the mean of its round's two, so that drift of a shared machine cancels out.
    int status = 0;
    std::vector<double> healthRates;
    for (int round = 0; round < rounds && status == 0; ++round) {
        const auto before = wrkRate(port, "/health", seconds, connections);
        std::vector<std::optional<double>> rates;
        for (const Endpoint& e : endpoints)
            rates.push_back(wrkRate(port, e.target, seconds, connections));
        const auto after = wrkRate(port, "/health", seconds, connections);
        if (!before || !after ||
            std::find(rates.begin(), rates.end(), std::nullopt) != rates.end()) {
            std::printf("a wrk run failed\n");
            status = 1;
            break;
        }
        const double health = (*before + *after) / 2;
        healthRates.push_back(*before);
        healthRates.push_back(*after);
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
            endpoints[i].rates.push_back(*rates[i]);
            endpoints[i].ratios.push_back(*rates[i] / health);
        }
    }
    if (status == 0) {
        const auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const auto range = [](const std::vector<double>& v) {
            return std::pair(*std::min_element(v.begin(), v.end()),
                             *std::max_element(v.begin(), v.end()));
        };
        const auto [hLow, hHigh] = range(healthRates);
        std::printf("%-26s %9.0f req/s median (runs %.0f..%.0f)\n", "/health", median(healthRates),
                    hLow, hHigh);
        for (const Endpoint& e : endpoints) {
            const auto [low, high] = range(e.ratios);
            std::printf(
                "%-26s %9.0f req/s median, ratio to /health %.2f median (rounds %.2f..%.2f)\n",
                e.name, median(e.rates), median(e.ratios), low, high);
        }
    }
    const auto times = latencies(port, dashboard1yr, 20);
    std::printf(
        "dashboard 1yr latency over 20 sequential requests: min %.1f ms, median %.1f ms, "
        "max %.1f ms\n",
        times.front(), times[times.size() / 2], times.back());

    // /health on a new connection, idle and under dashboard load.
    const auto idle = percentiles(healthTimes(port, 200));
    std::atomic<bool> stop{false};
    std::atomic<long> dashboards{0};
    std::atomic<long> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < loadClients; ++c) {
        clients.emplace_back([&, c] {
            try {
                asio::io_context cio;
                beast::tcp_stream stream(cio);
                // An address per client, as from hosts of their own: the server caps the
                // connections of one address.
                stream.socket().open(tcp::v4());
                stream.socket().bind(
                    tcp::endpoint(asio::ip::address_v4(0x7F660000u + static_cast<unsigned>(c)), 0));
                stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
                beast::flat_buffer buffer;
                while (!stop) {
                    http::request<http::empty_body> request{http::verb::get, dashboard1yr, 11};
                    request.set(http::field::host, "127.0.0.1");
                    http::write(stream, request);
                    http::response<http::string_body> response;
                    http::read(stream, buffer, response);
                    if (response.result_int() != 200) ++failures;
                    ++dashboards;
                }
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // every client has a request queued
    const long before = dashboards;
    const auto loadStart = std::chrono::steady_clock::now();
    const auto loaded = percentiles(healthTimes(port, 200));
    const double loadSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
    const long served = dashboards - before;
    stop = true;
    for (auto& t : clients) t.join();
    std::printf("/health on a new connection, idle: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                idle.p50, idle.p99, idle.max);
    std::printf(
        "/health on a new connection, %d clients on the 1yr dashboard: p50 %.2f ms, p99 %.2f ms, "
        "max %.2f ms (%.0f dashboards/s meanwhile, %ld failed)\n",
        loadClients, loaded.p50, loaded.p99, loaded.max, static_cast<double>(served) / loadSeconds,
        failures.load());

    asio::co_spawn(io, api.stop(), asio::use_future).get();
    work.reset();
    loop.join();
    db.close();
    return status;
}
