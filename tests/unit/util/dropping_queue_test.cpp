// The bounded queue in front of a slow worker: what is dropped, what is kept, and the reports.
#include "util/dropping_queue.h"

#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

namespace quillaby::util {
namespace {

using namespace std::chrono_literals;
// A block of n bytes, or a command that must never be dropped.
using Item = std::variant<std::size_t, std::string>;
using Queue = DroppingQueue<Item>;

Queue makeQueue(std::size_t maxWeight) {
    return Queue(
        maxWeight,
        [](const Item& item) {
            return std::holds_alternative<std::size_t>(item) ? std::get<std::size_t>(item) : 0;
        },
        10s);
}

TEST(DroppingQueueTest, OldestBlocksGoCommandsStayAndTheEpisodeIsReportedWhenDrained) {
    Queue q = makeQueue(100);
    const Queue::Clock::time_point t0{};
    q.push(std::size_t{40}, t0);
    q.push(std::string("stop?"), t0);
    q.push(std::size_t{41}, t0);
    EXPECT_FALSE(q.takeDropReport(t0).has_value());
    q.push(std::size_t{42}, t0);  // 123 > 100: the 40 goes
    q.push(std::size_t{43}, t0);  // 126 > 100: the 41 goes
    EXPECT_EQ(q.droppedItems(), 2u);
    EXPECT_EQ(q.droppedWeight(), 81u);

    // The command stays in its place among the survivors.
    EXPECT_EQ(std::get<std::string>(*q.pop()), "stop?");
    EXPECT_EQ(std::get<std::size_t>(*q.pop()), 42u);
    EXPECT_FALSE(q.takeDropReport(t0 + 1s).has_value());  // still behind, not for long
    EXPECT_EQ(std::get<std::size_t>(*q.pop()), 43u);
    const auto report = q.takeDropReport(t0 + 1s);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->items, 2u);
    EXPECT_EQ(report->weight, 81u);
    EXPECT_FALSE(report->ongoing);
    EXPECT_FALSE(q.takeDropReport(t0 + 1s).has_value());  // once per episode

    // A new episode counts from zero; the totals go on.
    q.push(std::size_t{90}, t0 + 2s);
    q.push(std::size_t{90}, t0 + 2s);
    q.pop();
    EXPECT_EQ(q.takeDropReport(t0 + 2s)->items, 1u);
    EXPECT_EQ(q.droppedItems(), 3u);
}

TEST(DroppingQueueTest, AConsumerThatNeverCatchesUpIsReportedEveryPeriod) {
    Queue q = makeQueue(10);
    const Queue::Clock::time_point t0{};
    for (int i = 0; i < 5; ++i) q.push(std::size_t{6}, t0);
    EXPECT_FALSE(q.takeDropReport(t0 + 9s).has_value());
    const auto first = q.takeDropReport(t0 + 10s);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->ongoing);
    EXPECT_EQ(first->items, 4u);
    for (int i = 0; i < 3; ++i) q.push(std::size_t{6}, t0 + 11s);
    EXPECT_FALSE(q.takeDropReport(t0 + 19s).has_value());
    EXPECT_EQ(q.takeDropReport(t0 + 20s)->items, 3u);
}

TEST(DroppingQueueTest, CloseEndsAWaitingConsumerAndCanDiscard) {
    Queue q = makeQueue(100);
    std::thread consumer([&] { EXPECT_FALSE(q.pop().has_value()); });
    std::this_thread::sleep_for(20ms);
    q.close();
    consumer.join();
    EXPECT_FALSE(q.push(std::size_t{1}));

    Queue r = makeQueue(100);
    r.push(std::size_t{1});
    r.close(true);
    EXPECT_FALSE(r.pop().has_value());
}

}  // namespace
}  // namespace quillaby::util
