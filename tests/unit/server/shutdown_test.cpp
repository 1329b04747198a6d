// The ways out of the server: named steps in order, failures reported without stopping the
// sequence, a deadline that holds even when the event loop is blocked, and the decoder
// worker's last readings delivered before its end is reported.
#include "server/shutdown.h"

#include <atomic>
#include <future>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/decoder_worker.h"

namespace quillaby::server {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownSequence, RunsEveryStepInOrderAndReportsOnlyLoudFailures) {
    asio::io_context io;
    std::vector<std::string> ran;
    auto step = [&ran](std::string name, bool fail, bool quiet = false) {
        return ShutdownStep{name,
                            [&ran, name, fail]() -> awaitable<void> {
                                ran.push_back(name);
                                if (fail) throw std::runtime_error(name + " broke");
                                co_return;
                            },
                            quiet};
    };
    ShutdownSequence sequence({step("stop worker", false), step("close dongle", true, true),
                               step("stop API", true), step("close database", false)});
    EXPECT_EQ(sequence.unfinished(), "stop worker, close dongle, stop API, close database");

    std::ostringstream err;
    bool done = false;
    asio::co_spawn(io, sequence.run(err), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        done = true;
    });
    io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(ran, (std::vector<std::string>{"stop worker", "close dongle", "stop API",
                                             "close database"}));
    EXPECT_EQ(err.str(), "Shutdown: stop API failed: stop API broke\n");
    EXPECT_EQ(sequence.unfinished(), "");
}

// The step blocks the thread that runs the event loop, as a join on a wedged USB reader
// does; only a deadline outside the loop can still end the process.
TEST(ShutdownSequence, TheDeadlineFiresWhileAStepBlocksTheEventLoop) {
    asio::io_context io;
    std::promise<std::string> overrun;
    std::shared_future<std::string> seen = overrun.get_future().share();
    ShutdownSequence* sequencePtr = nullptr;
    ShutdownSequence sequence({{"stop worker", []() -> awaitable<void> { co_return; }},
                               {"close dongle",
                                [seen]() -> awaitable<void> {
                                    seen.wait();  // blocks the loop until the deadline has fired
                                    co_return;
                                }},
                               {"close database", []() -> awaitable<void> { co_return; }}});
    sequencePtr = &sequence;
    Deadline deadline(50ms, [&] { overrun.set_value(sequencePtr->unfinished()); });
    std::ostringstream err;
    asio::co_spawn(io, sequence.run(err), [](std::exception_ptr) {});
    io.run();
    EXPECT_EQ(seen.get(), "close dongle, close database");
    EXPECT_EQ(overrunLine(10s, seen.get()),
              "Shutdown did not finish within 10 s; exiting without: close dongle, close database");
}

TEST(Deadline, ADisarmedDeadlineNeverFires) {
    std::atomic<bool> fired = false;
    {
        Deadline deadline(30ms, [&] { fired = true; });
        deadline.disarm();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(fired);
    // Destroyed before its time: disarmed and joined, no call after the object is gone.
    {
        Deadline deadline(1h, [&] { fired = true; });
    }
    EXPECT_FALSE(fired);
}

// Readings the worker decoded before "stop" are delivered before finished() completes, so
// a shutdown that waits for it closes the database only after they are stored.
TEST(DecoderWorkerEnd, FinishedCompletesAfterTheLastReadingWasDelivered) {
    asio::io_context io;
    std::vector<std::int64_t> delivered;
    auto factory = [] {
        auto count = std::make_shared<std::int64_t>(0);
        return BlockDecoder{16384, [count](std::span<const std::uint8_t>) {
                                std::this_thread::sleep_for(2ms);  // a worker with a backlog
                                ++*count;
                                return std::vector<decoder::MeterMessage>{
                                    {meter::Protocol::scm, *count, 7, *count, util::now()}};
                            }};
    };
    DecoderWorker worker(
        io.get_executor(), [&](meter::Reading m) { delivered.push_back(m.ertId); },
        [](const std::string&) {}, factory);

    std::vector<std::int64_t> atFinish;
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            co_await worker.finished();  // never started: nothing to wait for
            co_await worker.start();
            for (int i = 0; i < 20; ++i)
                worker.forward(std::make_shared<radio::SampleBlock>(16384));
            worker.stop();
            co_await worker.finished();
            atFinish = delivered;
            finished = true;
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run_for(10s);
    ASSERT_TRUE(finished);
    ASSERT_EQ(atFinish.size(), 20u);
    EXPECT_EQ(atFinish.back(), 20);
}

}  // namespace
}  // namespace quillaby::server
