#include "api/server_api.h"

#include <algorithm>

#include <array>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/core/demangle.hpp>

#include "api/api_routes.h"
#include "api/compression.h"
#include "api/limits.h"
#include "api/responder.h"
#include "util/event.h"

namespace quillaby::api {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Pending bytes of one connection: a request header and body within their limits plus
// what a client has pipelined behind them.
constexpr std::size_t kBufferLimit = 64 * 1024;
// Pause after an accept failure that is not ours to fix (no file descriptors left), so that
// the loop does not spin while the condition lasts.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

void reportException(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        reportApiError(e.what(),
                       "    exception of type " + boost::core::demangle(typeid(e).name()));
    } catch (...) {
        reportApiError("unknown error", "    exception of a type that is not std::exception");
    }
}

// The status with which a failed request read is answered before the connection closes;
// 0 when there is nobody to answer (the client left, timed out or the server stops).
unsigned statusForReadError(const error_code& ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) return 400;
    return 0;
}

// Whether a request's body is framed in a way that every reader agrees on: a Transfer-Encoding
// other than exactly "chunked" (a list, an unknown coding, a second field) is refused, since
// a proxy in front may read the body's end elsewhere and take the rest for another request.
bool plainFraming(const http::request_header<>& header) {
    const auto [first, last] = header.equal_range(http::field::transfer_encoding);
    if (first == last) return true;
    if (std::next(first) != last) return false;
    std::string_view value = first->value();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return beast::iequals(value, "chunked");
}

// Whether a request line ends in a version ("GET / HTTP/1.1"); whether the rest is well
// formed is the header parser's to say.
bool hasVersion(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto lastSpace = line.rfind(' ');
    return lastSpace != std::string_view::npos && line.find(' ') < lastSpace &&
           line.substr(lastSpace + 1).starts_with("HTTP/");
}

bool printable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte >= 0x20 && byte < 0x7f) || c == '\r' || c == '\t';
    });
}

std::string_view messageForStatus(unsigned status) {
    switch (status) {
        case 413:
            return "request body too large";
        case 431:
            return "request header too large";
        case 503:
            return "too many connections";
        default:
            return "bad request";
    }
}

class HttpServer : public std::enable_shared_from_this<HttpServer> {
  public:
    HttpServer(asio::any_io_executor executor, db::AsyncDatabase& database, std::uint16_t port,
               const meter::RecentList& recent, StatusPages status, OwnerContext owner)
        : _executor(executor),
          _limits(serverLimits()),
          _routes(database, recent, _limits.maxReadings, std::move(status), std::move(owner)),
          _responder(_routes, _stopping),
          _port(port),
          _changed(executor),
          _refusal(_makeRefusal(messageForStatus(503))),
          _sourceRefusal(_makeRefusal("too many connections from your address")) {}

    void start() {
        if (_acceptor) throw std::logic_error("the API is already started");
        tcp::acceptor acceptor(_executor);
        const tcp::endpoint endpoint(asio::ip::address_v4::any(), _port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
        _boundPort = acceptor.local_endpoint().port();
        _acceptor.emplace(std::move(acceptor));
        // The tunnel's own way in, on loopback at a port of the system's choice: what
        // arrives here came through the tunnel, whatever its address says.
        tcp::acceptor tunnel(_executor);
        const tcp::endpoint tunnelEndpoint(asio::ip::address_v4::loopback(), 0);
        tunnel.open(tunnelEndpoint.protocol());
        tunnel.bind(tunnelEndpoint);
        tunnel.listen(asio::socket_base::max_listen_connections);
        _tunnelPort = tunnel.local_endpoint().port();
        _tunnelAcceptor.emplace(std::move(tunnel));
        _stopping = false;
        _serving = 2;
        asio::co_spawn(_executor, _serve(shared_from_this(), false), reportException);
        asio::co_spawn(_executor, _serve(shared_from_this(), true), reportException);
    }

    awaitable<void> stop() {
        if (!_acceptor) co_return;
        closeAll();
        while (_serving > 0 || _sessions > 0) co_await _changed.wait();
        _acceptor.reset();
        _tunnelAcceptor.reset();
    }

    // Closes without waiting: what is still suspended finishes on its own, holding a
    // reference to this object, and serves nothing more.
    void closeAll() {
        _stopping = true;
        _routes.close();
        error_code ignored;
        if (_acceptor) _acceptor->close(ignored);
        if (_tunnelAcceptor) _tunnelAcceptor->close(ignored);
        for (ConnectionList* list : {&_waiting, &_busy}) {
            for (Connection& connection : *list) connection.stream.socket().close(ignored);
        }
    }

    awaitable<void> prepare() { co_await _routes.prepare(); }

    std::uint16_t port() const { return _boundPort; }
    std::uint16_t tunnelPort() const { return _tunnelPort; }
    std::size_t answerBytes() const { return _answerBytes; }
    std::uint64_t evictedConnections() const { return _evicted + _evictedSlow; }
    std::size_t openConnections() const { return _waiting.size() + _busy.size(); }

  private:
    // One client connection. It sits in _waiting while it waits for a request or receives
    // one (in the order in which it began to wait, so the front has waited longest) and in
    // _busy from a complete request, body and all, until its answer is written. An evicted
    // connection is closed at once and moved to _closing, where its session finds it and ends.
    struct Connection {
        Connection(tcp::socket socket, bool tunnel, asio::ip::address from)
            : stream(std::move(socket)), viaTunnel(tunnel), source(from) {}
        beast::tcp_stream stream;
        bool viaTunnel;
        asio::ip::address source;  // the client's address
        enum class State { waiting, busy, closing } state = State::waiting;
        // The answer being written and since when (counted in _answerBytes).
        std::size_t answerBytes = 0;
        std::chrono::steady_clock::time_point answerSince;
    };
    using ConnectionList = std::list<Connection>;
    using ConnectionRef = ConnectionList::iterator;

    ConnectionList& _listOf(Connection::State state) {
        switch (state) {
            case Connection::State::waiting:
                return _waiting;
            case Connection::State::busy:
                return _busy;
            default:
                return _closing;
        }
    }

    // Splices keep the reference valid; a waiting connection goes to the back of the line.
    void _move(ConnectionRef connection, Connection::State to) {
        _listOf(to).splice(_listOf(to).end(), _listOf(connection->state), connection);
        connection->state = to;
    }

    // Counts a session from its spawn to its end, so that stop can wait for the last one;
    // the connection leaves the books with it.
    class SessionEnd {
      public:
        SessionEnd(HttpServer& server, ConnectionRef connection)
            : _server(server), _connection(connection) {}
        ~SessionEnd() {
            if (!_connection->viaTunnel) _server._forgetSource(_connection->source);
            _server._listOf(_connection->state).erase(_connection);
            --_server._sessions;
            _server._changed.notify();
        }
        SessionEnd(const SessionEnd&) = delete;
        SessionEnd& operator=(const SessionEnd&) = delete;

      private:
        HttpServer& _server;
        ConnectionRef _connection;
    };

    static awaitable<void> _serve(std::shared_ptr<HttpServer> self, bool tunnel) {
        struct Done {
            HttpServer& server;
            ~Done() {
                --server._serving;
                server._changed.notify();
            }
        } done{*self};
        tcp::acceptor& acceptor = tunnel ? *self->_tunnelAcceptor : *self->_acceptor;
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (self->_stopping) break;
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
                asio::steady_timer pause(self->_executor, kAcceptRetryPause);
                co_await pause.async_wait(use_tuple);
                continue;
            }
            error_code peerError;
            const tcp::endpoint peer = socket.remote_endpoint(peerError);
            if (peerError) continue;  // gone already; the socket closes here
            if (!tunnel &&
                self->_perSource[peer.address()] >= self->_limits.maxConnectionsPerSource) {
                self->_refuse(socket, self->_sourceRefusal);
                continue;
            }
            if (!self->_admit()) {
                self->_refuse(socket, self->_refusal);
                continue;
            }
            if (!tunnel) ++self->_perSource[peer.address()];
            self->_waiting.emplace_back(std::move(socket), tunnel, peer.address());
            ++self->_sessions;
            asio::co_spawn(self->_executor, _session(self, std::prev(self->_waiting.end())),
                           reportException);
        }
    }

    // Makes room for one more connection. Idle connections must not lock others out, so
    // at the cap the one that has waited longest for a request gives way; only requests
    // in progress are never cut.
    bool _admit() {
        if (openConnections() < _limits.maxConnections) return true;
        if (_waiting.empty()) return false;
        const ConnectionRef oldest = _waiting.begin();
        error_code ignored;
        oldest->stream.socket().close(ignored);
        _move(oldest, Connection::State::closing);
        ++_evicted;
        return true;
    }

    // Counts an answer about to be written; when the answers waiting for their clients then
    // exceed the bound, the connections whose answers have waited longest are closed (their
    // sessions end and give the memory back) until the new one fits, or it is the only one.
    void _holdAnswer(ConnectionRef connection, std::size_t bytes) {
        connection->answerBytes = bytes;
        connection->answerSince = std::chrono::steady_clock::now();
        _answerBytes += bytes;
        while (_answerBytes > _limits.maxAnswerBytes) {
            ConnectionRef slowest = _busy.end();
            for (auto it = _busy.begin(); it != _busy.end(); ++it) {
                if (it == connection || it->answerBytes == 0) continue;
                if (slowest == _busy.end() || it->answerSince < slowest->answerSince) slowest = it;
            }
            if (slowest == _busy.end()) break;
            error_code ignored;
            slowest->stream.socket().close(ignored);
            _releaseAnswer(slowest);
            _move(slowest, Connection::State::closing);
            ++_evictedSlow;
        }
    }

    // A local connection from `source` has ended.
    void _forgetSource(const asio::ip::address& source) {
        const auto found = _perSource.find(source);
        if (found == _perSource.end()) return;
        if (--found->second == 0) _perSource.erase(found);
    }

    void _releaseAnswer(ConnectionRef connection) {
        _answerBytes -= connection->answerBytes;
        connection->answerBytes = 0;
    }

    // Reads the next request header. One empty line before the request line is skipped, as
    // clients that end a body with an extra CRLF send one. A request line without a version
    // (the oldest form of HTTP) ends in one line break where the header parser waits for two:
    // it is answered 400 as soon as its line is complete, not held until the time limit.
    static awaitable<error_code> _readHeader(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             http::request_parser<http::string_body>& parser,
                                             std::size_t maxHeaderBytes) {
        for (;;) {
            const auto data = buffer.data();
            const auto* bytes = static_cast<const char*>(data.data());
            const std::size_t size = data.size();
            if (size >= 2 && bytes[0] == '\r' && bytes[1] == '\n') {
                buffer.consume(2);
                break;
            }
            if (size >= 2 || (size == 1 && bytes[0] != '\r')) break;
            // Small: thousands of idle connections may each be waiting here.
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(512), use_tuple);
            if (ec) co_return ec;
            buffer.commit(n);
        }
        for (;;) {
            const auto data = buffer.data();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            if (const auto end = text.find('\n'); end != std::string_view::npos) {
                if (!hasVersion(text.substr(0, end))) co_return http::error::bad_version;
                break;
            }
            // The header parser reports the limit, and bytes that no request line holds.
            if (text.size() >= maxHeaderBytes || !printable(text)) break;
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(512), use_tuple);
            if (ec) co_return ec;
            buffer.commit(n);
        }
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        co_return ec;
    }

    // Reads one whole request into `parser`, header and body within the request time limit
    // (the header alone within the header limit, counted from the same moment), a
    // 100-continue answered on the way. Until the whole request is in, the connection stays
    // among the waiting ones that a newcomer may displace: a client that trickles a body
    // holds no slot that an idle one would not.
    static awaitable<error_code> _readRequest(std::shared_ptr<HttpServer> self,
                                              ConnectionRef connection, beast::flat_buffer& buffer,
                                              http::request_parser<http::string_body>& parser) {
        beast::tcp_stream& stream = connection->stream;
        const ServerLimits& limits = self->_limits;
        parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
        parser.body_limit(limits.maxBodyBytes);
        const auto waitStart = std::chrono::steady_clock::now();
        const auto deadline = waitStart + limits.requestTimeout;
        stream.expires_at(std::min(deadline, waitStart + limits.headerTimeout));
        error_code ec = co_await _readHeader(stream, buffer, parser, limits.maxHeaderBytes);
        if (connection->state == Connection::State::closing) co_return ec;
        if (!ec && !plainFraming(parser.get())) ec = http::error::bad_transfer_encoding;
        stream.expires_at(deadline);
        std::size_t bytes = 0;
        if (!ec && !parser.is_done()) {
            // HTTP/1.0 clients know no interim answers.
            if (parser.get().version() >= 11 &&
                beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> proceed{http::status::continue_,
                                                         parser.get().version()};
                std::tie(ec, bytes) = co_await http::async_write(stream, proceed, use_tuple);
            }
            if (!ec && connection->state != Connection::State::closing)
                std::tie(ec, bytes) = co_await http::async_read(stream, buffer, parser, use_tuple);
        }
        if (!ec && connection->state != Connection::State::closing)
            self->_move(connection, Connection::State::busy);
        co_return ec;
    }

    // Writes an answer in chunks, one per piece, each read when the one before has been
    // taken by the socket: a client that does not read holds up one piece (counted with its
    // gzip state in the bound on waiting answers), and no read connection. Each piece must
    // go out within the write time limit and the whole answer within answerTimeout. An
    // error ends the connection without the last chunk, so that the client sees the answer
    // incomplete rather than short.
    static awaitable<error_code> _writePieces(std::shared_ptr<HttpServer> self,
                                              ConnectionRef connection, Outgoing& out) {
        beast::tcp_stream& stream = connection->stream;
        const auto deadline =
            std::chrono::steady_clock::now() +
            (out.timeLimit.count() > 0 ? out.timeLimit : self->_limits.answerTimeout);
        const auto expire = [&] {
            stream.expires_at(
                std::min(deadline, std::chrono::steady_clock::now() + self->_limits.writeTimeout));
        };
        std::string piece = std::move(out.response.body());
        http::response<http::empty_body> header{std::move(out.response.base())};
        http::response_serializer<http::empty_body> serializer{header};
        expire();
        auto [ec, bytes] = co_await http::async_write_header(stream, serializer, use_tuple);
        const auto interrupted = [&] {
            return connection->state == Connection::State::closing || self->_stopping;
        };
        for (bool last = false; !ec;) {
            if (!piece.empty()) {
                self->_holdAnswer(connection,
                                  piece.size() + (out.gzip ? out.gzip->stateBytes() : 0));
                expire();
                std::tie(ec, bytes) = co_await asio::async_write(
                    stream, http::make_chunk(asio::buffer(piece)), use_tuple);
                self->_releaseAnswer(connection);
            }
            if (ec) break;
            if (interrupted()) co_return asio::error::operation_aborted;
            if (last) {
                expire();
                std::tie(ec, bytes) =
                    co_await asio::async_write(stream, http::make_chunk_last(), use_tuple);
                break;
            }
            std::string().swap(piece);
            AnswerTail::Piece next;
            try {
                next = co_await out.rest->next();
            } catch (const std::exception& e) {
                reportApiError(e.what(), "    while reading the rest of a long answer");
                co_return asio::error::operation_aborted;
            }
            if (interrupted()) co_return asio::error::operation_aborted;
            last = next.last;
            if (!out.gzip) {
                piece = std::move(next.text);
            } else if (auto packed = out.gzip->push(next.text, last)) {
                piece = std::move(*packed);
            } else {
                reportApiError("gzip failed", "    while compressing the rest of a long answer");
                co_return asio::error::operation_aborted;
            }
        }
        co_return ec;
    }

    // Writes an answer within the write time limit; to a HEAD request the same header and no
    // body, since the client expects none and would read one as the start of the next answer.
    static awaitable<error_code> _writeResponse(std::shared_ptr<HttpServer> self,
                                                beast::tcp_stream& stream,
                                                http::response<http::string_body>& response,
                                                bool headerOnly) {
        stream.expires_after(self->_limits.writeTimeout);
        if (headerOnly) {
            http::response_serializer<http::string_body> serializer{response};
            auto [ec, bytes] = co_await http::async_write_header(stream, serializer, use_tuple);
            co_return ec;
        }
        auto [ec, bytes] = co_await http::async_write(stream, response, use_tuple);
        co_return ec;
    }

    static awaitable<void> _session(std::shared_ptr<HttpServer> self, ConnectionRef connection) {
        SessionEnd ended(*self, connection);
        if (self->_stopping) co_return;
        beast::tcp_stream& stream = connection->stream;
        beast::flat_buffer buffer(kBufferLimit);

        for (;;) {
            http::request_parser<http::string_body> parser;
            error_code ec = co_await _readRequest(self, connection, buffer, parser);
            if (connection->state == Connection::State::closing) break;
            if (ec) {
                if (const unsigned status = statusForReadError(ec); status != 0 && !self->_stopping)
                    co_await _answerAndClose(self, stream, status);
                break;
            }

            // A request read just as the server stops is not answered: the database it
            // would read may already be closing.
            if (self->_stopping) break;
            const auto& request = parser.get();
            Outgoing out = co_await self->_responder.respond(request, connection->viaTunnel,
                                                             connection->source.to_string());
            const bool keepAlive = request.keep_alive() && !self->_stopping;
            out.response.keep_alive(keepAlive);
            if (out.rest) {
                ec = co_await _writePieces(self, connection, out);
            } else {
                self->_holdAnswer(connection, out.response.body().size());
                ec = co_await _writeResponse(self, stream, out.response,
                                             request.method() == http::verb::head);
                self->_releaseAnswer(connection);
            }
            if (ec || connection->state == Connection::State::closing) break;
            if (!keepAlive) {
                co_await _closeGracefully(self, stream);
                break;
            }
            self->_move(connection, Connection::State::waiting);
        }
        error_code ignored;
        stream.socket().close(ignored);
    }

    static awaitable<void> _answerAndClose(std::shared_ptr<HttpServer> self,
                                           beast::tcp_stream& stream, unsigned status) {
        http::response<http::string_body> response = closingError(status, messageForStatus(status));
        stream.expires_after(self->_limits.writeTimeout);
        auto [ec, bytes] = co_await http::async_write(stream, response, use_tuple);
        if (!ec) co_await _closeGracefully(self, stream);
    }

    // Half-closes, then drains what the client still sends for a bounded time, so that a
    // close with unread bytes does not reset the connection before the answer is read.
    static awaitable<void> _closeGracefully(std::shared_ptr<HttpServer> self,
                                            beast::tcp_stream& stream) {
        error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) co_return;
        stream.expires_after(self->_limits.lingerTimeout);
        std::array<char, 4096> sink;
        std::size_t drained = 0;
        while (drained < self->_limits.lingerBytes) {
            auto [readError, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
            if (readError) break;
            drained += n;
        }
    }

    void _refuse(tcp::socket& socket, const std::string& refusal) {
        // A fresh socket's send buffer always holds this short answer, so a non-blocking
        // write cannot hold up the accept loop.
        error_code ignored;
        socket.non_blocking(true, ignored);
        socket.write_some(asio::buffer(refusal), ignored);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    static std::string _makeRefusal(std::string_view message) {
        const http::response<http::string_body> response = closingError(503, message);
        std::ostringstream text;
        text << response;
        return text.str();
    }

    asio::any_io_executor _executor;
    ServerLimits _limits;
    ApiRoutes _routes;
    Responder _responder;
    std::uint16_t _port;
    std::uint16_t _boundPort = 0;
    std::optional<tcp::acceptor> _acceptor;
    std::optional<tcp::acceptor> _tunnelAcceptor;
    std::uint16_t _tunnelPort = 0;
    ConnectionList _waiting;
    ConnectionList _busy;
    ConnectionList _closing;
    std::size_t _sessions = 0;
    std::uint64_t _evicted = 0;
    std::uint64_t _evictedSlow = 0;  // closed for the bound on waiting answers
    std::size_t _answerBytes = 0;
    int _serving = 0;  // accept loops running
    bool _stopping = false;
    // Notified whenever a session or the accept loop ends; stop waits on it.
    util::Event _changed;
    std::string _refusal;
    std::string _sourceRefusal;
    // Connections open per client address on the local listener (the tunnel's are all from
    // loopback and bounded by the tunnel client).
    std::map<asio::ip::address, std::size_t> _perSource;
};

}  // namespace

struct ServerApi::Impl {
    std::shared_ptr<HttpServer> server;
};

ServerApi::ServerApi(asio::any_io_executor executor, db::AsyncDatabase& database,
                     std::uint16_t port, const meter::RecentList& recent, StatusPages status,
                     OwnerContext owner)
    : _impl(std::make_unique<Impl>(Impl{std::make_shared<HttpServer>(
          executor, database, port, recent, std::move(status), std::move(owner))})) {}

ServerApi::~ServerApi() {
    _impl->server->closeAll();
}

awaitable<void> ServerApi::start() {
    co_await _impl->server->prepare();
    _impl->server->start();
}

awaitable<void> ServerApi::stop() {
    co_await _impl->server->stop();
}

std::uint16_t ServerApi::port() const {
    return _impl->server->port();
}

std::uint16_t ServerApi::tunnelPort() const {
    return _impl->server->tunnelPort();
}

std::uint64_t ServerApi::evictedConnections() const {
    return _impl->server->evictedConnections();
}

std::size_t ServerApi::openConnections() const {
    return _impl->server->openConnections();
}

}  // namespace quillaby::api
