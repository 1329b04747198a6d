#include "tunnel/yamux.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

namespace quillaby::tunnel {
namespace {

constexpr std::size_t kHeaderSize = 12;
// Small frames are appended to the last queued buffer up to this size.
constexpr std::size_t kCoalesceBytes = 64 * 1024;

std::uint32_t readU32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void putU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void header(std::uint8_t* p, std::uint8_t type, std::uint16_t flags, std::uint32_t id,
            std::uint32_t length) {
    p[0] = 0;
    p[1] = type;
    p[2] = static_cast<std::uint8_t>(flags >> 8);
    p[3] = static_cast<std::uint8_t>(flags);
    putU32(p + 4, id);
    putU32(p + 8, length);
}

}  // namespace

// ---- stream ----

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> session, std::uint32_t id)
    : _session(session),
      _id(id),
      _readable(session->_socket.get_executor()),
      _writable(session->_socket.get_executor()) {}

awaitable<std::optional<Bytes>> YamuxStream::read() {
    while (_inbox.empty() && !_ended) co_await _readable.wait();
    if (_inbox.empty()) co_return std::nullopt;
    Bytes chunk = std::move(_inbox.front());
    _inbox.pop_front();
    const auto session = _session.lock();
    if (session && !session->_closed && !_closed && !chunk.empty()) {
        // Credit goes back in batches of half the window, as yamux peers do: one update per
        // small request would cost a write and a wake-up on both sides.
        _owedCredit += static_cast<std::uint32_t>(chunk.size());
        if (_owedCredit >= yamux::kCreditBatch) {
            _recvWindow += _owedCredit;
            session->_sendHeader(yamux::kWindowUpdate, 0, _id, _owedCredit);
            _owedCredit = 0;
        }
    }
    co_return chunk;
}

awaitable<bool> YamuxStream::write(std::span<const std::uint8_t> bytes) {
    // One write at a time, so that two writers waiting for credit cannot interleave their
    // pieces (the control stream's ciphertext must leave in the order it was made).
    while (_writing && !_closed && !_reset) co_await _writable.wait();
    _writing = true;
    const bool ok = co_await _writeAll(bytes);
    _writing = false;
    _writable.notify();
    co_return ok;
}

awaitable<bool> YamuxStream::_writeAll(std::span<const std::uint8_t> bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const auto session = _session.lock();
        if (!session || session->_closed || _closed || _reset || _finSent) co_return false;
        if (_sendWindow == 0) {
            co_await _writable.wait();
            continue;
        }
        // Data already waits for the peer's window; this bound only keeps many streams at
        // once from queueing without end. It is wider than the one that pauses reading, so
        // that a large answer leaves in a few big writes instead of a stop-and-go of small ones.
        if (session->_queuedBytes > yamux::kDataQueueFactor * session->_limits.maxQueuedBytes) {
            co_await session->_drained.wait();
            continue;
        }
        const std::size_t n = std::min<std::size_t>(_sendWindow, bytes.size() - offset);
        session->_sendData(_id, bytes.subspan(offset, n));
        _sendWindow -= static_cast<std::uint32_t>(n);
        offset += n;
    }
    co_return true;
}

void YamuxStream::finish() {
    if (_finSent || _closed) return;
    _finSent = true;
    if (const auto session = _session.lock(); session && !session->_closed) {
        session->_sendHeader(yamux::kData, yamux::kFin, _id, 0);
    }
}

void YamuxStream::close() {
    if (_closed) return;
    finish();
    _closed = true;
    _inbox.clear();
    _end();
    _writable.notify();
    if (const auto session = _session.lock()) session->_forget(_id);
}

void YamuxStream::_deliver(Bytes chunk) {
    _recvWindow -= static_cast<std::uint32_t>(chunk.size());
    _inbox.push_back(std::move(chunk));
    _readable.notify();
}

void YamuxStream::_end() {
    _ended = true;
    _readable.notify();
}

// ---- session ----

std::shared_ptr<YamuxSession> YamuxSession::create(asio::ip::tcp::socket socket,
                                                   YamuxLimits limits) {
    std::shared_ptr<YamuxSession> session(new YamuxSession(std::move(socket), limits));
    session->_start();
    return session;
}

YamuxSession::YamuxSession(asio::ip::tcp::socket socket, YamuxLimits limits)
    : _socket(std::move(socket)),
      _limits(limits),
      _outgoingReady(_socket.get_executor()),
      _drained(_socket.get_executor()),
      _stallTimer(_socket.get_executor()),
      _loopsDone(_socket.get_executor()) {
    boost::system::error_code ignored;
    _socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

YamuxSession::~YamuxSession() = default;

void YamuxSession::_start() {
    asio::co_spawn(_socket.get_executor(), _readLoop(shared_from_this()), asio::detached);
    asio::co_spawn(_socket.get_executor(), _writeLoop(shared_from_this()), asio::detached);
    asio::co_spawn(_socket.get_executor(), _stallWatch(shared_from_this()), asio::detached);
}

awaitable<void> YamuxSession::_stallWatch(std::shared_ptr<YamuxSession> /*keepAlive*/) {
    // One timer for the session rather than one per write: a write that has made no progress
    // for the stall limit means a peer that does not read, and the session ends rather than
    // answering it for ever.
    const auto period = std::max(_limits.stallLimit / 4, std::chrono::milliseconds(10));
    while (!_closed) {
        _stallTimer.expires_after(period);
        co_await _stallTimer.async_wait(use_tuple);
        if (!_closed && _writeInFlight &&
            std::chrono::steady_clock::now() - _writeStarted >= _limits.stallLimit) {
            _fail("the tunnel server does not read what we send");
        }
    }
}

std::shared_ptr<YamuxStream> YamuxSession::openStream() {
    const std::uint32_t id = _nextStreamId;
    _nextStreamId += 2;
    auto stream = std::make_shared<YamuxStream>(shared_from_this(), id);
    _streams.emplace(id, stream);
    if (_closed) {
        stream->_end();
    } else {
        _sendHeader(yamux::kWindowUpdate, yamux::kSyn, id, yamux::kOpenDelta);
    }
    return stream;
}

awaitable<void> YamuxSession::close() {
    _closed = true;
    boost::system::error_code ignored;
    _socket.close(ignored);
    _outgoingReady.notify();
    _drained.notify();
    _endAll();
    while (!(_readerDone && _writerDone)) co_await _loopsDone.wait();
}

void YamuxSession::_sendHeader(std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                               std::uint32_t length) {
    std::uint8_t bytes[kHeaderSize];
    header(bytes, type, flags, id, length);
    _queue(bytes);
}

void YamuxSession::_sendData(std::uint32_t id, std::span<const std::uint8_t> bytes) {
    // Header and payload go into one buffer, so no other frame can fall between them.
    std::uint8_t head[kHeaderSize];
    header(head, yamux::kData, 0, id, static_cast<std::uint32_t>(bytes.size()));
    _queue(head, bytes);
}

void YamuxSession::_queue(std::span<const std::uint8_t> head,
                          std::span<const std::uint8_t> payload) {
    if (_closed) return;
    const std::size_t n = head.size() + payload.size();
    if (_outgoing.empty() || _outgoing.back().size() + n > kCoalesceBytes) {
        _outgoing.emplace_back();
        _outgoing.back().reserve(std::max(n, std::min(kCoalesceBytes, 4 * n + 256)));
    }
    Bytes& tail = _outgoing.back();
    tail.insert(tail.end(), head.begin(), head.end());
    tail.insert(tail.end(), payload.begin(), payload.end());
    _bytesQueued += n;
    _queuedBytes += n;
    _peakQueuedBytes = std::max(_peakQueuedBytes, _queuedBytes);
    _outgoingReady.notify();
}

void YamuxSession::_endAll() {
    _stallTimer.cancel();
    for (auto& [id, stream] : _streams) {
        stream->_end();
        stream->_writable.notify();
    }
}

void YamuxSession::_fail(std::string reason) {
    if (_protocolError.empty()) _protocolError = std::move(reason);
    _closed = true;
    boost::system::error_code ignored;
    _socket.close(ignored);
    _outgoingReady.notify();
    _drained.notify();
    _endAll();
}

void YamuxSession::_onChunk(std::span<const std::uint8_t> chunk) {
    // Parsed where it lies; only an incomplete frame at the end is kept for the next chunk.
    if (_receiveBuffer.empty()) {
        const std::size_t used = _parse(chunk);
        if (!_closed)
            _receiveBuffer.assign(chunk.begin() + static_cast<std::ptrdiff_t>(used), chunk.end());
        return;
    }
    _receiveBuffer.insert(_receiveBuffer.end(), chunk.begin(), chunk.end());
    const std::size_t used = _parse(_receiveBuffer);
    _receiveBuffer.erase(_receiveBuffer.begin(),
                         _receiveBuffer.begin() + static_cast<std::ptrdiff_t>(used));
}

std::size_t YamuxSession::_parse(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    while (!_closed && bytes.size() - at >= kHeaderSize) {
        const std::uint8_t* h = bytes.data() + at;
        const std::uint8_t type = h[1];
        const auto flags = static_cast<std::uint16_t>((h[2] << 8) | h[3]);
        const std::uint32_t id = readU32(h + 4);
        const std::uint32_t length = readU32(h + 8);
        const auto found = _streams.find(id);
        const std::shared_ptr<YamuxStream> stream =
            found == _streams.end() ? nullptr : found->second;

        if (type == yamux::kData) {
            // No window we ever grant is larger than this, so a longer frame is never valid,
            // and a stream's own window bounds what it may have in flight.
            const std::uint32_t allowed =
                stream ? stream->_recvWindow : yamux::kInitialWindow + yamux::kOpenDelta;
            if (length > allowed) {
                _fail("stream " + std::to_string(id) + " overran its receive window");
                break;
            }
            if (bytes.size() - at < kHeaderSize + length) break;
            const std::uint8_t* payload = h + kHeaderSize;
            at += kHeaderSize + length;
            const bool open = stream && !stream->_ended;
            if (open && length > 0) {
                stream->_deliver(Bytes(payload, payload + length));
            } else if (length > 0) {
                // Nobody will read it: the credit goes back at once.
                _sendHeader(yamux::kWindowUpdate, 0, id, length);
            }
        } else {
            at += kHeaderSize;
            if (type == yamux::kPing) {
                // Answered by the writer; pings that come faster than it writes share one
                // answer with the latest value.
                if (!_pingAnswer) _queuedBytes += kHeaderSize;
                _pingAnswer = length;
                _peakQueuedBytes = std::max(_peakQueuedBytes, _queuedBytes);
                _outgoingReady.notify();
            } else if (type == yamux::kWindowUpdate && stream) {
                const std::uint64_t window = std::uint64_t{stream->_sendWindow} + length;
                stream->_sendWindow = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(window, std::numeric_limits<std::uint32_t>::max()));
                stream->_writable.notify();
            }
            // Go Away and unknown types are consumed and ignored.
            if (type != yamux::kWindowUpdate) continue;
        }
        // The peer finishes or resets a stream on a Data or a Window Update header.
        if (stream && (flags & yamux::kRst)) {
            stream->_reset = true;
            stream->_writable.notify();
            stream->_end();
        } else if (stream && (flags & yamux::kFin)) {
            stream->_end();
        }
    }
    return at;
}

awaitable<void> YamuxSession::_readLoop(std::shared_ptr<YamuxSession> /*keepAlive*/) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (!_closed) {
        if (_overLimit()) {
            // The peer does not take what we owe it: read nothing more from it for now (the
            // stall watch ends the session if the writer stays stuck).
            co_await _drained.wait();
            continue;
        }
        auto [ec, n] = co_await _socket.async_read_some(asio::buffer(buffer), use_tuple);
        if (n > 0 && !_closed) _onChunk(std::span(buffer.data(), n));
        if (ec) break;
    }
    _closed = true;
    _outgoingReady.notify();
    _endAll();
    _readerDone = true;
    _loopsDone.notify();
}

awaitable<void> YamuxSession::_writeLoop(std::shared_ptr<YamuxSession> /*keepAlive*/) {
    std::vector<asio::const_buffer> buffers;
    std::deque<Bytes> batch;
    while (!_closed) {
        if (_outgoing.empty() && !_pingAnswer) {
            co_await _outgoingReady.wait();
            continue;
        }
        if (_pingAnswer) {
            std::uint8_t answer[kHeaderSize];
            header(answer, yamux::kPing, yamux::kAck, 0, *_pingAnswer);
            _pingAnswer.reset();
            _queuedBytes -= kHeaderSize;  // counted again by _queue
            _queue(answer);
        }
        // Everything queued so far leaves in one gathered write.
        batch.clear();
        batch.swap(_outgoing);
        buffers.clear();
        std::size_t size = 0;
        for (const Bytes& b : batch) {
            buffers.push_back(asio::buffer(b));
            size += b.size();
        }
        _writeStarted = std::chrono::steady_clock::now();
        _writeInFlight = true;
        auto [ec, n] = co_await asio::async_write(_socket, buffers, use_tuple);
        _writeInFlight = false;
        _queuedBytes -= std::min(_queuedBytes, size);
        _drained.notify();
        if (ec) {
            _closed = true;
            boost::system::error_code ignored;
            _socket.close(ignored);
            _endAll();
            break;
        }
    }
    _writerDone = true;
    _loopsDone.notify();
}

}  // namespace quillaby::tunnel
