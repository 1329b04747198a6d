/*
 * Tests the alert rules one at a time: a leak in the last 24 whole hours, high usage against the
 * median of earlier days, silence, the hour where the usage rules stop, which meters belong to the
 * household, and the naming of alert kinds and their sensors. Hourly series are built as
 * HourFigure values (hour start, usage, readings in that hour) before the fixed kEnd, and they are
 * joined with operator+.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "alerts/rules.h"
#include "meter/usage.h"

namespace quillaby::alerts {
namespace {

using meter::usage::kHour;
constexpr std::int64_t kDay = 24 * kHour;
// 2024-05-10T00:00 of the local clock; the rules look at the hours before it.
const std::int64_t kEnd = *meter::usage::parseTime("2024-05-10T00:00");

// `hours` hours ending at `end`, each with the usage `usage(i)` (i = 0 for the oldest) and
// one reading.
std::vector<HourFigure> hoursBefore(std::int64_t end, int hours,
                                    const std::function<double(int)>& usage) {
    std::vector<HourFigure> out;
    // Hour i starts at end − (hours − i) hours, so the newest hour ends exactly at end. With hours
    // = 24, the starts run from end − 24 h to end − 1 h.
    for (int i = 0; i < hours; ++i) out.push_back({end - (hours - i) * kHour, usage(i), 1});
    return out;
}

// Takes a by value and appends b, so series can be chained inline without touching either
// argument.
std::vector<HourFigure> operator+(std::vector<HourFigure> a, const std::vector<HourFigure>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LeakRule, UsageInEachOfTheLast24WholeHours) {
    const auto flowing = [](int) { return 1.0; };
    const struct {
        const char* name;
        std::vector<HourFigure> hours;
        bool leak;
    } cases[] = {
        {"24 hours of usage", hoursBefore(kEnd, 24, flowing), true},
        {"a trickle counts", hoursBefore(kEnd, 24, [](int) { return 0.01; }), true},
        {"only 23 hours: the 24-hour edge", hoursBefore(kEnd, 23, flowing), false},
        {"24 hours ending an hour early", hoursBefore(kEnd - kHour, 24, flowing), false},
        {"one hour of zero usage in the middle",
         hoursBefore(kEnd, 24, [](int i) { return i == 12 ? 0.0 : 1.0; }), false},
        {"zero in the oldest hour of the window",
         hoursBefore(kEnd, 24, [](int i) { return i == 0 ? 0.0 : 1.0; }), false},
        {"the current hour is not a whole hour",
         hoursBefore(kEnd, 24, flowing) + std::vector<HourFigure>{{kEnd, 0.0, 3}}, true},
        {"an hour missing from the series is an hour without usage",
         hoursBefore(kEnd, 10, flowing) + hoursBefore(kEnd - 11 * kHour, 13, flowing), false},
        {"no series", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(leakHolds(c.hours, kEnd), c.leak) << c.name;
}

// Days of history before the last 24 hours: each day's usage in one hour with one reading
// (`heard`), or in one hour without a reading (usage spread over a gap).
std::vector<HourFigure> history(const std::vector<double>& days, bool heard = true) {
    std::vector<HourFigure> out;
    const std::int64_t lastDay = kEnd - kDay;
    for (std::size_t d = 0; d < days.size(); ++d) {
        // Day 0 is the one right before the last 24 hours.
        const std::int64_t start = lastDay - static_cast<std::int64_t>(d + 1) * kDay;
        out.push_back({start + 5 * kHour, days[d], heard ? 1 : 0});
    }
    return out;
}

// The days heard every other day, usage spread over the unheard days between them.
std::vector<HourFigure> withGaps(const std::vector<double>& heardDays) {
    std::vector<double> days;
    for (double d : heardDays) {
        // Each heard day is followed by a day holding half its usage. Index 332 then marks those
        // odd entries as unheard.
        days.push_back(d);
        days.push_back(d / 2);
    }
    std::vector<HourFigure> out = history(days);
    for (std::size_t d = 1; d < out.size(); d += 2) out[d].samples = 0;
    return out;
}

std::vector<HourFigure> lastDay(double usage) {
    // Spreads the usage evenly over the 24 hours before kEnd, so the hours sum to the given usage.
    return hoursBefore(kEnd, 24, [usage](int) { return usage / 24; });
}

TEST(HighUsageRule, LastDayAgainstTheMedianOfTheDaysBefore) {
    // 28 days of 10 give a median of 10, so the last day must exceed 30 for high usage to hold.
    const std::vector<double> tens(28, 10.0);
    // Seven tens and seven twenties give an even count, so the median is (10 + 20) / 2 = 15 and
    // the threshold is 45.
    std::vector<double> tensAndTwenties(7, 10.0);
    tensAndTwenties.insert(tensAndTwenties.end(), 7, 20.0);
    const struct {
        const char* name;
        std::vector<HourFigure> hours;
        bool holds;
        double median;
        int days;
    } cases[] = {
        {"more than three times", history(tens) + lastDay(30.5), true, 10, 28},
        {"exactly three times is not more", history(tens) + lastDay(30), false, 10, 28},
        {"14 days with readings are enough", history(std::vector<double>(14, 10.0)) + lastDay(31),
         true, 10, 14},
        {"13 days are too little history", history(std::vector<double>(13, 10.0)) + lastDay(310),
         false, 0, 13},
        {"the median of an even count is the mean of the middle two",
         history(tensAndTwenties) + lastDay(45.5), true, 15, 14},
        {"even count, not above", history(tensAndTwenties) + lastDay(45), false, 15, 14},
        // Days the meter was not heard hold usage spread over the gap; they are no days of
        // the household's normal use.
        {"days without readings leave the median alone",
         history(std::vector<double>(14, 10.0)) +
             std::vector<HourFigure>{{kEnd - 20 * kDay, 0.5, 0},
                                     {kEnd - 21 * kDay, 0.5, 0},
                                     {kEnd - 22 * kDay, 0.5, 0}} +
             lastDay(31),
         true, 10, 14},
        {"days older than 28 are not history",
         history(std::vector<double>(13, 10.0)) +
             std::vector<HourFigure>{{kEnd - 30 * kDay, 10, 1}, {kEnd - 31 * kDay, 10, 1}},
         false, 0, 13},
        {"a quiet median of zero: any use is far above",
         history(std::vector<double>(20, 0.0)) + lastDay(1), true, 0, 20},
        {"every other day unheard: the median of the heard ones",
         withGaps(tensAndTwenties) + lastDay(45.5), true, 15, 14},
        {"every other day unheard, one heard day short",
         withGaps(std::vector<double>(13, 10.0)) + lastDay(45.5), false, 0, 13},
    };
    for (const auto& c : cases) {
        const HighUsage high = highUsage(c.hours, kEnd);
        EXPECT_EQ(high.holds, c.holds) << c.name;
        EXPECT_EQ(high.daysWithReadings, c.days) << c.name;
        // Below the minimum number of history days the median is not compared, because these cases
        // only fix holds and the day count.
        if (c.days >= kMinHistoryDays) {
            EXPECT_DOUBLE_EQ(high.median, c.median) << c.name;
        }
    }
}

// The 24 hours before kEnd count toward lastDay only, so the history stays at the 14 days built by
// history().
TEST(HighUsageRule, TheLastDayIsNoPartOfItsOwnHistory) {
    // 24 heard hours right before `end` make one day of usage, not days of history.
    const HighUsage high = highUsage(history(std::vector<double>(14, 10.0)) + lastDay(31), kEnd);
    EXPECT_DOUBLE_EQ(high.lastDay, 31);
    EXPECT_EQ(high.daysWithReadings, 14);
}

TEST(SilentRule, HeardEnoughAndNotForTheSilentTime) {
    // Now is 00:30, half an hour after kEnd.
    const std::int64_t now = kEnd + 30 * 60'000'000LL;
    const std::int64_t twoHours = 2 * kHour;
    const std::int64_t longAgo = now - 30 * kDay;
    const struct {
        const char* name;
        std::int64_t timesHeard;
        std::optional<std::int64_t> lastHeard;
        std::int64_t listeningSince;
        bool silent;
    } cases[] = {
        {"heard 24 times, not for two hours", 24, now - twoHours, longAgo, true},
        {"heard only 23 times", 23, now - twoHours, longAgo, false},
        {"heard a minute before the two hours are up", 24, now - twoHours + 60'000'000, longAgo,
         false},
        {"the server listened for less than two hours", 24, now - 5 * kHour, now - kHour, false},
        {"listening for two hours since the last reading", 24, now - 5 * kHour, now - twoHours,
         true},
        {"never heard", 0, std::nullopt, longAgo, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(silentHolds(c.timesHeard, c.lastHeard, c.listeningSince, now, twoHours), c.silent)
            << c.name;
}

TEST(RulesEnd, TheUsageRulesStopAtTheLastHourKnown) {
    // With now at 00:05 and the last reading at 00:04, the rules stop at 00:00. A last reading at
    // 21:30 stops them at 21:00, the start of that hour. With no reading at all, they stop at the
    // start of the current hour.
    const std::int64_t now = kEnd + 5 * 60'000'000LL;  // 00:05
    EXPECT_EQ(rulesEnd(kEnd + 4 * 60'000'000LL, now), kEnd);
    EXPECT_EQ(rulesEnd(kEnd - 150 * 60'000'000LL, now), kEnd - 3 * kHour);  // heard 21:30
    EXPECT_EQ(rulesEnd(std::nullopt, now), kEnd);
}

TEST(HouseholdMeter, LinkedListedOrNamedByTheOwnerAndNotHidden) {
    const struct {
        const char* name;
        std::string meterName;
        std::optional<std::int64_t> address;
        std::int64_t ert;
        bool household;
        bool hidden = false;
    } cases[] = {
        {"a neighbour's meter, as registered", "Meter 1001", std::nullopt, 1001, false},
        {"linked to an address", "Meter 1001", 4, 1001, true},
        {"listed in QUILLABY_MQTT_METERS", "Meter 2002", std::nullopt, 2002, true},
        {"named by the owner", "Garden tap", std::nullopt, 1001, true},
        {"an empty name", "", std::nullopt, 1001, false},
        {"another meter's default name is a name", "Meter 7", std::nullopt, 1001, true},
        {"named, then hidden by the owner", "Next door", std::nullopt, 1001, false, true},
        {"hidden wins over an address", "Meter 1001", 4, 1001, false, true},
    };
    for (const auto& c : cases) {
        // Only the ERT id, the name, the address and the hidden flag vary between cases.
        const db::MeterRecord record{1,      c.ert,     c.meterName, "water",
                                     "R900", c.address, "",          c.hidden};
        EXPECT_EQ(isHouseholdMeter(record, {2002}), c.household) << c.name;
    }
}

TEST(AlertKinds, NamesRoundTrip) {
    // Every kind in kAlertKinds must map to a name and back to the same kind.
    for (const AlertKindInfo& info : kAlertKinds)
        EXPECT_EQ(kindFromName(kindName(info.kind)), info.kind);
    EXPECT_EQ(kindName(AlertKind::highUsage), "high_usage");
    EXPECT_EQ(kindFromName("flood"), std::nullopt);
}

// Home Assistant gets a leak sensor only where water runs; the radio is no meter's.
TEST(AlertKinds, SensorsByMeterKind) {
    using enum AlertKind;
    using meter::MeterKind;
    // Water meters get three sensors in this order. The loop below shows that the other meter
    // kinds have no leak sensor, and that no meter kind has a radio or storage sensor.
    EXPECT_EQ(sensorKinds(MeterKind::water), (std::vector{leak, silent, highUsage}));
    for (MeterKind kind : {MeterKind::electric, MeterKind::gas, MeterKind::unknown})
        EXPECT_EQ(sensorKinds(kind), (std::vector{silent, highUsage})) << meter::kindName(kind);
}

}  // namespace
}  // namespace quillaby::alerts
