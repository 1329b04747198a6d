/*
 * Builds the production meter decoder and runs it on its own thread. The main thread pushes sample
 * blocks and texts into a dropping queue; the worker pops them, cuts the bytes into decoder
 * blocks, decodes them and posts each reading, failure text and drop report to the main executor
 * through the shared Inbox, whose closed flag silences everything once the worker object is gone.
 * start() must complete before forward(), stop() or send() do anything: it makes the queue and the
 * thread, then waits for "ready" under a deadline and for the handshake that hands the queue over.
 * "stop" makes the worker flush its decoder, close the queue and post "finished" last.
 */
#include "server/decoder_worker.h"

#include <pthread.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "decoder/parsers/idm.h"
#include "decoder/parsers/r900.h"
#include "decoder/parsers/scm.h"
#include "decoder/parsers/scm_plus.h"
#include "util/event.h"

namespace quillaby::server {

// The same decoder with no meter read in the NetIDM layout.
BlockDecoder makeMeterDecoder() {
    return makeMeterDecoder({});
}

namespace {
// Keeps a pointer to the IDM parser after the decoder has taken ownership of it, so its NetIDM
// list can still be changed.
struct MeterDecoder {
    std::shared_ptr<decoder::RtlDecoder> decoder;
    decoder::IdmParser* idm;  // owned by `decoder`
};

MeterDecoder buildMeterDecoder(std::set<std::int64_t> netIdmMeters) {
    auto decoder = std::make_shared<decoder::RtlDecoder>();
    decoder->registerParser(std::make_unique<decoder::R900Parser>());
    decoder->registerParser(std::make_unique<decoder::ScmParser>());
    decoder->registerParser(std::make_unique<decoder::ScmPlusParser>());
    auto idm = std::make_unique<decoder::IdmParser>(std::move(netIdmMeters));
    // Taken before the move, after which idm is empty.
    decoder::IdmParser* idmParser = idm.get();
    decoder->registerParser(std::move(idm));
    decoder->allocate();
    return {std::move(decoder), idmParser};
}
}  // namespace

// Both functions hold the decoder by shared pointer, so it lives as long as either copy; the IDM
// pointer is not kept, as this list never changes.
BlockDecoder makeMeterDecoder(std::set<std::int64_t> netIdmMeters) {
    auto decoder = buildMeterDecoder(std::move(netIdmMeters)).decoder;
    return {static_cast<std::size_t>(decoder->blockBytes()),
            [decoder](std::span<const std::uint8_t> block) { return decoder->decode(block); },
            [decoder](std::span<const std::uint8_t> tail) { return decoder->finish(tail); }};
}

// Each call builds a fresh decoder from its own copy of the set held by the factory.
DecoderFactory meterDecoderFactory(std::set<std::int64_t> netIdmMeters) {
    return [netIdmMeters = std::move(netIdmMeters)] { return makeMeterDecoder(netIdmMeters); };
}

void LiveMeterList::set(std::set<std::int64_t> ids) {
    std::lock_guard lock(_mutex);
    _ids = std::move(ids);
    // Bumped inside the lock after the set is replaced, so a reader that sees the new version and
    // then calls get() receives that set or a newer one.
    _version.fetch_add(1, std::memory_order_acq_rel);
}

std::set<std::int64_t> LiveMeterList::get() const {
    std::lock_guard lock(_mutex);
    return _ids;
}

DecoderFactory liveMeterDecoderFactory(std::shared_ptr<const LiveMeterList> netIdm) {
    return [netIdm] {
        MeterDecoder built = buildMeterDecoder(netIdm->get());
        auto decoder = std::move(built.decoder);
        decoder::IdmParser* idmParser = built.idm;
        // The version the decoder was built at; shared by pointer so every copy of the decode
        // function compares against, and updates, the same value.
        auto seen = std::make_shared<std::uint64_t>(netIdm->version());
        return BlockDecoder{
            static_cast<std::size_t>(decoder->blockBytes()),
            [decoder, netIdm, idmParser, seen](std::span<const std::uint8_t> block) {
                // Only an atomic load per block; the mutex is taken only when set() ran since the
                // last check. Two set() calls between blocks (version 3 to 5) give one update with
                // the second set, and seen becomes 5.
                if (const auto now = netIdm->version(); now != *seen) {
                    *seen = now;
                    idmParser->setNetIdmMeters(netIdm->get());
                }
                return decoder->decode(block);
            },
            [decoder](std::span<const std::uint8_t> tail) { return decoder->finish(tail); }};
    };
}

// The main-thread end of the worker's two outgoing channels. Posted handlers hold it by
// shared pointer, so one that runs after the worker object is gone finds `closed` set.
struct DecoderWorker::Inbox {
    Inbox(asio::any_io_executor executor, ReadingHandler reading, FailureHandler failure)
        : ready(executor),
          handshake(executor),
          finished(executor),
          onReading(std::move(reading)),
          onFailure(std::move(failure)) {}

    util::Event ready;
    util::Event handshake;
    util::Event finished;  // the worker has ended and everything it sent was delivered
    std::shared_ptr<CommandChannel> channel;
    ReadingHandler onReading;
    FailureHandler onFailure;
    std::function<void(const std::string&)> onDrops = [](const std::string& line) {
        std::cerr << line << '\n' << std::flush;
    };
    // Set by the destructor; handlers already queued on the executor then deliver nothing.
    bool closed = false;
};

namespace {

// Copied into the thread; its shared pointers keep the inbox and queue alive for as long as the
// worker runs.
struct WorkerCfg {
    asio::any_io_executor executor;
    std::shared_ptr<DecoderWorker::Inbox> inbox;
    std::shared_ptr<CommandChannel> channel;
    DecoderFactory factory;
};

// Cuts the byte stream into decoder blocks without losing or repeating a byte: bytes that
// do not fill a block wait in `pending`; whole blocks inside a sample block are decoded in
// place, without copying them.
class BlockCutter {
  public:
    // Reserved once, so filling the pending bytes never reallocates.
    explicit BlockCutter(std::size_t blockBytes) : _blockBytes(blockBytes) {
        _pending.reserve(blockBytes);
    }

    // With 1000-byte blocks, 300 pending and 2500 arriving: 700 complete and decode the pending
    // block, one block of 1000 is decoded in place, and the last 800 become pending. Data that
    // does not complete a pending block returns early, with all of it kept.
    template <typename Decode>
    void feed(std::span<const std::uint8_t> data, Decode&& decode) {
        if (!_pending.empty()) {
            const std::size_t take = std::min(_blockBytes - _pending.size(), data.size());
            _pending.insert(_pending.end(), data.begin(), data.begin() + take);
            data = data.subspan(take);
            if (_pending.size() < _blockBytes) return;
            decode(std::span<const std::uint8_t>(_pending));
            _pending.clear();
        }
        while (data.size() >= _blockBytes) {
            decode(data.first(_blockBytes));
            data = data.subspan(_blockBytes);
        }
        _pending.assign(data.begin(), data.end());
    }

    // The bytes short of a block, handed out once at the end of the stream.
    std::vector<std::uint8_t> takeRest() { return std::exchange(_pending, {}); }

  private:
    std::size_t _blockBytes;
    std::vector<std::uint8_t> _pending;
};

// The closed check runs on the main thread when the handler executes, not when it is posted.
void post(const WorkerCfg& cfg, std::function<void(DecoderWorker::Inbox&)> deliver) {
    asio::post(cfg.executor, [inbox = cfg.inbox, deliver = std::move(deliver)] {
        if (!inbox->closed) deliver(*inbox);
    });
}

std::string dropLine(const CommandChannel::DropReport& report) {
    // weight is the dropped bytes: ten 65536-byte blocks are 655360 bytes, 655360 / 4718.592 =
    // 138.9, cut to 138 ms.
    const auto ms =
        static_cast<std::uint64_t>(static_cast<double>(report.weight) / kSampleBytesPerMs);
    return "Decoder fell behind: dropped " + std::to_string(report.items) + " sample blocks, " +
           std::to_string(ms) + " ms of signal lost" + (report.ongoing ? " so far" : "");
}

void decoderWorker(WorkerCfg cfg) {
    // Linux keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(), "quillaby.decode");
    // Called on the worker thread, so the decoder is built on the thread that uses it.
    BlockDecoder decoder = cfg.factory();
    post(cfg, [](DecoderWorker::Inbox& inbox) { inbox.ready.set(); });
    // Posted after ready on the same executor, so start() sees ready first; only the first
    // handshake sets the channel.
    post(cfg, [channel = cfg.channel](DecoderWorker::Inbox& inbox) {
        if (inbox.channel) return;
        inbox.channel = channel;
        inbox.handshake.set();
    });

    BlockCutter cutter(decoder.blockBytes);
    std::string lastFailure;
    // Readings are posted one handler each, in decoding order; a decoder exception only skips that
    // block. A failure text that differs from the last one is reported again, so alternating
    // faults are each reported.
    auto run = [&](const BlockDecoder::Decode& decode, std::span<const std::uint8_t> block) {
        std::vector<decoder::MeterMessage> messages;
        try {
            messages = decode(block);
        } catch (const std::exception& e) {
            // One report per distinct failure: a fault that hits every block must not
            // flood the console 288 times a second.
            if (lastFailure != e.what()) {
                lastFailure = e.what();
                post(cfg,
                     [text = lastFailure](DecoderWorker::Inbox& inbox) { inbox.onFailure(text); });
            }
            return;
        }
        for (auto& m : messages) {
            post(cfg,
                 [msg = meter::Reading{m.protocol, m.ertId, m.ertType, m.consumption, m.timestamp,
                                       m.generation, m.signalDb}](
                     DecoderWorker::Inbox& inbox) mutable { inbox.onReading(std::move(msg)); });
        }
    };

    auto decodeBlock = [&](std::span<const std::uint8_t> block) { run(decoder.decode, block); };

    while (auto command = cfg.channel->pop()) {
        if (auto* block = std::get_if<radio::SampleBlockPtr>(&*command)) {
            // A null block is skipped; texts other than "stop" fall through to the drop check.
            if (*block) cutter.feed(**block, decodeBlock);
        } else if (std::get<std::string>(*command) == "stop") {
            // A packet that ended just before the stream did is still in the decoder's
            // history, waiting for samples that will not come.
            if (decoder.finish) run(decoder.finish, cutter.takeRest());
            break;
        }
        // The queue decides when a report is due, at most once per kDropReportEvery while drops go
        // on.
        if (auto report = cfg.channel->takeDropReport()) {
            post(cfg,
                 [line = dropLine(*report)](DecoderWorker::Inbox& inbox) { inbox.onDrops(line); });
        }
    }
    cfg.channel->close();
    // Posted after every reading of the worker, so it is delivered after them.
    post(cfg, [](DecoderWorker::Inbox& inbox) { inbox.finished.set(); });
}

}  // namespace

DecoderWorker::DecoderWorker(asio::any_io_executor executor, ReadingHandler onReading,
                             FailureHandler onFailure, DecoderFactory factory)
    : _executor(executor),
      _inbox(std::make_shared<Inbox>(executor, std::move(onReading), std::move(onFailure))),
      _factory(std::move(factory)) {}

// closed is set first, so readings already posted reach no handler of an owner being torn down;
// the jthread member, declared last, joins before the other members go.
DecoderWorker::~DecoderWorker() {
    _inbox->closed = true;
    // Blocks still queued are dropped: the process is ending and nobody would see their
    // readings. The jthread then joins after the block in hand.
    if (_owned) _owned->close(true);
}

awaitable<void> DecoderWorker::start(std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    // A second start() would replace the queue and thread of a running worker.
    if (_thread.joinable()) throw std::logic_error("decoder worker already started");
    _owned = std::make_shared<CommandChannel>(
        kMaxQueuedBytes,
        [](const WorkerCommand& command) -> std::size_t {
            // Only a block's byte size counts toward kMaxQueuedBytes; texts and null blocks weigh
            // 0.
            const auto* block = std::get_if<radio::SampleBlockPtr>(&command);
            return block && *block ? (*block)->size() : 0;
        },
        kDropReportEvery);
    _thread = std::jthread(decoderWorker, WorkerCfg{_executor, _inbox, _owned, _factory});

    asio::steady_timer deadline(_executor, limit);
    const auto outcome = co_await (_inbox->ready.wait() || deadline.async_wait(use_tuple));
    // Index 1 is the timer firing first. A 10 s limit reads "10 s"; 1500 ms reads "1500 ms".
    if (outcome.index() == 1) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        throw std::runtime_error(
            "Decoder worker did not report ready within " +
            (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
    }
    // No deadline here: the handshake was posted right after ready. _channel is set only now, so
    // send() before this point drops its command.
    co_await _inbox->handshake.wait();
    _channel = _inbox->channel;
}

void DecoderWorker::forward(radio::SampleBlockPtr block) {
    send(std::move(block));
}

std::uint64_t DecoderWorker::droppedBlocks() const {
    // Zero before start(), when there is no queue yet.
    return _owned ? _owned->droppedItems() : 0;
}

std::uint64_t DecoderWorker::backlog() const {
    return _owned ? _owned->size() : 0;
}

std::uint64_t DecoderWorker::lostSignalMs() const {
    // Dropped bytes turned into milliseconds at the dongle's byte rate, rounded down.
    return _owned ? static_cast<std::uint64_t>(static_cast<double>(_owned->droppedWeight()) /
                                               kSampleBytesPerMs)
                  : 0;
}

void DecoderWorker::onDrops(std::function<void(const std::string&)> report) {
    _inbox->onDrops = std::move(report);
}

void DecoderWorker::stop() {
    // Goes through the same queue, so it comes after every block already forwarded.
    send(std::string("stop"));
}

awaitable<void> DecoderWorker::finished() {
    // A worker that never started has nothing to wait for.
    if (_thread.joinable()) co_await _inbox->finished.wait();
}

void DecoderWorker::send(WorkerCommand command) {
    if (_channel) _channel->push(std::move(command));
}

}  // namespace quillaby::server
