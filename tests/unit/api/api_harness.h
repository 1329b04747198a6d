#pragma once
// An API server on 127.0.0.1 with a real database on a temporary file, its event loop on a
// thread of its own, and small HTTP clients that talk to it over real sockets. The test sets
// the file up through a connection of its own; the API reads it through its own threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "api/server_api.h"
#include "db/async/async_database.h"
#include "db/server_database.h"
#include "meter/recent.h"
#include "util/time.h"

namespace quillaby::api::testing {

namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

// 2024-05-01T12:00:00 (a Wednesday) in UTC: "now" for every test unless moved.
util::TimePoint baseTime();

// Pins util::now() to a value that the test may move from any thread, and makes local time
// UTC so that stored time texts are predictable. The destructor restores the real clock.
class TestClock {
  public:
    TestClock();
    ~TestClock();
    void set(util::TimePoint tp) { _micros = tp.time_since_epoch().count(); }
    void setAgo(std::chrono::microseconds ago) { set(baseTime() - ago); }

  private:
    std::atomic<std::int64_t> _micros;
};

class ApiHarness {
  public:
    ApiHarness();
    ~ApiHarness();

    // Constructs the API (taking the limits in force now), starts it and its event loop.
    void start(StatusPages status = {}, OwnerContext owner = {});
    // Awaits ServerApi::stop on the event loop; the loop goes on running.
    void stopApi();
    // Stops the API, then ends the loop's thread.
    void stop();
    std::uint16_t port() const { return _port; }

    db::ServerDatabase& database() { return _db; }
    // The API's own way into the file; exists once start() has run.
    db::AsyncDatabase& asyncDatabase() { return *_async; }
    meter::RecentList& recent() { return _recent; }
    api::ServerApi& api() { return *_api; }
    boost::asio::io_context& io() { return _io; }

    // Runs fn on the server's event loop (once it runs) and returns its result, so that
    // test set-up never races with request handling.
    template <typename F>
    auto onServer(F&& fn) -> std::invoke_result_t<F&> {
        if (!_thread.joinable()) return fn();
        std::packaged_task<std::invoke_result_t<F&>()> task(std::forward<F>(fn));
        auto result = task.get_future();
        boost::asio::post(_io, [&task] { task(); });
        return result.get();
    }

  private:
    std::filesystem::path _dir;
    db::ServerDatabase _db;
    std::unique_ptr<db::AsyncDatabase> _async;
    meter::RecentList _recent;
    boost::asio::io_context _io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _work;
    std::unique_ptr<api::ServerApi> _api;
    std::thread _thread;
    std::uint16_t _port = 0;
};

// Keeps every read connection of the harness's database busy until released (at the latest
// when destroyed): a request that reads then has its whole request in hand and waits.
class HeldReaders {
  public:
    explicit HeldReaders(ApiHarness& harness, std::size_t readers = 2);
    ~HeldReaders();
    HeldReaders(const HeldReaders&) = delete;
    HeldReaders& operator=(const HeldReaders&) = delete;
    void release();

  private:
    std::promise<void> _release;
    bool _released = false;
};

// One request on its own connection (Connection: close); throws when no answer comes.
Response httpRequest(std::uint16_t port, http::verb method, std::string_view target,
                     std::string_view body = {});
using Fields = std::vector<std::pair<std::string, std::string>>;
// `source`: the loopback address the request comes from (any of 127.0.0.0/8).
Response httpRequest(std::uint16_t port, http::verb method, std::string_view target,
                     std::string_view body, const Fields& fields,
                     std::string_view source = "127.0.0.1");

// How long a client waits for the server's next bytes before it gives up (5 s unless set):
// process tests whose server checks a full-cost password hash on a busy machine wait longer.
void setReadPatience(std::chrono::milliseconds patience);

// A client that writes raw bytes and reads answers one by one, for framing tests. Every
// read gives up after a few seconds, so a server that stalls fails the test instead of
// hanging it.
class RawClient {
  public:
    // Connects from `source`, a loopback address (any of 127.0.0.0/8), to tell clients apart.
    explicit RawClient(std::uint16_t port, std::string_view source = "127.0.0.1");
    // False when the server has already closed or reset the connection.
    bool send(std::string_view bytes);
    // The next answer; nullopt when the connection ends (or times out) before one arrives.
    // An answer to HEAD has a Content-Length but no body.
    std::optional<Response> read(bool headRequest = false);
    // True when the server closes the connection within `within` with no further bytes.
    bool closedByServer(std::chrono::milliseconds within = std::chrono::seconds(5));

  private:
    boost::asio::io_context _io;
    boost::asio::ip::tcp::socket _socket;
    boost::beast::flat_buffer _buffer;
};

}  // namespace quillaby::api::testing
