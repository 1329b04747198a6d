#pragma once
// The client side of a yamux session over one TCP connection: this side opens every stream
// (odd ids), answers the peer's pings, and keeps both directions inside the stream windows.
//
// A tunnel server tears the whole session down when a stream overruns its receive window, so
// a stream sends only as much as the peer has granted (256 KiB at the start, plus every
// window update) and waits for more credit. On the way in, each stream keeps what it has
// received until its reader takes it, and gives the credit back only then: a slow reader
// holds up its own stream, not the others. A Data frame beyond what we granted is a protocol
// error that ends the session.
//
// What this side queues for the peer is bounded too: a peer that sends but never reads (a
// flood of pings, of data for streams that do not exist) would otherwise make us queue
// answers without end. Over the bound, the session stops reading from the peer, and writers
// wait; when it stays over for the stall limit, the session ends. Ping answers that the
// writer has not taken yet are merged into one, carrying the latest value.
//
// Thread safety: none; everything runs on one executor.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tunnel/frp_crypto.h"
#include "util/asio.h"
#include "util/event.h"

namespace quillaby::tunnel {

namespace yamux {
inline constexpr std::uint8_t kData = 0;
inline constexpr std::uint8_t kWindowUpdate = 1;
inline constexpr std::uint8_t kPing = 2;
inline constexpr std::uint8_t kGoAway = 3;
inline constexpr std::uint16_t kSyn = 1;
inline constexpr std::uint16_t kAck = 2;
inline constexpr std::uint16_t kFin = 4;
inline constexpr std::uint16_t kRst = 8;
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;
// What openStream adds to the initial window: the peer may send twice the initial window.
inline constexpr std::uint32_t kOpenDelta = 0x40000;
// Credit taken by the reader is given back once it reaches this much.
inline constexpr std::uint32_t kCreditBatch = (kInitialWindow + kOpenDelta) / 2;
// Writers of stream data wait once this many times the queue bound is queued.
inline constexpr std::size_t kDataQueueFactor = 8;
}  // namespace yamux

struct YamuxLimits {
    // Bytes queued for the peer (written or not yet) above which reading from it pauses.
    std::size_t maxQueuedBytes = 1024 * 1024;
    // How long the queue may stay above the bound before the session ends.
    std::chrono::milliseconds stallLimit{30000};
};

class YamuxSession;

class YamuxStream {
  public:
    YamuxStream(std::shared_ptr<YamuxSession> session, std::uint32_t id);
    YamuxStream(const YamuxStream&) = delete;
    YamuxStream& operator=(const YamuxStream&) = delete;

    std::uint32_t id() const { return _id; }

    // The next received chunk; none once the peer has finished (FIN), the session has ended
    // or the stream was closed. Taking a chunk gives its window credit back to the peer.
    awaitable<std::optional<Bytes>> read();
    // Queues the bytes as Data frames, waiting for window credit when it runs out. False when
    // the stream or the session ended before everything was queued.
    awaitable<bool> write(std::span<const std::uint8_t> bytes);
    // Sends FIN: nothing more will be written, the incoming side stays open.
    void finish();
    // Sends FIN (unless finish did), ends the incoming side and forgets the stream; a second
    // call does nothing.
    void close();

    bool incomingEnded() const { return _ended; }
    std::uint32_t sendWindow() const { return _sendWindow; }

  private:
    friend class YamuxSession;
    awaitable<bool> _writeAll(std::span<const std::uint8_t> bytes);
    void _deliver(Bytes chunk);
    void _end();

    std::weak_ptr<YamuxSession> _session;
    std::uint32_t _id;
    std::deque<Bytes> _inbox;
    bool _ended = false;   // no more incoming chunks will be added
    bool _closed = false;  // closed locally
    bool _reset = false;   // the peer reset the stream: nothing more may be sent
    bool _writing = false;
    bool _finSent = false;
    std::uint32_t _sendWindow = yamux::kInitialWindow;
    std::uint32_t _recvWindow = yamux::kInitialWindow + yamux::kOpenDelta;
    std::uint32_t _owedCredit = 0;  // taken by the reader, not yet given back
    util::Event _readable;
    util::Event _writable;
};

class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
  public:
    // Starts reading and writing the connected socket at once.
    static std::shared_ptr<YamuxSession> create(asio::ip::tcp::socket socket,
                                                YamuxLimits limits = {});
    ~YamuxSession();
    YamuxSession(const YamuxSession&) = delete;
    YamuxSession& operator=(const YamuxSession&) = delete;

    // Registers a stream and announces it (SYN) without waiting for the peer's answer.
    std::shared_ptr<YamuxStream> openStream();
    // Ends the connection; every stream's incoming side ends. A second call does nothing.
    awaitable<void> close();
    bool closed() const { return _closed; }
    // Set when the session ended because the peer broke the protocol.
    const std::string& protocolError() const { return _protocolError; }
    // Bytes handed to the socket so far (for tests and benchmarks).
    std::uint64_t bytesQueued() const { return _bytesQueued; }
    // Bytes queued for the peer and not yet written, now and at most so far.
    std::size_t queuedBytes() const { return _queuedBytes; }
    std::size_t peakQueuedBytes() const { return _peakQueuedBytes; }

  private:
    friend class YamuxStream;
    YamuxSession(asio::ip::tcp::socket socket, YamuxLimits limits);
    void _start();
    void _sendHeader(std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                     std::uint32_t length);
    void _sendData(std::uint32_t id, std::span<const std::uint8_t> bytes);
    // Appends to the last queued buffer while it has room, so that a run of small frames
    // costs one allocation and one gathered write.
    void _queue(std::span<const std::uint8_t> head, std::span<const std::uint8_t> payload = {});
    bool _overLimit() const { return _queuedBytes > _limits.maxQueuedBytes; }
    void _onChunk(std::span<const std::uint8_t> chunk);
    std::size_t _parse(std::span<const std::uint8_t> bytes);
    void _fail(std::string reason);
    void _endAll();
    void _forget(std::uint32_t id) { _streams.erase(id); }
    awaitable<void> _readLoop(std::shared_ptr<YamuxSession> self);
    awaitable<void> _writeLoop(std::shared_ptr<YamuxSession> self);
    awaitable<void> _stallWatch(std::shared_ptr<YamuxSession> self);

    asio::ip::tcp::socket _socket;
    YamuxLimits _limits;
    std::uint32_t _nextStreamId = 1;
    Bytes _receiveBuffer;
    std::map<std::uint32_t, std::shared_ptr<YamuxStream>> _streams;
    std::deque<Bytes> _outgoing;
    std::optional<std::uint32_t> _pingAnswer;  // not yet taken by the writer
    std::size_t _queuedBytes = 0;              // in _outgoing and in the write in flight
    std::size_t _peakQueuedBytes = 0;
    util::Event _outgoingReady;
    util::Event _drained;  // the writer finished a write
    bool _writeInFlight = false;
    std::chrono::steady_clock::time_point _writeStarted;
    asio::steady_timer _stallTimer;
    bool _closed = false;
    bool _readerDone = false;
    bool _writerDone = false;
    util::Event _loopsDone;
    std::string _protocolError;
    std::uint64_t _bytesQueued = 0;
};

}  // namespace quillaby::tunnel
