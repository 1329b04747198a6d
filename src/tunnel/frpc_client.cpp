/*
 * Runs an frp client inside one yamux session over one TCP connection. create must be used, since
 * connect and start rely on shared_from_this. Callers call connect once; it resolves and connects,
 * opens the control stream, starts _feedControl and runs the handshake FrpcFsm drives. Then start
 * begins heartbeats, and stop tears everything down. Each ReqWorkConn on the control stream spawns
 * _handleReqWorkConn, which opens a work stream, waits for StartWorkConn and pipes the stream to
 * the local API port. _fsm is shared by all of these coroutines and has the final say on each
 * step.
 */
#include "tunnel/frpc_client.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "util/hex.h"
#include "util/remote_text.h"

namespace quillaby::tunnel {
namespace {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// connect appends "-suffix" when one is given, e.g. suffix "a1" gives the proxy name
// "quillaby-rtl-a1".
constexpr std::string_view kProxyBase = "quillaby-rtl";

std::string hostName() {
    char name[256] = {};
    // Passing one byte less than the array leaves its last byte zero from the initializer, so a
    // cut-off name is still terminated.
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

// Waits for the first frame of the type, within the limit. With stopParsing, the reader stops
// parsing inside the delivery of that frame, before a later byte is looked at.
awaitable<FrpEvent> nextFrame(asio::any_io_executor executor, std::shared_ptr<FrameReader> reader,
                              std::uint8_t type, std::chrono::milliseconds limit,
                              bool stopParsing) {
    // Shared with the reader's listener, which may outlive this wait by a delivery.
    struct Arrival {
        explicit Arrival(asio::any_io_executor executor) : event(executor) {}
        util::Event event;
        std::optional<Json> body;
    };
    // Shared because the listener stored in the reader may still run after this coroutine has
    // unsubscribed.
    auto arrival = std::make_shared<Arrival>(executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A raw pointer, because the listener is stored inside the reader; capturing the shared_ptr
    // would let the reader keep itself alive.
    FrameReader* raw = reader.get();
    const auto id = reader->subscribe(
        [arrival, type, stopParsing, raw](const Frame& frame) {
            // Only the first frame of the wanted type counts; later ones, and frames of other
            // types, are ignored.
            if (arrival->event.isSet() || frame.type != type) return;
            if (stopParsing) raw->stopParsing();
            arrival->body = frame.body;
            arrival->event.set();
        },
        [arrival] { arrival->event.set(); });
    const auto outcome = co_await (arrival->event.wait() || util::watchdog(deadline));
    reader->unsubscribe(id);
    FrpEvent event;
    // A body that arrived is an answer even when the deadline also fell. Otherwise index 1, the
    // watchdog, means timedOut.
    if (arrival->body) {
        event.kind = FrpEvent::Kind::answer;
        event.body = std::move(*arrival->body);
    } else {
        event.kind =
            outcome.index() == 1 ? FrpEvent::Kind::timedOut : FrpEvent::Kind::controlClosed;
    }
    co_return event;
}

// Reads the work stream until the reader has seen StartWorkConn or the stream ends.
// Reads the work stream until the reader has seen StartWorkConn, the stream ends, or more
// than `limit` bytes wait in the reader before it (a frame that would never be useful).
awaitable<void> readUntil(std::shared_ptr<YamuxStream> stream, std::shared_ptr<FrameReader> reader,
                          const bool& seen, std::size_t limit) {
    // `seen` refers to the caller's flag, which the caller's listener sets from inside
    // reader->add.
    while (!seen) {
        auto chunk = co_await stream->read();
        if (!chunk) break;
        reader->add(*chunk);
        if (!seen && reader->buffered() > limit) break;
    }
}

// The two directions of a work connection. Each runs until its source ends, and then passes
// the end on as a half-close (FIN towards the server, shutdown of sending towards the API):
// an answer that ends with the API closing the connection must end for the user too.
awaitable<void> streamToLocal(std::shared_ptr<YamuxStream> stream,
                              std::shared_ptr<tcp::socket> local) {
    bool delivered = true;
    while (true) {
        auto chunk = co_await stream->read();
        if (!chunk) break;
        // A chunk is written to the API fully before the next one is read from the stream.
        auto [ec, n] = co_await asio::async_write(*local, asio::buffer(*chunk), use_tuple);
        if (ec) {
            delivered = false;
            break;
        }
    }
    boost::system::error_code ignored;
    // Half-closing the sending side lets the API see the end of the request while it can still
    // answer. After a write error there is nothing to half-close.
    if (delivered) local->shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> localToStream(std::shared_ptr<YamuxStream> stream,
                              std::shared_ptr<tcp::socket> local) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (true) {
        auto [ec, n] = co_await local->async_read_some(asio::buffer(buffer), use_tuple);
        // Bytes read are forwarded before the error is looked at. A failed stream write ends the
        // copy, as a read error or end of input does.
        if (n > 0 && !co_await stream->write(std::span(buffer.data(), n))) break;
        if (ec) break;
    }
    // Once local input ends, the half-close goes to the tunnel server.
    stream->finish();
}

}  // namespace

std::shared_ptr<FrpcClient> FrpcClient::create(asio::any_io_executor executor,
                                               TunnelEndpoint endpoint, FrpcTimings timings,
                                               std::ostream& err, FrpcLimits limits) {
    return std::shared_ptr<FrpcClient>(
        new FrpcClient(std::move(executor), std::move(endpoint), timings, err, limits));
}

FrpcClient::FrpcClient(asio::any_io_executor executor, TunnelEndpoint endpoint, FrpcTimings timings,
                       std::ostream& err, FrpcLimits limits)
    : _executor(executor),
      _endpoint(std::move(endpoint)),
      _timings(timings),
      _err(err),
      _limits(limits),
      _heartbeatTimer(executor),
      _done(executor) {}

FrpcClient::~FrpcClient() = default;

awaitable<std::string> FrpcClient::connect(std::string proxyNameSuffix, int localPort,
                                           std::optional<int> preferredRemotePort) {
    // A client serves a single connect: a second call, or one after stop, throws.
    if (_connectCalled || _stopped) throw TunnelError("tunnel client already used");
    _connectCalled = true;
    _localPort = localPort;
    _proxyName = proxyNameSuffix.empty() ? std::string(kProxyBase)
                                         : std::string(kProxyBase) + "-" + proxyNameSuffix;
    // A fresh state machine per connect, holding the preferred remote port.
    _fsm = FrpcFsm(preferredRemotePort);

    // Kept as members so that stop can abort a connection still being made.
    _resolver = std::make_shared<tcp::resolver>(_executor);
    _connecting = std::make_shared<tcp::socket>(_executor);
    // Local copies keep the resolver and socket alive across the awaits, even after stop resets
    // the members.
    const auto resolver = _resolver;
    const auto socket = _connecting;
    auto [resolveError, endpoints] =
        co_await resolver->async_resolve(_endpoint.host, std::to_string(_endpoint.port), use_tuple);
    if (resolveError) {
        co_await stop();
        throw TunnelError(resolveError.message());
    }
    auto [connectError, connected] = co_await asio::async_connect(*socket, endpoints, use_tuple);
    // The connect may finish after stop has already run. Checking _stopped keeps a stopped client
    // from building a session.
    if (connectError || _stopped) {
        co_await stop();
        throw TunnelError(connectError ? connectError.message() : "tunnel stopped");
    }
    _connecting.reset();
    _resolver.reset();

    _session = YamuxSession::create(std::move(*socket), _limits.session);
    _control = _session->openStream();
    _controlReader = std::make_shared<FrameReader>();
    // _feedControl holds the client alive for as long as the control stream is read.
    asio::co_spawn(_executor, _feedControl(shared_from_this()), asio::detached);
    // Frames nobody waits for before start (a ReqWorkConn among them) are dropped here.
    std::weak_ptr<FrpcClient> weak = shared_from_this();
    // The listener lives in a reader the client owns, so it captures a weak pointer to avoid a
    // cycle.
    _frameListener = _controlReader->subscribe([weak](const Frame& frame) {
        const auto self = weak.lock();
        if (self && frame.type == msg::kReqWorkConn) self->_onReqWorkConn();
    });

    // The text is copied out because co_await may not appear inside a catch handler. stop runs
    // after the handler, then the error is thrown again.
    std::string failure;
    try {
        co_return co_await _handshake();
    } catch (const TunnelError& e) {
        failure = e.what();
    }
    co_await stop();
    throw TunnelError(failure);
}

Json FrpcClient::_login() const {
    // The same timestamp goes into privilege_key and into its own field.
    const std::int64_t timestamp = std::time(nullptr);
    Json login = Json::object();
    login["version"] = "0.65.0";
    login["hostname"] = hostName();
    login["os"] = "linux";
    login["arch"] = "amd64";
    login["privilege_key"] = buildAuthKey(timestamp, _endpoint.token);
    login["timestamp"] = timestamp;
    login["run_id"] = "";
    login["pool_count"] = 1;
    return login;
}

awaitable<std::string> FrpcClient::_handshake() {
    // Each step the FSM asks for is carried out. The answer to action.expect, or the timeout or
    // close that stands in for it, is then fed back as the next event.
    FrpAction action = _fsm.resume({FrpEvent::Kind::begin});
    while (true) {
        // The lines quote the tunnel server's error text.
        for (const auto& line : action.lines) _err << util::printable(line) << "\n" << std::flush;
        switch (action.step) {
            case FrpStep::sendLogin:
                co_await _sendCtrl(msg::kLogin, _login());
                break;
            case FrpStep::sendNewProxy: {
                // The reader gets the key and resumes before NewProxy is sent, since everything
                // the server sent after LoginResp is encrypted. _pendingIv makes NewProxy the
                // frame that carries the IV.
                if (action.enableCrypto) {
                    const Key key = deriveFrpKey(_endpoint.token);
                    _encryptor = FrpAesCfb128Cipher::freshEncryptor(key);
                    _pendingIv = _encryptor->iv();
                    _controlReader->enableCrypto(key);
                }
                Json body = Json::object();
                body["proxy_name"] = _proxyName;
                body["proxy_type"] = "tcp";
                body["remote_port"] = action.remotePort;
                co_await _sendCtrl(msg::kNewProxy, body);
                break;
            }
            case FrpStep::registered:
                co_return action.text;
            case FrpStep::failed:
                throw TunnelError(action.text);
            default:
                throw TunnelError("tunnel handshake out of order");
        }
        action = _fsm.resume(co_await _answer(action.expect));
    }
}

awaitable<FrpEvent> FrpcClient::_answer(std::uint8_t type) {
    // Without a control reader, no answer can come, so the wait ends as controlClosed.
    if (!_controlReader) co_return FrpEvent{FrpEvent::Kind::controlClosed, {}};
    co_return co_await nextFrame(_executor, _controlReader, type, _timings.reply, false);
}

awaitable<void> FrpcClient::_sendCtrl(std::uint8_t type, const Json& body) {
    Bytes bytes = encodeMessage(type, body);
    if (_encryptor) {
        bytes = _encryptor->process(bytes);
        // Only the first encrypted frame is preceded by the plaintext IV, the 16 bytes the peer
        // reads before decrypting.
        if (_pendingIv) {
            bytes.insert(bytes.begin(), _pendingIv->begin(), _pendingIv->end());
            _pendingIv.reset();
        }
    }
    // A failed connection shows up as the end of the control stream; the send is not retried.
    if (const auto control = _control) co_await control->write(bytes);
}

awaitable<void> FrpcClient::_feedControl(std::shared_ptr<FrpcClient> /*keepAlive*/) {
    const auto control = _control;
    const auto reader = _controlReader;
    while (true) {
        auto chunk = co_await control->read();
        // After stop, chunks still arriving are dropped and reading ends.
        if (!chunk || _stopped) break;
        reader->add(*chunk);
    }
    // Closing the reader ends any waiting nextFrame as controlClosed.
    reader->close();
    if (_fsm.resume({FrpEvent::Kind::controlEnded}).step == FrpStep::done) _markDone();
}

void FrpcClient::_onReqWorkConn() {
    if (_fsm.resume({FrpEvent::Kind::reqWorkConn}).step != FrpStep::openWork) return;
    // A refused request is only counted; no work stream is opened. The message is printed once per
    // episode of refusals.
    if (_workInProgress >= _limits.maxWorkConnections) {
        ++_refusedWorkConnections;
        if (!_refusing) {
            _refusing = true;
            _err << "[frp] " << _workInProgress
                 << " work connections open: the tunnel server's further requests are refused\n"
                 << std::flush;
        }
        return;
    }
    // Counted at once: the handler starts later, and a burst of requests comes in one chunk.
    // An episode of refusals ends once the load has fallen to half the bound.
    if (_workInProgress <= _limits.maxWorkConnections / 2) _refusing = false;
    ++_workInProgress;
    asio::co_spawn(_executor, _handleReqWorkConn(shared_from_this()), asio::detached);
}

void FrpcClient::start() {
    // Before a successful connect, or after stop, start does nothing.
    if (_stopped || !_session) return;
    if (_fsm.resume({FrpEvent::Kind::started}).step != FrpStep::startHeartbeat) return;
    asio::co_spawn(_executor, _heartbeat(shared_from_this()), asio::detached);
}

awaitable<void> FrpcClient::_heartbeat(std::shared_ptr<FrpcClient> /*keepAlive*/) {
    // Ends when the FSM stops running, when stop cancels the timer, or when the FSM no longer asks
    // for a ping.
    while (_fsm.running()) {
        _heartbeatTimer.expires_after(_timings.heartbeat);
        auto [ec] = co_await _heartbeatTimer.async_wait(use_tuple);
        if (ec || _fsm.resume({FrpEvent::Kind::heartbeatDue}).step != FrpStep::sendPing) break;
        co_await _sendCtrl(msg::kPing, Json::object());
    }
}

// Removing the stream and socket from the lists means stop will not close them again. Both are
// closed here in any case.
void FrpcClient::_forgetWork(const std::shared_ptr<YamuxStream>& stream,
                             const std::shared_ptr<tcp::socket>& local) {
    if (stream) {
        std::erase(_workStreams, stream);
        stream->close();
    }
    if (local) {
        std::erase(_localSockets, local);
        boost::system::error_code ignored;
        local->close(ignored);
    }
}

awaitable<void> FrpcClient::_handleReqWorkConn(std::shared_ptr<FrpcClient> /*keepAlive*/) {
    // The counter _onReqWorkConn raised is lowered on every way out of this coroutine, early
    // returns included.
    struct Release {
        std::size_t& count;
        ~Release() { --count; }
    } release{_workInProgress};
    // The session may have closed between the request and the start of this coroutine.
    if (!_session || _session->closed()) co_return;
    const auto stream = _session->openStream();
    _workStreams.push_back(stream);
    const auto reader = std::make_shared<FrameReader>();
    std::shared_ptr<tcp::socket> local;

    Json newWorkConn = Json::object();
    newWorkConn["run_id"] = _fsm.runId();
    co_await stream->write(encodeMessage(msg::kNewWorkConn, newWorkConn));

    // The work stream is read here until StartWorkConn, within the time limit; what follows
    // it stays in the reader's buffer.
    bool started = false;
    // `started` lives in this coroutine frame; the subscription is removed before the frame ends.
    const auto subscription = reader->subscribe([&started, raw = reader.get()](const Frame& frame) {
        if (started || frame.type != msg::kStartWorkConn) return;
        raw->stopParsing();
        started = true;
    });
    // Whichever ends first wins: StartWorkConn, end of stream, too many early bytes, or the
    // startWorkConn deadline.
    co_await (readUntil(stream, reader, started, _limits.maxEarlyBytes) ||
              util::watchdog(std::chrono::steady_clock::now() + _timings.startWorkConn));
    reader->unsubscribe(subscription);

    // Without StartWorkConn, or once the FSM stops running, the stream is just released below.
    if (started && _fsm.running()) {
        local = std::make_shared<tcp::socket>(_executor);
        _localSockets.push_back(local);
        const tcp::endpoint api(asio::ip::address_v4::loopback(),
                                static_cast<std::uint16_t>(_localPort));
        auto [connectError] = co_await local->async_connect(api, use_tuple);
        if (!connectError) {
            // Small answers must not wait for Nagle's delay on their way to the tunnel.
            boost::system::error_code ignored;
            local->set_option(tcp::no_delay(true), ignored);
        }
        // Bytes behind StartWorkConn already belong to the tunnelled connection. They reach the
        // API before the pipe starts, so nothing is lost.
        const Bytes early = reader->drainBuffer();
        reader->close();
        // is_open also catches a socket that stop closed while the connect was pending.
        bool ok = !connectError && local->is_open();
        if (ok && !early.empty()) {
            auto [writeError, n] =
                co_await asio::async_write(*local, asio::buffer(early), use_tuple);
            ok = !writeError;
        }
        if (ok) co_await _pipeStreamSocket(stream, local);
    }
    // Closing twice does nothing, since close returns early on a closed reader.
    reader->close();
    _forgetWork(stream, local);
}

awaitable<void> FrpcClient::_pipeStreamSocket(std::shared_ptr<YamuxStream> stream,
                                              std::shared_ptr<tcp::socket> local) {
    // The pipe is over when both directions are.
    co_await (streamToLocal(stream, local) && localToStream(stream, local));
}

// stop may run more than once. The FSM event, timer cancel and key reset happen every time, the
// teardown only on the first call, and _markDone on each.
awaitable<void> FrpcClient::stop() {
    _fsm.resume({FrpEvent::Kind::stopped});
    _heartbeatTimer.cancel();
    _encryptor.reset();
    _pendingIv.reset();
    if (!_stopped) {
        _stopped = true;
        if (_controlReader && _frameListener) _controlReader->unsubscribe(_frameListener);
        _frameListener = 0;
        // The loops go over copies, because _forgetWork in work coroutines erases from these
        // lists.
        for (const auto& stream : std::vector(_workStreams)) stream->close();
        _workStreams.clear();
        for (const auto& local : std::vector(_localSockets)) {
            boost::system::error_code ignored;
            local->close(ignored);
        }
        _localSockets.clear();
        if (_resolver) _resolver->cancel();
        if (_connecting) {
            boost::system::error_code ignored;
            _connecting->close(ignored);
        }
        if (_controlReader) _controlReader->close();
        // A copy of the session stays alive across the await while the member is reset after it.
        if (const auto session = _session) co_await session->close();
        _session.reset();
        _control.reset();
    }
    _markDone();
}

}  // namespace quillaby::tunnel
