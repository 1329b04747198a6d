/*
 * Tests findAlerts, which turns meter snapshots, the standing alerts, the radio state, the current
 * time, the silent time, a unit and an optional storage state into findings, and compare, which
 * sets the standing alerts against those findings as raised and cleared. The helpers build
 * snapshots and radio states that differ only where a case needs it, and kinds reduces findings to
 * their kinds so that order can be checked with ElementsAre. Times count microseconds: 60'000'000
 * is one minute throughout these tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alerts/evaluator.h"
#include "meter/usage.h"

namespace quillaby::alerts {
namespace {

using meter::usage::kHour;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// Parsed from local clock text and dereferenced at once, so every test here measures from the same
// fixed 12:30.
const std::int64_t kNow = *meter::usage::parseTime("2024-05-10T12:30");

// The ERT id and the name follow from the id: id 1 gives ERT 1001 and "Meter 1001", the meter of
// the standing alert in the silent-alert test.
MeterSnapshot silentMeter(std::int64_t id, std::int64_t lastHeard) {
    return {id,
            1000 + id,
            "Meter " + std::to_string(1000 + id),
            meter::MeterKind::electric,
            24,
            lastHeard,
            {},
            "SCM"};
}

// Listening since the given time, with no reason text.
RadioState listening(std::int64_t since) {
    return {RadioState::State::listening, since, {}};
}

// Keeps the findings' order, so the matchers also check the order in which findAlerts reports
// them.
std::vector<AlertKind> kinds(const std::vector<Finding>& found) {
    std::vector<AlertKind> out;
    for (const Finding& f : found) out.push_back(f.kind);
    return out;
}

// The three meters have been unheard for 5 to 7 hours, well past the 2-hour silent time, yet a
// down radio yields a single alert with no ERT id that carries the radio's reason.
TEST(FindAlerts, WhileTheRadioIsDownOneRadioAlertStandsForAllMeters) {
    const std::vector<MeterSnapshot> meters{silentMeter(1, kNow - 5 * kHour),
                                            silentMeter(2, kNow - 6 * kHour),
                                            silentMeter(3, kNow - 7 * kHour)};
    const RadioState down{RadioState::State::down, 0, "no RTL-SDR dongle found"};
    const auto found = findAlerts(meters, {}, down, kNow, 2 * kHour, "gal");
    ASSERT_THAT(kinds(found), ElementsAre(AlertKind::radio));
    EXPECT_EQ(found[0].ertId, std::nullopt);
    EXPECT_THAT(found[0].message, ::testing::HasSubstr("no RTL-SDR dongle found"));

    // The same meters while the radio listens: one silent alert each.
    EXPECT_THAT(kinds(findAlerts(meters, {}, listening(kNow - 10 * kHour), kNow, 2 * kHour, "gal")),
                ElementsAre(AlertKind::silent, AlertKind::silent, AlertKind::silent));
}

// Each case runs with the standing silent alert for meter 1. The meter was last heard 3 hours
// before that alert was raised, unless the case says otherwise.
TEST(FindAlerts, ASilentAlertHoldsUntilTheMeterIsHeardAgain) {
    const std::string raisedText = "2024-05-10T10:00:00.000";
    const std::int64_t raised = *meter::usage::parseTime(raisedText);
    // Episode 7 for meter 1 with ERT 1001, matching silentMeter(1).
    const Alert standing{7, 1, 1001, AlertKind::silent, raisedText, "not heard"};
    const struct {
        const char* name;
        RadioState radio;
        std::int64_t lastHeard;
        bool holds;
    } cases[] = {
        // A restart listens anew: the silence is not measured again, but it is not over.
        {"just restarted", listening(kNow - 60'000'000), raised - 3 * kHour, true},
        {"radio down", RadioState{RadioState::State::down, 0, "gone"}, raised - 3 * kHour, true},
        {"still starting", RadioState{}, raised - 3 * kHour, true},
        {"heard after it was raised", listening(kNow - 10 * kHour), raised + kHour, false},
    };
    for (const auto& c : cases) {
        const auto found =
            findAlerts({silentMeter(1, c.lastHeard)}, {standing}, c.radio, kNow, 2 * kHour, "gal");
        // The alert holds if any finding is a silent one for meter 1.
        const bool holds = std::any_of(found.begin(), found.end(), [](const Finding& f) {
            return f.kind == AlertKind::silent && f.meterId == 1;
        });
        EXPECT_EQ(holds, c.holds) << c.name;
    }
}

// A default RadioState is the "still starting" state. It keeps a standing radio alert, but it
// raises none when nothing stands.
TEST(FindAlerts, ARadioAlertHoldsWhileTheRadioIsStartingAndClearsWhenItListens) {
    const std::vector<Alert> standing{
        {3, std::nullopt, std::nullopt, AlertKind::radio, "2024-05-10T10:00:00.000", "down"}};
    EXPECT_THAT(kinds(findAlerts({}, standing, RadioState{}, kNow, 2 * kHour, "gal")),
                ElementsAre(AlertKind::radio));
    EXPECT_THAT(findAlerts({}, standing, listening(kNow), kNow, 2 * kHour, "gal"), IsEmpty());
    EXPECT_THAT(findAlerts({}, {}, RadioState{}, kNow, 2 * kHour, "gal"), IsEmpty());
}

// A radio down for a reason that says it all (a tuner this server does not drive) carries that
// text as it is; any other failure is wrapped.
TEST(FindAlerts, TheRadioAlertSaysWhyTheRadioIsDown) {
    // Returns "(none)" unless there is exactly one finding, so a missing or extra alert fails the
    // comparison visibly.
    const auto message = [](const RadioState& radio) {
        const auto found = findAlerts({}, {}, radio, kNow, 2 * kHour, "gal");
        return found.size() == 1 ? found[0].message : std::string("(none)");
    };
    EXPECT_EQ(message({RadioState::State::down, 0, "gone"}),
              "The radio is down (gone): no meter can be heard");
    // With the fourth field set to the reason, that text becomes the message as it is, with no
    // wrapping.
    EXPECT_EQ(message({RadioState::State::down, 0, "Tuner: R828D found", "Tuner: R828D found"}),
              "Tuner: R828D found");
}

// Until the server has looked at the storage, a storage alert standing from before a restart
// stays; once it has, the alert holds exactly while there is a problem.
TEST(FindAlerts, AStorageAlertFollowsTheStoragesStateOnceKnown) {
    const std::vector<Alert> standing{
        {4, std::nullopt, std::nullopt, AlertKind::storage, "2024-05-10T10:00:00.000", "full"}};
    // A default StorageState means the storage has not been looked at. {true, nullopt} means it
    // was looked at and found fine.
    const StorageState unknown{};
    const StorageState problem{true, "The disk holding q.db has 3.0 MB free"};
    const StorageState fine{true, std::nullopt};
    const RadioState radio = listening(kNow);
    EXPECT_THAT(kinds(findAlerts({}, standing, radio, kNow, 2 * kHour, "gal", unknown)),
                ElementsAre(AlertKind::storage));
    EXPECT_THAT(findAlerts({}, {}, radio, kNow, 2 * kHour, "gal", unknown), IsEmpty());
    EXPECT_THAT(findAlerts({}, standing, radio, kNow, 2 * kHour, "gal", fine), IsEmpty());
    const auto found = findAlerts({}, {}, radio, kNow, 2 * kHour, "gal", problem);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, AlertKind::storage);
    EXPECT_EQ(found[0].meterId, std::nullopt);
    // The message is the problem text itself, with no wrapping.
    EXPECT_EQ(found[0].message, *problem.problem);
}

// Findings match standing alerts by meter and kind, not by message. The reworded leak at meter 1
// is neither raised nor cleared, while the silent alert (episode 2) and the radio alert (episode
// 3) are cleared.
TEST(Compare, RaisesWhatIsNewAndClearsWhatNoLongerHolds) {
    const std::vector<Alert> standing{{1, 1, 1001, AlertKind::leak, "t1", "leak"},
                                      {2, 2, 1002, AlertKind::silent, "t2", "silent"},
                                      {3, std::nullopt, std::nullopt, AlertKind::radio, "t3", "r"}};
    const std::vector<Finding> found{{1, 1001, AlertKind::leak, "leak, reworded"},
                                     {1, 1001, AlertKind::highUsage, "high"},
                                     {2, 1002, AlertKind::leak, "leak"}};
    const Changes changes = compare(standing, found);
    EXPECT_THAT(changes.raised, ElementsAre(Field(&Finding::kind, AlertKind::highUsage),
                                            Field(&Finding::kind, AlertKind::leak)));
    EXPECT_THAT(changes.cleared, ElementsAre(Field(&Alert::episode, 2), Field(&Alert::episode, 3)));
    EXPECT_TRUE(compare(standing, {}).raised.empty());
    EXPECT_THAT(compare({}, {}).cleared, IsEmpty());
}

TEST(FindAlerts, MessagesNameTheMeterAndReadInItsUnit) {
    MeterSnapshot water{1,   5551234,           "Garden", meter::MeterKind::water,
                        100, kNow - 60'000'000, {},       "R900"};
    const std::int64_t end = meter::usage::hourStart(kNow);
    // Each of 28 earlier days puts 100 L into one hour, 24·d + 12 hours before the current hour's
    // start, which gives a daily median of 100.
    for (int d = 1; d <= 28; ++d) water.hours.push_back({end - (24 * d + 12) * kHour, 100, 1});
    // Every one of the last 24 whole hours uses 20 L. That makes 480 L, which is more than three
    // times 100 (4.8 times), and every hour flows, so both a leak and high usage hold.
    for (int h = 1; h <= 24; ++h) water.hours.push_back({end - h * kHour, 20, 1});
    const auto found = findAlerts({water}, {}, listening(kNow - 10 * kHour), kNow, 2 * kHour, "L");
    ASSERT_THAT(kinds(found), ElementsAre(AlertKind::leak, AlertKind::highUsage));
    EXPECT_THAT(found[0].message, ::testing::HasSubstr("Garden (5551234)"));
    EXPECT_EQ(found[1].message,
              "Garden (5551234) used 480.0 L in the last 24 hours, 4.8 times its usual day "
              "(100.0 L)");
}

}  // namespace
}  // namespace quillaby::alerts
