// The sign-in limit on a fake clock: five failures within a minute lock everybody out until
// the oldest of them is a minute old.
#include <chrono>

#include <gtest/gtest.h>

#include "auth/login_limiter.h"

namespace quillaby::auth {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
    LoginLimiter::Clock::time_point now{std::chrono::hours(1000)};
    LoginLimiter::Now fn() {
        return [this] { return now; };
    }
};

void fail(LoginLimiter& limiter) {
    ASSERT_FALSE(limiter.begin().has_value());
    limiter.failed();
}

TEST(LoginLimiter, FiveFailuresWithinAMinuteLockUntilTheOldestIsAMinuteOld) {
    FakeClock clock;
    LoginLimiter limiter(clock.fn());
    fail(limiter);  // t = 0
    clock.now += 10s;
    for (int i = 0; i < 4; ++i) fail(limiter);  // t = 10 s
    clock.now += 5s;                            // t = 15 s
    auto wait = limiter.begin();
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(*wait, 45s);  // until the failure at t = 0 is 60 s old
    clock.now += 44s;       // t = 59 s
    EXPECT_EQ(limiter.begin(), std::optional(1s));
    clock.now += 1s;  // t = 60 s: four failures left in the window
    ASSERT_FALSE(limiter.begin().has_value());
    limiter.failed();  // five again, the oldest at t = 10 s
    wait = limiter.begin();
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(*wait, 10s);
}

TEST(LoginLimiter, SuccessesDoNotCountAndSpreadFailuresNeverLock) {
    FakeClock clock;
    LoginLimiter limiter(clock.fn());
    for (int i = 0; i < 20; ++i) {
        fail(limiter);
        clock.now += 13s;  // never five within a minute
    }
    for (int i = 0; i < 10; ++i) {
        ASSERT_FALSE(limiter.begin().has_value());
        limiter.succeeded();
    }
}

TEST(LoginLimiter, AttemptsBeingCheckedCountAsFailures) {
    FakeClock clock;
    LoginLimiter limiter(clock.fn());
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(limiter.begin().has_value());
    EXPECT_TRUE(limiter.begin().has_value());  // a sixth may not start beside them
    limiter.succeeded();
    EXPECT_FALSE(limiter.begin().has_value());
}

}  // namespace
}  // namespace quillaby::auth
