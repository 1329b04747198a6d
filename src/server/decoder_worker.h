#pragma once
// The decoder worker: a thread that owns the packet decoder, takes sample blocks from the
// main thread without copying them, cuts the stream into decoder blocks and sends every
// decoded reading back to the main event loop, in decoding order.
// Thread safety: every public member is for the main thread; the worker talks to it only
// through its command channel (in) and posts to the main executor (out).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "decoder/decoder.h"
#include "meter/meter.h"
#include "radio/sample_block.h"
#include "util/asio.h"
#include "util/dropping_queue.h"
#include "util/time.h"

namespace quillaby::server {

// What the main thread sends: a sample block, or a text ("stop"; anything else is ignored).
using WorkerCommand = std::variant<radio::SampleBlockPtr, std::string>;
// Sample blocks wait here for a decoder that has fallen behind; beyond kMaxQueuedBytes the
// oldest are dropped (texts never are).
using CommandChannel = util::DroppingQueue<WorkerCommand>;

// The dongle's byte rate: 2,359,296 complex samples of two bytes each per second.
inline constexpr double kSampleBytesPerMs = 2 * 2'359'296 / 1000.0;
// About eight seconds of signal (36 MiB): enough to ride out a stall of the machine, small
// enough that a decoder that cannot keep up does not take the memory of the host.
inline constexpr std::size_t kMaxQueuedBytes = 8 * 2 * 2'359'296;
// The sample blocks that may exist at once: a full queue, the one being decoded, and about
// a second of signal on its way from the USB side or being filled there. The bulk reader
// recycles them, so this bounds the memory of the whole receive path: the queue drops its
// oldest first, and only a main thread a second behind the reader makes the reader wait.
inline constexpr std::size_t kMaxSampleBlocks = kMaxQueuedBytes / radio::kSampleBlockBytes + 1 + 72;
// While a decoder stays behind, its losses are reported this often.
inline constexpr std::chrono::seconds kDropReportEvery{10};

// Decodes one decoder block; made on the worker thread by a DecoderFactory.
struct BlockDecoder {
    using Decode = std::function<std::vector<decoder::MeterMessage>(std::span<const std::uint8_t>)>;
    std::size_t blockBytes;
    Decode decode;
    // At the end of the stream: decodes the bytes short of a block and everything the
    // decoder still holds. Empty for a decoder that holds nothing.
    Decode finish = {};
};
using DecoderFactory = std::function<BlockDecoder()>;

// The production decoder: R900 registered first, then SCM, SCM+ and IDM, so a block's
// readings come in that order of protocols. Frames of the meters in `netIdmMeters` are read
// in the NetIDM layout.
BlockDecoder makeMeterDecoder();
BlockDecoder makeMeterDecoder(std::set<std::int64_t> netIdmMeters);
DecoderFactory meterDecoderFactory(std::set<std::int64_t> netIdmMeters);

// The NetIDM list as the owner changes it while the decoder runs.
// Thread safety: set() on the main thread, read by the decoder worker; guarded by a mutex
// that the worker takes only when the version has moved.
class LiveMeterList {
  public:
    explicit LiveMeterList(std::set<std::int64_t> ids = {}) : _ids(std::move(ids)) {}
    void set(std::set<std::int64_t> ids);
    std::uint64_t version() const { return _version.load(std::memory_order_acquire); }
    std::set<std::int64_t> get() const;

  private:
    mutable std::mutex _mutex;
    std::set<std::int64_t> _ids;
    std::atomic<std::uint64_t> _version{0};
};
// The production decoder whose NetIDM list follows `netIdm` from the next block on.
DecoderFactory liveMeterDecoderFactory(std::shared_ptr<const LiveMeterList> netIdm);

class DecoderWorker {
  public:
    using ReadingHandler = std::function<void(meter::Reading)>;
    // Called on the main thread with the text of a decoder failure; the worker goes on.
    using FailureHandler = std::function<void(const std::string&)>;

    DecoderWorker(asio::any_io_executor executor, ReadingHandler onReading,
                  FailureHandler onFailure, DecoderFactory factory = meterDecoderFactory({}));
    // Closes the command channel and joins the thread.
    ~DecoderWorker();
    DecoderWorker(const DecoderWorker&) = delete;
    DecoderWorker& operator=(const DecoderWorker&) = delete;

    // Starts the thread and completes once it has reported "ready" and handed over its
    // command channel. Throws std::runtime_error when "ready" does not come within limit.
    awaitable<void> start(std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

    // Moves one sample block to the worker. Requires a completed start().
    void forward(radio::SampleBlockPtr block);
    // Sends "stop"; the worker decodes what is queued before it and whatever its decoder
    // still holds, then ends. Not waited for.
    void stop();
    // Completes once the worker has ended after "stop" and every reading it decoded has
    // been handed to the reading handler. Completes at once when the worker never started.
    awaitable<void> finished();
    // Sends any other command (tests: the worker must ignore unknown texts).
    void send(WorkerCommand command);

    bool hasChannel() const { return _channel != nullptr; }

    // Sample blocks dropped because the decoder had fallen behind, and the signal they held.
    std::uint64_t droppedBlocks() const;
    // Sample blocks (and commands) waiting for the worker.
    std::uint64_t backlog() const;
    std::uint64_t lostSignalMs() const;
    // Where the line about an episode of drops goes (main thread); standard error by default.
    void onDrops(std::function<void(const std::string&)> report);

    // The main-thread end of the worker's outgoing channels (internal).
    struct Inbox;

  private:
    asio::any_io_executor _executor;
    std::shared_ptr<Inbox> _inbox;
    DecoderFactory _factory;
    std::shared_ptr<CommandChannel> _channel;  // set by the handshake
    std::shared_ptr<CommandChannel> _owned;    // the same channel, held for teardown
    std::jthread _thread;
};

}  // namespace quillaby::server
