// Local time texts and window bounds. The suite runs in America/Chicago so that daylight
// saving time is part of what is tested.
#include "util/time.h"

#include <time.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace quillaby::util {
namespace {

const bool kZoneSet = [] {
    setenv("TZ", "America/Chicago", 1);
    tzset();
    return true;
}();

using namespace std::chrono;

// 2024-05-01T13:45:07 in Chicago (CDT, UTC-5).
constexpr std::int64_t kMay1 = 1714589107;

TimePoint at(std::int64_t seconds, std::int64_t micros = 0) {
    return TimePoint(microseconds(seconds * 1'000'000 + micros));
}

class FixedClock : public ::testing::Test {
  protected:
    void pin(TimePoint tp) {
        setClockForTesting([tp] { return tp; });
    }
    void TearDown() override { setClockForTesting({}); }
};

TEST(TimeText, MillisecondsAlwaysMicrosecondsOnlyWhenNotZero) {
    EXPECT_EQ(localTimeText(at(kMay1, 123456)), "2024-05-01T13:45:07.123456");
    EXPECT_EQ(localTimeText(at(kMay1, 123000)), "2024-05-01T13:45:07.123");
    EXPECT_EQ(localTimeText(at(kMay1)), "2024-05-01T13:45:07.000");
    EXPECT_EQ(localTimeText(at(kMay1, 1)), "2024-05-01T13:45:07.000001");
    EXPECT_EQ(consoleTimeText(at(kMay1, 123456)), "2024-05-01 13:45:07.123456");
    EXPECT_EQ(dayText(at(kMay1)), "2024-05-01");
    EXPECT_EQ(dayText(LocalTime{987, 3, 5, 0, 0, 0, 0}), "0987-03-05");
}

TEST_F(FixedClock, HourWindowsCountRealHours) {
    pin(at(kMay1, 250));
    EXPECT_EQ(hoursAgoText(24), "2024-04-30T13:45:07.000250");
    EXPECT_EQ(hoursAgoText(0), "2024-05-01T13:45:07.000250");
    EXPECT_EQ(hoursAgoText(-1), "2024-05-01T14:45:07.000250");
    // Across the spring-forward night (10 March 2024, 02:00 -> 03:00) 24 hours back is 1 PM
    // of the day before even though the wall clock moved.
    pin(at(1710096000));  // 2024-03-10T13:40:00 CDT
    EXPECT_EQ(localTimeText(now()), "2024-03-10T13:40:00.000");
    EXPECT_EQ(hoursAgoText(24), "2024-03-09T12:40:00.000");
}

TEST_F(FixedClock, DayWindowsKeepTheTimeOfDay) {
    pin(at(kMay1, 123000));
    EXPECT_EQ(daysAgoText(1), "2024-04-30T13:45:07.123");
    EXPECT_EQ(daysAgoText(30), "2024-04-01T13:45:07.123");
    EXPECT_EQ(daysAgoText(365), "2023-05-02T13:45:07.123");
    EXPECT_EQ(daysAgoText(-2), "2024-05-03T13:45:07.123");
    EXPECT_EQ(daysAgoDayText(1), "2024-04-30");
    EXPECT_EQ(daysAgoDayText(62), "2024-02-29");
}

TEST_F(FixedClock, HugeWindowsStayInsideTheTextRange) {
    pin(at(kMay1));
    EXPECT_EQ(daysAgoText(INT64_MAX), "0000-01-01T00:00:00.000");
    EXPECT_EQ(daysAgoText(INT64_MIN), "9999-12-31T23:59:59.999999");
    EXPECT_EQ(hoursAgoText(INT64_MAX), "0000-01-01T00:00:00.000");
    EXPECT_EQ(hoursAgoText(INT64_MIN), "9999-12-31T23:59:59.999999");
    EXPECT_EQ(daysAgoDayText(INT64_MAX), "0000-01-01");
}

}  // namespace
}  // namespace quillaby::util
