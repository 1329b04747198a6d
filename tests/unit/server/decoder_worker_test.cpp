// The decoder worker: start-up handshake, block cutting, zero-copy hand-over, failures.
#include "bin/decoder_worker.h"

#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quillaby::server {
namespace {

using namespace std::chrono_literals;

// What a fake decoder saw, shared between the worker thread and the test.
struct Seen {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> blocks;
    std::vector<const std::uint8_t*> pointers;
};

rtl::MeterMessage message(std::string type, std::int64_t ert) {
    return {std::move(type), ert, 7, ert * 10, util::now()};
}

// A decoder of 16,384-byte blocks that records each block and answers with `reply`.
DecoderFactory recordingDecoder(std::shared_ptr<Seen> seen,
                                std::function<std::vector<rtl::MeterMessage>(std::span<const std::uint8_t>)>
                                    reply = {}) {
    return [seen, reply] {
        return BlockDecoder{16384, [seen, reply](std::span<const std::uint8_t> block) {
                                {
                                    std::lock_guard lock(seen->mutex);
                                    seen->blocks.emplace_back(block.begin(), block.end());
                                    seen->pointers.push_back(block.data());
                                }
                                return reply ? reply(block) : std::vector<rtl::MeterMessage>{};
                            }};
    };
}

class WorkerTest : public ::testing::Test {
protected:
    void startWorker(DecoderFactory factory, std::chrono::milliseconds limit = 10s) {
        worker = std::make_unique<DecoderWorker>(
            io.get_executor(), [this](DecodedMsg m) { readings.push_back(std::move(m)); },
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

    // Lets the worker finish what it was sent: "stop" ends it after the queued blocks.
    void finish() {
        worker->stop();
        worker.reset();  // joins
        io.restart();
        io.poll();
    }

    static rtl::SampleBlockPtr bytes(std::size_t n, std::uint8_t first) {
        auto v = std::make_shared<rtl::SampleBlock>(n);
        std::iota(v->begin(), v->end(), first);
        return v;
    }

    asio::io_context io;
    std::unique_ptr<DecoderWorker> worker;
    std::exception_ptr startError;
    std::vector<DecodedMsg> readings;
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
        finish();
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
    finish();
    ASSERT_EQ(seen->pointers.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(seen->pointers[i], data + i * 16384);
}

TEST_F(WorkerTest, ReadingsArriveInDecodingOrderAndUnknownCommandsAreIgnored) {
    auto seen = std::make_shared<Seen>();
    int calls = 0;
    startWorker(recordingDecoder(seen, [&calls](std::span<const std::uint8_t>) {
        ++calls;  // worker thread only
        return std::vector<rtl::MeterMessage>{message("R900", calls * 100 + 1),
                                              message("SCM", calls * 100 + 2)};
    }));
    worker->forward(bytes(16384, 0));
    worker->send(std::string("hello"));
    worker->send(rtl::SampleBlockPtr{});
    worker->forward(bytes(16384, 0));
    runUntil([&] { return readings.size() == 4; });
    ASSERT_EQ(readings.size(), 4u);
    const std::int64_t expected[] = {101, 102, 201, 202};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(readings[i].ertId, expected[i]);
    EXPECT_EQ(readings[0].msgType, "R900");
    EXPECT_EQ(readings[1].msgType, "SCM");
    EXPECT_EQ(readings[1].consumption, 1020);
    finish();
}

TEST_F(WorkerTest, ADecoderFailureIsReportedOnceAndDecodingGoesOn) {
    auto seen = std::make_shared<Seen>();
    int calls = 0;
    startWorker(recordingDecoder(seen, [&calls](std::span<const std::uint8_t>) {
        if (++calls <= 3) throw std::runtime_error("bad block");
        return std::vector<rtl::MeterMessage>{message("SCM", 42)};
    }));
    for (int i = 0; i < 4; ++i) worker->forward(bytes(16384, 0));
    runUntil([&] { return readings.size() == 1; });
    EXPECT_EQ(failures, std::vector<std::string>{"bad block"});
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].ertId, 42);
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
    startWorker(makeMeterDecoder);
    ASSERT_FALSE(startError);
    EXPECT_TRUE(worker->hasChannel());
    // Silence decodes to nothing.
    auto silence = std::make_shared<rtl::SampleBlock>(65536);
    for (std::size_t i = 0; i < silence->size(); ++i) (*silence)[i] = i % 2 ? 128 : 127;
    worker->forward(silence);
    finish();
    EXPECT_TRUE(readings.empty());
    EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace quillaby::server
