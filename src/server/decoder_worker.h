#pragma once
// The decoder worker: a thread that owns the packet decoder, takes sample blocks from the
// main thread without copying them, cuts the stream into decoder blocks and sends every
// decoded reading back to the main event loop, in decoding order.
// Thread safety: every public member is for the main thread; the worker talks to it only
// through its command channel (in) and posts to the main executor (out).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "decoder/decoder.h"
#include "radio/sample_block.h"
#include "util/asio.h"
#include "util/blocking_queue.h"
#include "util/time.h"

namespace quillaby::server {

// One reading on its way from the worker to the main thread.
struct DecodedMsg {
    std::string msgType;
    std::int64_t ertId;
    std::int64_t ertType;
    std::int64_t consumption;
    util::TimePoint timestamp;
};

// What the main thread sends: a sample block, or a text ("stop"; anything else is ignored).
using WorkerCommand = std::variant<rtl::SampleBlockPtr, std::string>;
using CommandChannel = util::BlockingQueue<WorkerCommand>;

// Decodes one decoder block; made on the worker thread by a DecoderFactory.
struct BlockDecoder {
    std::size_t blockBytes;
    std::function<std::vector<rtl::MeterMessage>(std::span<const std::uint8_t>)> decode;
};
using DecoderFactory = std::function<BlockDecoder()>;

// The production decoder: R900 registered first, then SCM, so R900 readings of a block
// come before its SCM readings.
BlockDecoder makeMeterDecoder();

class DecoderWorker {
public:
    using ReadingHandler = std::function<void(DecodedMsg)>;
    // Called on the main thread with the text of a decoder failure; the worker goes on.
    using FailureHandler = std::function<void(const std::string&)>;

    DecoderWorker(asio::any_io_executor executor, ReadingHandler onReading,
                  FailureHandler onFailure, DecoderFactory factory = makeMeterDecoder);
    // Closes the command channel and joins the thread.
    ~DecoderWorker();
    DecoderWorker(const DecoderWorker&) = delete;
    DecoderWorker& operator=(const DecoderWorker&) = delete;

    // Starts the thread and completes once it has reported "ready" and handed over its
    // command channel. Throws std::runtime_error when "ready" does not come within limit.
    awaitable<void> start(std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

    // Moves one sample block to the worker. Requires a completed start().
    void forward(rtl::SampleBlockPtr block);
    // Sends "stop"; the worker ends after the block it is decoding. Not waited for.
    void stop();
    // Completes once the worker has ended after "stop" and every reading it decoded has
    // been handed to the reading handler. Completes at once when the worker never started.
    awaitable<void> finished();
    // Sends any other command (tests: the worker must ignore unknown texts).
    void send(WorkerCommand command);

    bool hasChannel() const { return _channel != nullptr; }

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
