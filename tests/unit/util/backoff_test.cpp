#include "util/backoff.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace quillaby::util {
namespace {

using namespace std::chrono_literals;

std::vector<std::chrono::seconds> take(Backoff<std::chrono::seconds>& backoff, int count) {
    std::vector<std::chrono::seconds> pauses;
    for (int i = 0; i < count; ++i) pauses.push_back(backoff.next());
    return pauses;
}

TEST(Backoff, DoublesUpToTheLongestAndStartsAgainAfterASuccess) {
    Backoff backoff(5s, 60s);
    // The longest is no power-of-two multiple of the first: the last step is cut short.
    EXPECT_EQ(take(backoff, 6), (std::vector{5s, 10s, 20s, 40s, 60s, 60s}));
    EXPECT_EQ(backoff.peek(), 60s);
    backoff.reset();
    EXPECT_EQ(backoff.peek(), 5s);
    EXPECT_EQ(take(backoff, 2), (std::vector{5s, 10s}));
}

}  // namespace
}  // namespace quillaby::util
