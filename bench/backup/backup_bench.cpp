// Backups of a large database beside the running server (without a dongle: what is measured
// is the file's sharing, not the decoder):
//  - storing: a second connection stores a reading every 20 ms into the same file, taking the
//    same write lock as the server's writer, and the longest time one took is noted;
//  - /health: asked every 20 ms, the longest answer noted;
// first for a while with no backup, then during `--backup` of the file, during "Back up now"
// and during the download of a copy (GET /api/backup, read and thrown away), whose server
// memory (resident, sampled every 10 ms) is noted before and at its peak.
// Usage: quillaby-bench-backup [database-MB=500]
// The database is built once into the build folder (readings of 20 meters every 30 s).
// The longest times say how long storing or an answer waited for the copy; the time of each
// phase is the copy's own.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "db/server_database.h"
#include "db/sqlite.h"
#include "process.h"

namespace {

using namespace quillaby::testing;
using Clock = std::chrono::steady_clock;
using Stream = Process::Stream;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

long statusKb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Readings of 20 meters every 30 s, in batches of a million, until the file has `mb` MB.
std::string buildDatabase(int mb) {
    const std::string path = std::string(QUILLABY_BENCH_SCRATCH) + "/quillaby-bench-backup-" +
                             std::to_string(mb) + ".db";
    if (fs::exists(path) && fs::file_size(path) >= static_cast<std::uintmax_t>(mb) * 1'000'000)
        return path;
    fs::remove(path);
    const auto started = Clock::now();
    {
        quillaby::db::ServerDatabase db(path);
        db.open();
        for (int m = 0; m < 20; ++m) db.insertReading(5000 + m, 7, "SCM", 0);
        quillaby::db::Connection& c = db.connection();
        for (std::int64_t batch = 0; fs::file_size(path) + fs::file_size(path + "-wal") <
                                     static_cast<std::uintmax_t>(mb) * 1'000'000;
             ++batch) {
            c.exec(
                "INSERT INTO readings(meter_id, consumption, timestamp, protocol) "
                "WITH RECURSIVE n(i) AS (SELECT " +
                std::to_string(batch * 1'000'000) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(batch * 1'000'000 + 999'999) +
                ") SELECT 1 + i % 20, i * 3, strftime('%Y-%m-%dT%H:%M:%S.000', "
                "'2020-01-01', '+' || (i / 20 * 30) || ' seconds'), 'SCM' FROM n");
            c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        db.close();
        // The first open computes the hourly figures; not part of what is measured.
        quillaby::db::ServerDatabase again(path);
        again.open();
    }
    std::printf("built %s: %.0f MB in %.0f s\n", path.c_str(),
                static_cast<double>(fs::file_size(path)) / 1e6,
                std::chrono::duration<double>(Clock::now() - started).count());
    return path;
}

// Stores a reading every 20 ms on a connection of its own; the longest store while `on`.
class Writer {
  public:
    explicit Writer(const std::string& path) : _thread([this, path] { _run(path); }) {}
    ~Writer() {
        _stop = true;
        _thread.join();
    }
    void measure(bool on) {
        if (on) {
            _longest = 0;
            _count = 0;
        }
        _on = on;
    }
    double longestMs() const { return static_cast<double>(_longest) / 1000; }
    long count() const { return _count; }

  private:
    void _run(const std::string& path) {
        quillaby::db::Connection c(path, SQLITE_OPEN_READWRITE);
        c.setBusyTimeout(30000);
        // As the server's writer: no sync per commit, the log checkpointed at 256 pages.
        c.exec("PRAGMA synchronous=NORMAL");
        c.exec("PRAGMA wal_autocheckpoint=256");
        quillaby::db::Statement insert(c,
                                       "INSERT INTO readings(meter_id, consumption, timestamp, "
                                       "protocol) VALUES (21, ?, strftime('%Y-%m-%dT%H:%M:%f', "
                                       "'now', 'localtime'), 'SCM')");
        for (std::int64_t i = 0; !_stop; ++i) {
            const auto start = Clock::now();
            insert.reset();
            insert.bindAll(i);
            insert.run();
            const auto took =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
            if (_on) {
                _longest = std::max<long>(_longest, took);
                ++_count;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::atomic<bool> _stop = false;
    std::atomic<bool> _on = false;
    std::atomic<long> _longest = 0;
    std::atomic<long> _count = 0;
    std::thread _thread;
};

// Asks /health every 20 ms; the longest answer while `on`.
class HealthPoller {
  public:
    explicit HealthPoller(int port) : _thread([this, port] { _run(port); }) {}
    ~HealthPoller() {
        _stop = true;
        _thread.join();
    }
    void measure(bool on) {
        if (on) _longest = 0;
        _on = on;
    }
    double longestMs() const { return static_cast<double>(_longest) / 1000; }

  private:
    void _run(int port) {
        while (!_stop) {
            const auto start = Clock::now();
            try {
                httpRequest(port, "GET", "/health", std::chrono::seconds(30));
            } catch (const std::exception&) {
                // Counted as the time it took; the server is stopping or overloaded.
            }
            const auto took =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
            if (_on) _longest = std::max<long>(_longest, took);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::atomic<bool> _stop = false;
    std::atomic<bool> _on = false;
    std::atomic<long> _longest = 0;
    std::thread _thread;
};

struct Answer {
    int status = 0;
    std::string start;  // the body's first bytes
    std::uintmax_t bytes = 0;
};

// One request; the body is counted and thrown away as it arrives.
Answer request(int port, http::verb method, const std::string& target, const std::string& body,
               const std::string& token) {
    namespace beast = boost::beast;
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::minutes(30));
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)});
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    req.set("X-Requested-With", "quillaby");
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.keep_alive(false);
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    http::read_header(stream, buffer, parser);
    Answer answer;
    answer.status = parser.get().result_int();
    std::vector<char> chunk(256 * 1024);
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        beast::error_code ec;
        http::read(stream, buffer, parser, ec);
        if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
        const std::size_t got = chunk.size() - parser.get().body().size;
        if (answer.start.size() < 4096) answer.start.append(chunk.data(), got);
        answer.bytes += got;
    }
    return answer;
}

struct Phase {
    const char* name;
    std::function<void()> run;
};

}  // namespace

int main(int argc, char** argv) {
    const int mb = argc > 1 ? std::atoi(argv[1]) : 500;
    const std::string db = buildDatabase(mb);
    TempDir dir;
    const std::string password = "bench-password";
    {
        Process::Options o;
        o.args = {"--set-password", "--db", db};
        o.input = password + "\n";
        Process p(QUILLABY_SERVER_PATH, o);
        p.wait(std::chrono::seconds(60));
    }
    fs::create_directory(dir.path() / "backups");
    const int port = freePort();
    Process::Options options;
    options.args = {"--port", std::to_string(port), "--db", db};
    options.workDir = dir.path();
    options.env = {{"LD_LIBRARY_PATH", QUILLABY_FAKE_LIBUSB_DIR},
                   {"QUILLABY_FAKE_USB_DEVICES", ""},
                   {"QUILLABY_WEATHER", "off"},
                   {"QUILLABY_BACKUP_DIR", (dir.path() / "backups").string()}};
    options.unsetEnv = {"QUILLABY_TUNNEL_HOST", "QUILLABY_TUNNEL_TOKEN", "QUILLABY_MQTT_URL"};
    Process server(QUILLABY_SERVER_PATH, options);
    server.readUntil(Stream::Out, "Initializing RTL-SDR dongle...", std::chrono::seconds(300));
    const Answer signIn =
        request(port, http::verb::post, "/api/session", "{\"password\":\"" + password + "\"}", "");
    // {"token":"<64 hex digits>"}
    const auto quote = signIn.start.find("\":\"");
    const std::string token = quote == std::string::npos ? "" : signIn.start.substr(quote + 3, 64);
    if (signIn.status != 200 || token.size() != 64) {
        std::fprintf(stderr, "sign-in failed: %d %s\n", signIn.status, signIn.start.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the sign-in's memory given back

    auto writer = std::make_unique<Writer>(db);
    auto health = std::make_unique<HealthPoller>(port);
    const pid_t pid = server.pid();
    std::printf("database %.0f MB\n", static_cast<double>(fs::file_size(db)) / 1e6);
    std::printf("%-26s %9s %14s %14s %12s %12s\n", "phase", "time s", "storing max ms",
                "/health max ms", "RSS before MB", "RSS peak MB");
    const Phase phases[] = {
        {"no backup (10 s)", [] { std::this_thread::sleep_for(std::chrono::seconds(10)); }},
        {"--backup to .db.gz",
         [&] {
             Process::Options o;
             o.args = {"--backup", dir.file("cli.db.gz"), "--db", db};
             Process p(QUILLABY_SERVER_PATH, o);
             p.wait(std::chrono::minutes(30));
         }},
        {"Back up now", [&] { request(port, http::verb::post, "/api/backup/now", "", token); }},
        {"download GET /api/backup",
         [&] {
             const Answer a = request(port, http::verb::get, "/api/backup", "", token);
             std::printf("  (downloaded %.0f MB, status %d)\n", static_cast<double>(a.bytes) / 1e6,
                         a.status);
         }},
    };
    for (const Phase& phase : phases) {
        server.drain(Stream::Out, std::chrono::milliseconds(0));
        server.drain(Stream::Err, std::chrono::milliseconds(0));
        const long before = statusKb(pid, "VmRSS");
        std::atomic<bool> running = true;
        std::atomic<long> peak = before;
        std::thread sampler([&] {
            while (running) {
                peak = std::max(peak.load(), statusKb(pid, "VmRSS"));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        writer->measure(true);
        health->measure(true);
        const auto start = Clock::now();
        phase.run();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        writer->measure(false);
        health->measure(false);
        running = false;
        sampler.join();
        std::printf("%-26s %9.1f %14.1f %14.1f %12.1f %12.1f\n", phase.name, seconds,
                    writer->longestMs(), health->longestMs(), static_cast<double>(before) / 1024,
                    static_cast<double>(peak) / 1024);
        std::fflush(stdout);
    }
    std::printf(
        "server peak RSS over the whole run (VmHWM, the sign-in's password check "
        "included): %.1f MB\n",
        static_cast<double>(statusKb(pid, "VmHWM")) / 1024);
    std::fflush(stdout);
    writer.reset();
    health.reset();
    server.signal(SIGTERM);
    server.wait(std::chrono::seconds(20));
    return 0;
}
