// The sign-in limit on a fake clock: back-off per bucket, doubling from 1 s to 15 min, that
// a guesser in one bucket cannot turn against another, and one console line at each end of
// an episode.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/login_limiter.h"

namespace quillaby::auth {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The limiter is handed fn(), a lambda that reads `now` through `this` on each call, so moving
// `now` forward in a test is the only way time passes for it. The FakeClock must outlive the
// limiter that holds the lambda. It starts 1000 hours past the clock's epoch.
struct FakeClock {
    LoginLimiter::Clock::time_point now{std::chrono::hours(1000)};
    LoginLimiter::Now fn() {
        return [this] { return now; };
    }
};

const std::string kTunnel = "the tunnel";
const std::string kOwner = "192.168.1.7";

// The attempt has to be let through (begin gives no wait) before it is reported as failed. An
// ASSERT in a void helper returns only from the helper, so the calling test carries on after such
// a failure.
void fail(LoginLimiter& limiter, const std::string& source) {
    ASSERT_FALSE(limiter.begin(source).has_value()) << source;
    limiter.failed(source);
}

TEST(LoginLimiter, TheWaitDoublesFromOneSecondToFifteenMinutesAndARightPasswordClearsIt) {
    FakeClock clock;
    LoginLimiter limiter(clock.fn());
    // After ten failures the next doubling would be 1024 s. It is capped at 900 s, and every later
    // failure keeps that cap.
    const std::vector<std::chrono::seconds> waits = {1s,   2s,   4s,   8s,   16s,  32s, 64s,
                                                     128s, 256s, 512s, 900s, 900s, 900s};
    for (const auto wait : waits) {
        fail(limiter, kOwner);
        EXPECT_EQ(limiter.begin(kOwner), std::optional(wait));
        // Stepping to one second before the wait ends must leave exactly 1 s. After the next
        // second the wait is over, and the next round's fail() is allowed in.
        clock.now += wait - 1s;
        EXPECT_EQ(limiter.begin(kOwner), std::optional(1s)) << "one second early";
        clock.now += 1s;
    }
    // The last 900 s wait has passed, so this attempt is allowed, and succeeded() clears the
    // bucket's back-off.
    ASSERT_FALSE(limiter.begin(kOwner).has_value());
    limiter.succeeded(kOwner);
    fail(limiter, kOwner);  // starts over
    EXPECT_EQ(limiter.begin(kOwner), std::optional(1s));
    // With 0.5 s of the 1 s wait left, begin still reports 1s rather than 0.
    clock.now += 500ms;
    EXPECT_EQ(limiter.begin(kOwner), std::optional(1s)) << "half a second left rounds up";
}

TEST(LoginLimiter, AGuesserThroughTheTunnelNeverHoldsUpTheOwnerOnTheLocalNetwork) {
    FakeClock clock;
    LoginLimiter limiter(clock.fn());
    // Two minutes of guessing as fast as the tunnel bucket lets it, with attempts refused in
    // between, while the owner signs in now and then from the local network.
    int checked = 0;
    int refused = 0;
    // 1200 steps of 100 ms cover 120 s of fake time.
    for (int tenth = 0; tenth < 1200; ++tenth) {
        // A returned wait, which makes the optional true, means the attempt is refused. An empty
        // optional means the password may be checked.
        if (limiter.begin(kTunnel)) {
            ++refused;
        } else {
            ++checked;
            limiter.failed(kTunnel);
        }
        // The owner tries at 5 s, 15 s, … 115 s, always in its own bucket, and must never be made
        // to wait.
        if (tenth % 100 == 50) {
            ASSERT_FALSE(limiter.begin(kOwner).has_value()) << "at " << tenth / 10 << " s";
            limiter.succeeded(kOwner);
        }
        clock.now += 100ms;
    }
    // Each failure doubles the wait: failing at 0 waits 1 s, giving 1, then 3, 7, 15, 31 and 63.
    // The failure at 63 s waits 64 s, to 127 s, which is past the loop's end at 120 s.
    EXPECT_EQ(checked, 7);  // at 0, 1, 3, 7, 15, 31 and 63 s
    EXPECT_EQ(refused, 1200 - 7);
    // The wait from the failure at 63 s ends at 127 s, and the clock now stands at 120 s, so 7 s
    // remain.
    EXPECT_EQ(limiter.begin(kTunnel), std::optional(63s + 64s - 120s));
}

TEST(LoginLimiter, OneCheckAtATimePerBucket) {
    FakeClock clock;
    LoginLimiter limiter(clock.fn());
    // The first begin claims the bucket until failed or succeeded is called for it.
    ASSERT_FALSE(limiter.begin(kTunnel).has_value());
    // The claim refuses a concurrent attempt in the same bucket with a 1 s wait, even though no
    // failure has been recorded yet.
    EXPECT_EQ(limiter.begin(kTunnel), std::optional(1s)) << "a second guess beside the first";
    EXPECT_FALSE(limiter.begin(kOwner).has_value()) << "another bucket is not held up";
    limiter.failed(kTunnel);
    limiter.succeeded(kOwner);
    // One failure in a fresh bucket means the next attempt waits 1 s.
    EXPECT_EQ(limiter.begin(kTunnel), std::optional(1s));
}

TEST(LoginLimiter, AnEpisodeIsToldOnceWhenItStartsAndOnceWhenItEnds) {
    FakeClock clock;
    LoginLimiter limiter(clock.fn());
    fail(limiter, kOwner);
    EXPECT_THAT(limiter.takeLines(),
                ElementsAre("Sign-in: wrong password from 192.168.1.7; its next attempt waits "
                            "1 s, twice as long after each further wrong one (at most 15 min)"));
    // This refused attempt, and the one at 318, are the "2 attempts refused" counted at 323.
    EXPECT_TRUE(limiter.begin(kOwner).has_value());
    clock.now += 1s;
    fail(limiter, kOwner);
    EXPECT_TRUE(limiter.begin(kOwner).has_value());
    EXPECT_THAT(limiter.takeLines(), IsEmpty()) << "one line per episode, not per attempt";
    clock.now += 2s;
    // The second failure's 2 s wait has run out, so the attempt goes through and succeeded() ends
    // the episode.
    ASSERT_FALSE(limiter.begin(kOwner).has_value());
    limiter.succeeded(kOwner);
    EXPECT_THAT(limiter.takeLines(),
                ElementsAre("Sign-in: 192.168.1.7 signed in after 2 wrong passwords, 2 attempts "
                            "refused"));

    // An episode that nobody ends with the right password ends after an hour of quiet.
    fail(limiter, kTunnel);
    clock.now += 500ms;
    EXPECT_TRUE(limiter.begin(kTunnel).has_value());
    // This drops the tunnel episode's opening line, so that only the closing line is checked
    // below.
    limiter.takeLines();
    // An hour after the wait ran out.
    ASSERT_EQ(limiter.nextExpiry(), clock.now + 500ms + LoginLimiter::kForgetAfter);
    // This stops 1 s short of the expiry, so expire() must keep the bucket and print nothing.
    clock.now += LoginLimiter::kForgetAfter - 500ms;
    limiter.expire();
    EXPECT_THAT(limiter.takeLines(), IsEmpty());
    clock.now += 1s;
    // The clock now equals nextExpiry exactly, and a bucket due at this instant is removed.
    limiter.expire();
    EXPECT_THAT(limiter.takeLines(),
                ElementsAre("Sign-in: the tunnel is no longer held back (1 wrong password, 1 "
                            "attempt refused; no attempt since)"));
    // With the only bucket gone, there is nothing left to expire.
    EXPECT_EQ(limiter.buckets(), 0u);
    EXPECT_EQ(limiter.nextExpiry(), std::nullopt);
    EXPECT_FALSE(limiter.begin(kTunnel).has_value()) << "forgotten: starts over at 1 s";
}

TEST(LoginLimiter, ManyAddressesCostBoundedMemoryAndTheQuietestIsForgottenFirst) {
    FakeClock clock;
    LoginLimiter limiter(clock.fn());
    fail(limiter, "10.0.0.0");
    for (std::size_t i = 1; i < LoginLimiter::kMaxBuckets + 10; ++i) {
        clock.now += 1ms;
        fail(limiter, "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
    EXPECT_EQ(limiter.buckets(), LoginLimiter::kMaxBuckets);
    // Evicting for room reports the end of the episode in the same words as expiry by time.
    EXPECT_THAT(limiter.takeLines(), Contains(HasSubstr("10.0.0.0 is no longer held back")));
    EXPECT_FALSE(limiter.begin("10.0.0.0").has_value()) << "forgotten";
}

}  // namespace
}  // namespace quillaby::auth
