// The decoder worker: start-up handshake, block cutting, zero-copy hand-over, failures.
#include "server/decoder_worker.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/asio/detached.hpp>

#include "db/server_database.h"
#include "process.h"
#include "server/reading_handler.h"
#include "server/reading_store.h"
#include "synth.h"

namespace quillaby::server {
namespace {

using namespace std::chrono_literals;

// What a fake decoder saw, shared between the worker thread and the test.
struct Seen {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> blocks;
    std::vector<const std::uint8_t*> pointers;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return blocks.size();
    }
};

decoder::MeterMessage message(meter::Protocol protocol, std::int64_t ert) {
    return {protocol, ert, 7, ert * 10, util::now()};
}

// A decoder of 16,384-byte blocks that records each block and answers with `reply`.
DecoderFactory recordingDecoder(
    std::shared_ptr<Seen> seen,
    std::function<std::vector<decoder::MeterMessage>(std::span<const std::uint8_t>)> reply = {}) {
    return [seen, reply] {
        return BlockDecoder{16384, [seen, reply](std::span<const std::uint8_t> block) {
                                {
                                    std::lock_guard lock(seen->mutex);
                                    seen->blocks.emplace_back(block.begin(), block.end());
                                    seen->pointers.push_back(block.data());
                                }
                                return reply ? reply(block) : std::vector<decoder::MeterMessage>{};
                            }};
    };
}

class WorkerTest : public ::testing::Test {
  protected:
    void startWorker(DecoderFactory factory, std::chrono::milliseconds limit = 10s) {
        worker = std::make_unique<DecoderWorker>(
            io.get_executor(), [this](meter::Reading m) { readings.push_back(std::move(m)); },
            [this](const std::string& f) { failures.push_back(f); }, std::move(factory));
        bool done = false;
        asio::co_spawn(io, worker->start(limit), [&](std::exception_ptr e) {
            startError = e;
            done = true;
        });
        runUntil([&] { return done; });
    }

    // Runs the event loop until the condition holds (or five seconds pass).
    template <typename Cond>
    void runUntil(Cond cond) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!cond() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(5ms);
        }
    }

    // Waits until `done` holds (at most five seconds) and a moment more for anything still
    // in flight, then stops and tears down the worker.
    void finish(const std::function<bool()>& done = [] { return true; }) {
        runUntil(done);
        io.restart();
        io.run_for(20ms);
        worker->stop();
        worker.reset();  // joins; blocks still queued are dropped
        io.restart();
        io.poll();
    }

    // Stops the worker as a shutdown does and waits (at most five seconds) until it has
    // finished its stream; whether it did.
    bool stopAndWaitForTheEnd() {
        worker->stop();
        bool ended = false;
        asio::co_spawn(
            io, [&]() -> awaitable<void> { co_await worker->finished(); },
            [&](std::exception_ptr) { ended = true; });
        runUntil([&] { return ended; });
        return ended;
    }

    static radio::SampleBlockPtr bytes(std::size_t n, std::uint8_t first) {
        auto v = std::make_shared<radio::SampleBlock>(n);
        std::iota(v->begin(), v->end(), first);
        return v;
    }

    asio::io_context io;
    std::unique_ptr<DecoderWorker> worker;
    std::exception_ptr startError;
    std::vector<meter::Reading> readings;
    std::vector<std::string> failures;
};

TEST_F(WorkerTest, CutsTheStreamIntoWholeBlocksWithoutLosingOrRepeatingBytes) {
    struct Case {
        std::vector<std::size_t> sizes;
        std::size_t expectedBlocks;
    };
    const Case cases[] = {
        {{10000}, 0},
        {{10000, 6384}, 1},  // the block closes with the second piece, not before
        {{65536}, 4},
        {{65536, 65536, 1}, 8},
        {{81919, 16000, 3, 40000}, 8},
        {{1, 16383, 16384, 16385, 16383}, 4},
    };
    for (const auto& c : cases) {
        auto seen = std::make_shared<Seen>();
        startWorker(recordingDecoder(seen));
        ASSERT_FALSE(startError);
        std::vector<std::uint8_t> stream;
        std::uint8_t next = 0;
        for (std::size_t size : c.sizes) {
            auto block = bytes(size, next);
            next = static_cast<std::uint8_t>(next + size);
            stream.insert(stream.end(), block->begin(), block->end());
            worker->forward(block);
        }
        finish([&] { return seen->count() >= c.expectedBlocks; });
        ASSERT_EQ(seen->blocks.size(), c.expectedBlocks) << "first size " << c.sizes[0];
        for (std::size_t i = 0; i < seen->blocks.size(); ++i) {
            ASSERT_EQ(seen->blocks[i].size(), 16384u);
            EXPECT_TRUE(std::equal(seen->blocks[i].begin(), seen->blocks[i].end(),
                                   stream.begin() + static_cast<std::ptrdiff_t>(i * 16384)))
                << "block " << i;
        }
    }
}

TEST_F(WorkerTest, WholeBlocksAreDecodedInPlaceWithoutACopy) {
    auto seen = std::make_shared<Seen>();
    startWorker(recordingDecoder(seen));
    auto block = bytes(65536, 0);
    const std::uint8_t* data = block->data();
    worker->forward(std::move(block));
    finish([&] { return seen->count() >= 4; });
    ASSERT_EQ(seen->pointers.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(seen->pointers[i], data + i * 16384);
}

TEST_F(WorkerTest, ReadingsArriveInDecodingOrderAndUnknownCommandsAreIgnored) {
    auto seen = std::make_shared<Seen>();
    int calls = 0;
    startWorker(recordingDecoder(seen, [&calls](std::span<const std::uint8_t>) {
        ++calls;  // worker thread only
        return std::vector<decoder::MeterMessage>{message(meter::Protocol::r900, calls * 100 + 1),
                                                  message(meter::Protocol::scm, calls * 100 + 2)};
    }));
    worker->forward(bytes(16384, 0));
    worker->send(std::string("hello"));
    worker->send(radio::SampleBlockPtr{});
    worker->forward(bytes(16384, 0));
    runUntil([&] { return readings.size() == 4; });
    ASSERT_EQ(readings.size(), 4u);
    const std::int64_t expected[] = {101, 102, 201, 202};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(readings[i].ertId, expected[i]);
    EXPECT_EQ(meter::protocolName(readings[0].protocol), "R900");
    EXPECT_EQ(meter::protocolName(readings[1].protocol), "SCM");
    EXPECT_EQ(readings[1].consumption, 1020);
    finish();
}

TEST_F(WorkerTest, ADecoderFailureIsReportedOnceAndDecodingGoesOn) {
    auto seen = std::make_shared<Seen>();
    int calls = 0;
    startWorker(recordingDecoder(seen, [&calls](std::span<const std::uint8_t>) {
        if (++calls <= 3) throw std::runtime_error("bad block");
        return std::vector<decoder::MeterMessage>{message(meter::Protocol::scm, 42)};
    }));
    for (int i = 0; i < 4; ++i) worker->forward(bytes(16384, 0));
    runUntil([&] { return readings.size() == 1; });
    EXPECT_EQ(failures, std::vector<std::string>{"bad block"});
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].ertId, 42);
    finish();
}

TEST_F(WorkerTest, TeardownDropsTheBacklogInsteadOfDecodingIt) {
    auto seen = std::make_shared<Seen>();
    startWorker(recordingDecoder(seen, [](std::span<const std::uint8_t>) {
        std::this_thread::sleep_for(20ms);  // a decoder that has fallen behind
        return std::vector<decoder::MeterMessage>{};
    }));
    for (int i = 0; i < 100; ++i) worker->forward(bytes(16384, 0));
    worker.reset();
    EXPECT_LT(seen->count(), 100u);
}

// A decoder that falls behind holds at most about eight seconds of samples: the oldest whole
// blocks go, are counted, and one line tells how much signal was lost once it has caught up.
TEST_F(WorkerTest, ABacklogBeyondEightSecondsDropsTheOldestBlocksAndSaysSo) {
    auto seen = std::make_shared<Seen>();
    auto release = std::make_shared<std::atomic<bool>>(false);
    startWorker([release] {
        return BlockDecoder{16384, [release](std::span<const std::uint8_t> block) {
                                while (!*release) std::this_thread::sleep_for(1ms);
                                // The first byte of each sample block numbers it.
                                std::vector<decoder::MeterMessage> found;
                                if (block[1] == 0xAB)
                                    found.push_back(message(meter::Protocol::scm, block[0]));
                                return found;
                            }};
    });
    std::vector<std::string> dropLines;
    worker->onDrops([&](const std::string& line) { dropLines.push_back(line); });

    // 1,000 blocks of 65,536 bytes are 13.9 s of signal; 576 of them fit in the bound.
    for (int i = 0; i < 1000; ++i) {
        auto block = std::make_shared<radio::SampleBlock>(65536, 0);
        (*block)[0] = static_cast<std::uint8_t>(i % 256);
        (*block)[1] = 0xAB;
        worker->forward(std::move(block));
    }
    // The block the worker holds while it waits is out of the queue already.
    const std::uint64_t dropped = worker->droppedBlocks();
    EXPECT_GE(dropped, 1000u - 577u);
    EXPECT_LE(dropped, 1000u - 576u);
    EXPECT_EQ(worker->lostSignalMs(),
              static_cast<std::uint64_t>(dropped * 65536 / kSampleBytesPerMs));
    EXPECT_TRUE(dropLines.empty());

    *release = true;
    runUntil([&] { return !dropLines.empty(); });
    ASSERT_EQ(dropLines.size(), 1u);
    EXPECT_EQ(dropLines[0], "Decoder fell behind: dropped " + std::to_string(dropped) +
                                " sample blocks, " + std::to_string(worker->lostSignalMs()) +
                                " ms of signal lost");
    // The newest blocks survived and were decoded, in order.
    ASSERT_FALSE(readings.empty());
    EXPECT_EQ(readings.back().ertId, 999 % 256);

    // After the episode a new block is decoded at once and nothing more is dropped.
    auto late = std::make_shared<radio::SampleBlock>(16384, 0);
    (*late)[0] = 77;
    (*late)[1] = 0xAB;
    worker->forward(late);
    runUntil([&] { return readings.back().ertId == 77; });
    EXPECT_EQ(readings.back().ertId, 77);
    EXPECT_EQ(worker->droppedBlocks(), dropped);
    EXPECT_EQ(dropLines.size(), 1u);
    finish();
}

TEST_F(WorkerTest, AWorkerThatIsNotReadyInTimeFailsTheStart) {
    auto seen = std::make_shared<Seen>();
    auto slow = [seen] {
        std::this_thread::sleep_for(300ms);
        return recordingDecoder(seen)();
    };
    startWorker(slow, 50ms);
    ASSERT_TRUE(startError);
    try {
        std::rethrow_exception(startError);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Decoder worker did not report ready within 50 ms");
    }
    // The late worker gets no samples: there is no channel to send them on.
    io.restart();
    io.run_for(500ms);
    EXPECT_FALSE(worker->hasChannel());
    worker->forward(bytes(16384, 0));
    worker.reset();
    EXPECT_TRUE(seen->blocks.empty());
}

TEST_F(WorkerTest, TheRealDecoderStarts) {
    auto decoded = std::make_shared<std::atomic<int>>(0);
    startWorker([decoded] {
        BlockDecoder real = makeMeterDecoder();
        return BlockDecoder{real.blockBytes, [decoded, real](std::span<const std::uint8_t> b) {
                                auto messages = real.decode(b);
                                ++*decoded;
                                return messages;
                            }};
    });
    ASSERT_FALSE(startError);
    EXPECT_TRUE(worker->hasChannel());
    // Silence decodes to nothing.
    auto silence = std::make_shared<radio::SampleBlock>(65536);
    for (std::size_t i = 0; i < silence->size(); ++i) (*silence)[i] = i % 2 ? 128 : 127;
    worker->forward(silence);
    finish([&] { return *decoded == 4; });
    EXPECT_EQ(*decoded, 4);
    EXPECT_TRUE(readings.empty());
    EXPECT_TRUE(failures.empty());
}

// The stream stops right behind a packet, inside a decoder block: "stop" makes the worker
// read the bytes short of a block and everything its decoder holds before it ends, so the
// packet's reading arrives before finished() completes. Without that the packet would wait
// for samples that never come.
TEST_F(WorkerTest, APacketRightBeforeStopIsRead) {
    using iqgen::Protocol;
    const std::vector<iqgen::Packet> packets = {{Protocol::Scm, 4004, 7, 800},
                                                {Protocol::R900, 5005, 12, 900}};
    iqgen::SynthOptions options;
    options.snrDb = 25;
    options.seed = 4;
    options.leadSamples = 1000;
    options.tailSamples = 10;
    options.wholeBlockSamples = 0;
    const auto signal = iqgen::synthesise(packets, options);
    ASSERT_NE(signal.samples.size() % 16384, 0u);

    startWorker(meterDecoderFactory({}));
    ASSERT_FALSE(startError);
    worker->forward(std::make_shared<radio::SampleBlock>(signal.samples));
    ASSERT_TRUE(stopAndWaitForTheEnd());
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (const meter::Reading& r : readings) got.emplace_back(r.ertId, r.consumption);
    EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{{4004, 800}, {5005, 900}}));
    EXPECT_TRUE(failures.empty());
}

// The owner lists a meter as a net meter while the stream runs: its frames are read in the
// NetIDM layout from the next block on, without a restart, and the stream's end still finds
// the last packet.
TEST_F(WorkerTest, ANetIdmListChangedWhileRunningAppliesFromTheNextBlock) {
    using iqgen::Protocol;
    const iqgen::Packet packet{.protocol = Protocol::NetIdm,
                               .ertId = 7007,
                               .ertType = 8,
                               .consumption = 123456,
                               .generation = 4321};
    iqgen::SynthOptions options;
    options.snrDb = 25;
    options.seed = 5;
    const auto signal = iqgen::synthesise({packet}, options);

    auto list = std::make_shared<LiveMeterList>();
    startWorker(liveMeterDecoderFactory(list));
    ASSERT_FALSE(startError);
    worker->forward(std::make_shared<radio::SampleBlock>(signal.samples));
    runUntil([&] { return readings.size() == 1; });
    list->set({7007});
    worker->forward(std::make_shared<radio::SampleBlock>(signal.samples));
    stopAndWaitForTheEnd();
    ASSERT_EQ(readings.size(), 2u);
    EXPECT_EQ(readings[0].protocol, meter::Protocol::idm);
    EXPECT_EQ(readings[0].generation, std::nullopt);
    EXPECT_EQ(readings[1].protocol, meter::Protocol::netIdm);
    EXPECT_EQ(readings[1].ertId, 7007);
    EXPECT_EQ(readings[1].consumption, 123456);
    EXPECT_EQ(readings[1].generation, 4321);
    EXPECT_TRUE(failures.empty());
}

// Meters of both protocols, cut into sample blocks of uneven sizes, come out of the real
// decoder and the reading handler in the order they were sent: in the database, the recent
// list and on the console.
TEST_F(WorkerTest, SynthesisedMetersReachDatabaseRecentListAndConsoleInOrder) {
    using iqgen::Protocol;
    const std::vector<iqgen::Packet> packets = {
        {Protocol::R900, 1001, 12, 5000}, {Protocol::Scm, 2002, 7, 600},
        {Protocol::Scm, 3003, 2, 70},     {Protocol::R900, 1001, 12, 5001},
        {Protocol::Scm, 2002, 7, 601},
    };
    iqgen::SynthOptions options;
    options.snrDb = 25;
    options.seed = 3;
    const auto signal = iqgen::synthesise(packets, options);

    quillaby::testing::TempDir dir;
    db::AsyncDatabase async(dir.file("worker.db"));
    meter::RecentList recent;
    std::ostringstream out, err;
    ReadingStore store(io.get_executor(), async, err);
    worker = std::make_unique<DecoderWorker>(
        io.get_executor(), [&](meter::Reading m) { handleReading(store, recent, m, out); },
        [this](const std::string& f) { failures.push_back(f); });
    bool started = false;
    asio::co_spawn(io, worker->start(), [&](std::exception_ptr e) {
        startError = e;
        started = true;
    });
    runUntil([&] { return started; });
    ASSERT_FALSE(startError);

    std::size_t offset = 0;
    const std::size_t sizes[] = {65536, 1000, 30000, 81919, 7};
    for (std::size_t i = 0; offset < signal.samples.size(); ++i) {
        const std::size_t n = std::min(sizes[i % 5], signal.samples.size() - offset);
        worker->forward(std::make_shared<radio::SampleBlock>(signal.samples.begin() + offset,
                                                             signal.samples.begin() + offset + n));
        offset += n;
    }
    // Wait until the last reading was printed, then store what is queued as shutdown does.
    runUntil([&] { return out.str().find("ERT=2002 consumption=601\n") != std::string::npos; });
    std::optional<std::size_t> left;
    asio::co_spawn(
        io, [&]() -> awaitable<void> { left = co_await store.flush(std::chrono::seconds(10)); },
        asio::detached);
    runUntil([&] { return left.has_value(); });
    EXPECT_EQ(*left, 0u);
    finish();
    db::ServerDatabase database(dir.file("worker.db"));
    database.open();

    std::vector<std::string> lines;
    std::istringstream printed(out.str());
    for (std::string line; std::getline(printed, line);) {
        lines.push_back(line.substr(line.find("] ") + 2));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "R900 ERT=1001 consumption=5000", "SCM ERT=2002 consumption=600",
                         "SCM ERT=3003 consumption=70", "R900 ERT=1001 consumption=5001",
                         "SCM ERT=2002 consumption=601"}));
    EXPECT_EQ(err.str(), "");
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.front().ertId, 2002);
    EXPECT_EQ(recent.front().consumption, 601);
    EXPECT_EQ(recent.back().ertId, 1001);
    EXPECT_EQ(recent.back().consumption, 5000);

    const auto meters = database.allMeters();
    ASSERT_EQ(meters.size(), 3u);
    EXPECT_EQ(meters[0].ertId, 1001);
    EXPECT_EQ(meters[0].protocol, "R900");
    EXPECT_EQ(meters[2].kind, "gas");
    const auto rows = database.recentReadings(*database.getMeterIdByErtId(2002), -1);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows.back().consumption, 600);
    EXPECT_EQ(rows.front().consumption, 601);
}

}  // namespace
}  // namespace quillaby::server
