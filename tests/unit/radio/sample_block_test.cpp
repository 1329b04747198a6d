// The pool of sample blocks: buffers go round instead of being made again, never more than
// the bound exist, and a block outlives the pool it came from.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "radio/sample_block.h"

namespace quillaby::radio {
namespace {

using namespace std::chrono_literals;

TEST(SampleBlockPool, ABlockComesBackEmptyInTheSameBufferWithItsRoom) {
    SampleBlockPool pool(4, 1000, 4, 1h);
    const std::uint8_t* first = nullptr;
    for (int round = 0; round < 100; ++round) {
        auto block = pool.acquire();
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(block->empty());
        EXPECT_GE(block->capacity(), 1000u);
        block->assign(1000, static_cast<std::uint8_t>(round));
        if (round == 0) first = block->data();
        // Handed on as the const pointer the stream carries, and released there.
        SampleBlockPtr handedOn = std::move(block);
        EXPECT_EQ(handedOn->data(), first);
    }
    EXPECT_EQ(pool.made(), 1u);
    EXPECT_EQ(pool.idle(), 1u);
}

TEST(SampleBlockPool, NoMoreThanTheBoundAndTheReturnedOneIsReused) {
    SampleBlockPool pool(3, 64, 3, 1h);
    std::vector<std::shared_ptr<SampleBlock>> out;
    for (int i = 0; i < 3; ++i) out.push_back(pool.acquire());
    for (auto& b : out) ASSERT_NE(b, nullptr);
    std::set<const std::uint8_t*> buffers;
    for (auto& b : out) buffers.insert(b->data());
    EXPECT_EQ(buffers.size(), 3u);

    EXPECT_EQ(pool.acquire(), nullptr);
    EXPECT_EQ(pool.acquire(1ms), nullptr);
    EXPECT_EQ(pool.made(), 3u);

    // Each block holds its own bytes while all are out.
    for (std::size_t i = 0; i < out.size(); ++i) out[i]->assign(64, static_cast<std::uint8_t>(i));
    for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(std::count(out[i]->begin(), out[i]->end(), i), 64) << i;

    const std::uint8_t* released = out[1]->data();
    SampleBlockPtr copy = out[1];
    out[1].reset();
    EXPECT_EQ(pool.acquire(), nullptr) << "a copy still holds it";
    copy.reset();
    auto again = pool.acquire();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->data(), released);
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(pool.made(), 3u);
}

TEST(SampleBlockPool, AWaitingAcquireTakesTheBlockReleasedOnAnotherThread) {
    SampleBlockPool pool(1, 16, 1, 1h);
    auto held = pool.acquire();
    ASSERT_NE(held, nullptr);
    const std::uint8_t* buffer = held->data();
    std::jthread releaser([block = std::move(held)]() mutable {
        std::this_thread::sleep_for(20ms);
        block.reset();
    });
    // The limit only bounds a broken pool; a working one returns as soon as the block is back.
    auto block = pool.acquire(30s);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->data(), buffer);
}

// A backlog needed five blocks and has drained. Blocks beyond keepIdle that have waited
// idleLife are freed, the least recently used first, one per acquire; the warm one keeps
// going round; what was freed can be made again up to the bound.
TEST(SampleBlockPool, IdleBlocksBeyondKeepIdleGoOnceTheyHaveWaitedTheirLife) {
    struct Case {
        std::chrono::steady_clock::duration idleLife;
        std::size_t madeAfter;
    };
    for (const Case& c : {Case{1h, 5}, Case{0s, 2}}) {
        SCOPED_TRACE(c.madeAfter);
        SampleBlockPool pool(5, 64, 2, c.idleLife);
        std::vector<std::shared_ptr<SampleBlock>> out;
        for (int i = 0; i < 5; ++i) out.push_back(pool.acquire());
        EXPECT_EQ(pool.acquire(), nullptr);
        const std::uint8_t* warm = out[4]->data();
        for (auto& b : out) b.reset();
        EXPECT_EQ(pool.made(), 5u);
        for (int round = 0; round < 10; ++round) {
            auto block = pool.acquire();
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(block->data(), warm) << round;
        }
        EXPECT_EQ(pool.made(), c.madeAfter);
        for (auto& b : out) b = pool.acquire();
        for (auto& b : out) EXPECT_NE(b, nullptr);
        EXPECT_EQ(pool.made(), 5u);
        EXPECT_EQ(pool.acquire(), nullptr);
    }
}

TEST(SampleBlockPool, BlocksOutliveThePool) {
    SampleBlockPtr survivor;
    {
        SampleBlockPool pool(2, 8, 2, 1h);
        auto block = pool.acquire();
        block->assign({1, 2, 3});
        survivor = std::move(block);
    }
    ASSERT_NE(survivor, nullptr);
    EXPECT_EQ(*survivor, (SampleBlock{1, 2, 3}));
    survivor.reset();  // frees the pool's memory (the sanitizer build checks it)
}

// Several threads take and release blocks as the bulk reader, the main thread and the
// decoder do: every block handed out is exclusively the holder's until released.
TEST(SampleBlockPool, BlocksAreNeverSharedBetweenHolders) {
    SampleBlockPool pool(4, 256, 0, 0s);
    std::vector<std::jthread> threads;
    std::atomic<int> clashes{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool, &clashes, t] {
            for (int i = 0; i < 2000; ++i) {
                auto block = pool.acquire(30s);
                if (!block || !block->empty()) {
                    ++clashes;
                    continue;
                }
                block->assign(256, static_cast<std::uint8_t>(t));
                std::this_thread::yield();
                if (std::count(block->begin(), block->end(), t) != 256) ++clashes;
            }
        });
    }
    threads.clear();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_LE(pool.made(), 4u);
    EXPECT_EQ(pool.idle(), pool.made());
}

}  // namespace
}  // namespace quillaby::radio
