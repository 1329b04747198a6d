/*
 * Implements the test harness: a temporary directory holding a database file, a ServerApi on an
 * io_context run by a thread of its own, and blocking clients that talk to it over loopback
 * sockets. ApiHarness::start builds the AsyncDatabase and the API and keeps the loop alive with a
 * work guard. It then blocks on a future until the API's start coroutine has finished. stop and
 * the destructor undo these steps in reverse order. Client reads go through PatientStream, which
 * polls the socket against a shared patience before each read, so a stalled server ends a read
 * with an error instead of blocking.
 */
#include "api_harness.h"

#include <atomic>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace quillaby::api::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Atomic because setReadPatience may run while clients on other threads are reading; 5000 ms until
// it is set.
std::atomic<std::chrono::milliseconds::rep> readPatienceMs{5000};

// A result above zero means some event is ready, including hang-up or error, which the read that
// follows then reports. A timeout (0) and a poll failure (-1) both give false.
bool waitReadable(int fd, std::chrono::milliseconds within) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) > 0;
}

// A socket whose blocking reads give up after a while, for Beast's synchronous reader.
class PatientStream {
  public:
    // Holds a reference, so the socket must outlive the stream.
    explicit PatientStream(tcp::socket& socket) : _socket(socket) {}
    using executor_type = tcp::socket::executor_type;
    executor_type get_executor() { return _socket.get_executor(); }

    // Beast's synchronous http::read calls read_some over and over. Waiting here first lets any
    // one of those calls end with timed_out instead of blocking for ever.
    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        if (!waitReadable(_socket.native_handle(),
                          std::chrono::milliseconds(readPatienceMs.load()))) {
            ec = asio::error::timed_out;
            return 0;
        }
        return _socket.read_some(buffers, ec);
    }
    // The throwing form that Beast's synchronous stream concept also requires; it reports any
    // error from the form above as a system_error.
    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

  private:
    tcp::socket& _socket;
};

}  // namespace

util::TimePoint baseTime() {
    using namespace std::chrono;
    // Midnight of 2024-05-01 as sys_days plus 12 hours gives noon UTC.
    return util::TimePoint(sys_days{year{2024} / May / 1} + hours{12});
}

// Sets TZ and calls tzset before pinning the clock, so local-time formatting is UTC from then on.
// The lambda reads _micros on every call, so later set() calls move util::now().
TestClock::TestClock() : _micros(baseTime().time_since_epoch().count()) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    util::setClockForTesting(
        [this] { return util::TimePoint(std::chrono::microseconds(_micros.load())); });
}

TestClock::~TestClock() {
    // The installed lambda captures this, so the real clock must be back in place before the
    // object goes.
    util::setClockForTesting({});
}

// The path is built inside the initializer because _db needs it at construction. mkdtemp replaces
// the XXXXXX in place with a fresh directory name and throws when it cannot create the directory.
ApiHarness::ApiHarness()
    : _db([] {
          std::string pattern =
              (std::filesystem::temp_directory_path() / "quillaby-api-XXXXXX").string();
          if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
          return (std::filesystem::path(pattern) / "api.db").string();
      }()) {
    // Taken from the database path so the destructor knows which directory to delete.
    _dir = std::filesystem::path(_db.path()).parent_path();
    _db.open();
}

// Teardown order: stop the loop thread first, then drop the API, close its database, close the
// test's own connection, and only then delete the directory. The error_code keeps a failed removal
// from throwing out of the destructor.
ApiHarness::~ApiHarness() {
    stop();
    _api.reset();
    if (_async) _async->close();
    _db.close();
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
}

void ApiHarness::start(StatusPages status, OwnerContext owner) {
    _async = std::make_unique<db::AsyncDatabase>(_db.path());
    _api = std::make_unique<api::ServerApi>(_io.get_executor(), *_async, 0, _recent,
                                            std::move(status), std::move(owner));
    // Without the guard, run() on the new thread could return at once for lack of work; stop
    // releases it.
    _work.emplace(_io.get_executor());
    _thread = std::thread([this] { _io.run(); });
    // The test thread blocks until the start coroutine finishes on the loop thread, and any
    // exception it threw is rethrown here. The port is read only after that.
    asio::co_spawn(_io, _api->start(), asio::use_future).get();
    _port = _api->port();
}

void ApiHarness::stopApi() {
    asio::co_spawn(_io, _api->stop(), asio::use_future).get();
}

void ApiHarness::stop() {
    // No joinable thread means start never ran or stop already ran, so a second call, or the
    // destructor after stop, returns at once.
    if (!_thread.joinable()) return;
    stopApi();
    // Dropping the guard lets run() return once the remaining handlers finish, so the join can
    // end.
    _work.reset();
    _thread.join();
}

Response httpRequest(std::uint16_t port, http::verb method, std::string_view target,
                     std::string_view body) {
    return httpRequest(port, method, target, body, {});
}

Response httpRequest(std::uint16_t port, http::verb method, std::string_view target,
                     std::string_view body, const Fields& fields, std::string_view source) {
    // 11 is HTTP/1.1.
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : fields) request.set(name, value);
    request.keep_alive(false);
    // A POST with an empty body still gets a payload set up, so it carries Content-Length: 0.
    if (!body.empty() || method == http::verb::post) {
        request.body() = std::string(body);
        request.prepare_payload();
    }
    std::ostringstream text;
    text << request;
    RawClient client(port, source);
    if (!client.send(text.str())) throw std::runtime_error("request not sent");
    // A HEAD response announces a length but sends no body, so the parser is told to skip it.
    auto response = client.read(method == http::verb::head);
    if (!response) throw std::runtime_error("no answer to " + std::string(target));
    return std::move(*response);
}

void setReadPatience(std::chrono::milliseconds patience) {
    readPatienceMs = patience.count();
}

// Binding to `source` with port 0 before connecting makes the server see that loopback address as
// the peer. make_address_v4 throws on text that is no IPv4 address.
RawClient::RawClient(std::uint16_t port, std::string_view source) : _socket(_io) {
    _socket.open(tcp::v4());
    _socket.bind(tcp::endpoint(asio::ip::make_address_v4(source), 0));
    _socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

// onServer waits for its result, so capturing by reference is fine. Each hold shares the future
// and keeps one database read busy until release. The read coroutines are detached, so nothing
// waits for them here.
HeldReaders::HeldReaders(ApiHarness& harness, std::size_t readers) {
    std::shared_future<void> released = _release.get_future().share();
    harness.onServer([&] {
        for (std::size_t i = 0; i < readers; ++i) {
            auto hold = [released](db::ServerDatabase&) {
                released.wait();
                return 0;
            };
            asio::co_spawn(harness.io(), harness.asyncDatabase().read(std::move(hold)),
                           asio::detached);
        }
        // The return value is not used.
        return 0;
    });
}

HeldReaders::~HeldReaders() {
    release();
}

void HeldReaders::release() {
    // A promise may be fulfilled only once; a second set_value would throw, and the destructor
    // calls this again.
    if (_released) return;
    _released = true;
    _release.set_value();
}

bool RawClient::send(std::string_view bytes) {
    error_code ec;
    // The error_code form returns false on a closed or reset connection instead of throwing.
    asio::write(_socket, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
}

std::optional<Response> RawClient::read(bool headRequest) {
    http::response_parser<http::string_body> parser;
    // Allows answers of up to 64 MiB.
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(headRequest);
    PatientStream stream(_socket);
    error_code ec;
    // _buffer outlives this call, so bytes past one response stay for the next read or for
    // closedByServer.
    http::read(stream, _buffer, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
}

bool RawClient::closedByServer(std::chrono::milliseconds within) {
    // Bytes already buffered mean the server sent more, so this does not count as a close with no
    // further bytes.
    if (_buffer.size() > 0) return false;
    if (!waitReadable(_socket.native_handle(), within)) return false;
    char byte;
    error_code ec;
    const std::size_t n = _socket.read_some(asio::buffer(&byte, 1), ec);
    // A zero-byte read ending in eof or reset means the server closed. A byte that arrives, or any
    // other error, gives false.
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

}  // namespace quillaby::api::testing
