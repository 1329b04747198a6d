// What receivers send each other: the message of a stored reading, what a collector makes of
// one (the instant across zones, hostile messages refused with a reason), and where the
// acknowledged position stands while acknowledgements come in any order.
#include <cstdlib>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mqtt/reading_share.h"
#include "mqtt/shared_readings.h"

namespace quillaby::mqtt {
namespace {

using ::testing::HasSubstr;

// Sets TZ for the life of the object and puts back the previous value, or removes TZ if it had
// none, so one test's local-time conversions do not reach the next. The tzset after each change
// makes the C library read the variable again.
class ScopedTz {
  public:
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) _old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (_old)
            ::setenv("TZ", _old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    // Empty when TZ was unset on entry; the destructor then unsets TZ instead of writing an empty
    // value.
    std::optional<std::string> _old;
};

// A POSIX TZ rule one hour ahead of UTC and two in summer, which is why the May row below goes out
// with +02:00 and the January one with +01:00.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kTopic = "quillaby/0a1b2c3d4e5f/readings";

util::TimePoint at(std::int64_t unixMicros) {
    return util::TimePoint(std::chrono::microseconds(unixMicros));
}
// 2024-05-01T11:45:07.123456Z, 13:45:07.123456 in Berlin (summer time).
const util::TimePoint kHeard = at(1714563907123456);
// Two seconds after the reading was heard, so the messages built from row() are neither old nor in
// the future for the parser.
const util::TimePoint kNow = kHeard + std::chrono::seconds(2);

// 4711 comes out as reading_id and 50000000 as ert_id. The timestamp is local wall time with no
// zone, so the offset written beside it depends on the TZ in force.
db::ShareRow row() {
    return {4711, 50000000, "SCM", 7, 123456, "2024-05-01T13:45:07.123456", std::nullopt, true};
}

TEST(SharedReadings, AStoredReadingGoesOutWithItsOffsetAndComesBackAsTheSameInstant) {
    ScopedTz tz(kBerlin);
    EXPECT_EQ(
        sharedReadingJson(row()),
        R"({"ert_id":50000000,"protocol":"SCM","msg_type":7,"consumption":123456,)"
        R"("timestamp":"2024-05-01T13:45:07.123456","utc_offset":"+02:00","reading_id":4711})");
    // Resetting msgType gives "msg_type":null, and generation 77 adds a generation key. The second
    // argument -12.5 adds signal_db; row() alone with no signal writes neither key.
    db::ShareRow winter = row();
    winter.timestamp = "2024-01-15T08:00:00.000";
    winter.msgType.reset();
    winter.protocol = "NetIDM";
    winter.generation = 77;
    EXPECT_EQ(sharedReadingJson(winter, -12.5),
              R"({"ert_id":50000000,"protocol":"NetIDM","msg_type":null,"consumption":123456,)"
              R"("timestamp":"2024-01-15T08:00:00.000","utc_offset":"+01:00","reading_id":4711,)"
              R"("signal_db":-12.5,"generation":77})");

    // A collector in another zone reads the same instant.
    const std::string message = sharedReadingJson(row(), -3.0);
    // A zone three hours behind UTC. The text 13:45:07.123456 at +02:00 must still come back as
    // 11:45:07.123456Z, equal to kHeard, whatever the collector's own zone is.
    ScopedTz elsewhere("<-03>3");
    const auto parsed = parseSharedReading(kTopic, message, "ffffffffffff", kNow);
    ASSERT_TRUE(std::holds_alternative<CollectedReading>(parsed));
    const auto& c = std::get<CollectedReading>(parsed);
    EXPECT_EQ(c.reading.timestamp, kHeard);
    EXPECT_EQ(c.reading.ertId, 50000000);
    EXPECT_EQ(c.reading.ertType, 7);
    EXPECT_EQ(c.reading.protocol, meter::Protocol::scm);
    EXPECT_EQ(c.reading.consumption, 123456);
    // The receiver is the host id taken from the topic, not the collector's own id passed as the
    // third argument.
    EXPECT_EQ(c.receiver, "0a1b2c3d4e5f");
    // remoteId carries the sender's row id from the reading_id field.
    EXPECT_EQ(c.remoteId, 4711);
    EXPECT_EQ(c.signalDb, -3.0);
    EXPECT_TRUE(c.typeKnown);
}

TEST(SharedReadings, NullTypeAndOwnMessages) {
    ScopedTz tz("UTC0");
    const auto parsed = parseSharedReading(
        kTopic,
        R"({"ert_id":5,"protocol":"R900","msg_type":null,"consumption":1,)"
        R"("timestamp":"2024-05-01T11:45:07.123","utc_offset":"+00:00","reading_id":1})",
        "ffffffffffff", kNow);
    ASSERT_TRUE(std::holds_alternative<CollectedReading>(parsed));
    // A null msg_type leaves typeKnown false, but the R900 reading is still collected.
    EXPECT_FALSE(std::get<CollectedReading>(parsed).typeKnown);
    // The topic's host id equals the id passed in, so the message is recognised as one of our own
    // before its payload is parsed. Even text that is not JSON then gives OwnMessage rather than a
    // rejection.
    EXPECT_TRUE(std::holds_alternative<OwnMessage>(
        parseSharedReading(kTopic, "not even JSON", "0a1b2c3d4e5f", kNow)));
}

TEST(SharedReadings, HostileMessagesAreRefusedWithTheirReason) {
    // The well-formed fields without braces, so a case can wrap them alone or add one extra key.
    const std::string good =
        R"("ert_id":5,"protocol":"SCM","msg_type":7,"consumption":10,"reading_id":3,)"
        R"("timestamp":"2024-05-01T13:45:07.123","utc_offset":"+02:00")";
    struct Case {
        const char* name;
        std::string topic;
        std::string payload;
        const char* reason;
    };
    // Each case breaks one rule, and its reason must contain the given text. ert_id 4294967296 is
    // 2^32, and consumption 16777216 is 2^24, one past the largest allowed value 16777215. An
    // offset of +15:00 passes the 14-hour limit, uppercase letters in the host id are refused, and
    // a 1970 timestamp is days old against kNow in 2024.
    const Case cases[] = {
        {"NotJson", kTopic, "{\"ert_id\":", "not JSON"},
        {"NotAnObject", kTopic, "[1,2]", "not a JSON object"},
        {"Huge", kTopic, "{" + good + ",\"x\":\"" + std::string(2000, 'a') + "\"}", "larger than"},
        {"HostIdNotHex", "quillaby/0A1B2C3D4E5F/readings", "{" + good + "}", "host id"},
        {"WrongTopic", "quillaby/0a1b2c3d4e5f/other", "{" + good + "}", "PREFIX/HOSTID"},
        {"ErtAsText", kTopic,
         R"({"ert_id":"5","protocol":"SCM","msg_type":7,"consumption":10,"reading_id":3,)"
         R"("timestamp":"2024-05-01T13:45:07.123","utc_offset":"+02:00"})",
         "'ert_id'"},
        {"ErtTooLarge", kTopic,
         R"({"ert_id":4294967296,"protocol":"SCM","msg_type":7,"consumption":10,"reading_id":3,)"
         R"("timestamp":"2024-05-01T13:45:07.123","utc_offset":"+02:00"})",
         "'ert_id'"},
        {"ConsumptionBeyondCounter", kTopic,
         R"({"ert_id":5,"protocol":"SCM","msg_type":7,"consumption":16777216,"reading_id":3,)"
         R"("timestamp":"2024-05-01T13:45:07.123","utc_offset":"+02:00"})",
         "from 0 to 16777215"},
        {"ConsumptionReal", kTopic,
         R"({"ert_id":5,"protocol":"SCM","msg_type":7,"consumption":10.5,"reading_id":3,)"
         R"("timestamp":"2024-05-01T13:45:07.123","utc_offset":"+02:00"})",
         "'consumption'"},
        {"UnknownProtocol", kTopic,
         R"({"ert_id":5,"protocol":"DROP TABLE","msg_type":7,"consumption":10,"reading_id":3,)"
         R"("timestamp":"2024-05-01T13:45:07.123","utc_offset":"+02:00"})",
         "'protocol'"},
        {"TypeNegative", kTopic,
         R"({"ert_id":5,"protocol":"SCM","msg_type":-1,"consumption":10,"reading_id":3,)"
         R"("timestamp":"2024-05-01T13:45:07.123","utc_offset":"+02:00"})",
         "'msg_type'"},
        {"NoReadingId", kTopic,
         R"({"ert_id":5,"protocol":"SCM","msg_type":7,"consumption":10,)"
         R"("timestamp":"2024-05-01T13:45:07.123","utc_offset":"+02:00"})",
         "'reading_id'"},
        {"TimeNotLocalText", kTopic,
         R"({"ert_id":5,"protocol":"SCM","msg_type":7,"consumption":10,"reading_id":3,)"
         R"("timestamp":"yesterday","utc_offset":"+02:00"})",
         "'timestamp'"},
        {"OffsetBeyond14Hours", kTopic,
         R"({"ert_id":5,"protocol":"SCM","msg_type":7,"consumption":10,"reading_id":3,)"
         R"("timestamp":"2024-05-01T13:45:07.123","utc_offset":"+15:00"})",
         "'utc_offset'"},
        {"FarFuture", kTopic,
         R"({"ert_id":5,"protocol":"SCM","msg_type":7,"consumption":10,"reading_id":3,)"
         R"("timestamp":"2030-05-01T13:45:07.123","utc_offset":"+02:00"})",
         "future"},
        {"AClockThatLostItsYear", kTopic,
         R"({"ert_id":5,"protocol":"SCM","msg_type":7,"consumption":10,"reading_id":3,)"
         R"("timestamp":"1970-01-01T00:00:07.123","utc_offset":"+00:00"})",
         "days old"},
        {"SignalNotANumber", kTopic, "{" + good + R"(,"signal_db":"loud"})", "'signal_db'"},
        {"GenerationOfAnScmReading", kTopic, "{" + good + R"(,"generation":5})", "'generation'"},
    };
    // After the loop, the good fields are accepted even with an unknown key. Here kNow is set 60
    // seconds before the reading's instant (13:45:07.123 at +02:00 is 11:45:07.123Z), so a sender
    // clock about a minute ahead passes.
    for (const Case& c : cases) {
        const auto parsed = parseSharedReading(c.topic, c.payload, "ffffffffffff", kNow);
        // The case name goes with each failure because every case runs inside this one test.
        ASSERT_TRUE(std::holds_alternative<RejectedMessage>(parsed)) << c.name;
        EXPECT_THAT(std::get<RejectedMessage>(parsed).reason, HasSubstr(c.reason)) << c.name;
    }
    // The same fields, well formed, are taken (a little clock skew ahead included).
    EXPECT_TRUE(std::holds_alternative<CollectedReading>(
        parseSharedReading(kTopic, "{" + good + R"(,"unknown_key":[1]})", "ffffffffffff",
                           kHeard - std::chrono::seconds(60))));
}

TEST(SharedReadings, SettingsFromTheEnvironment) {
    // Builds settings from an explicit variable map instead of the process environment, so the
    // test needs no setenv.
    const auto of = [](std::map<std::string, std::string, std::less<>> values) {
        return ShareSettings::fromEnvironment(util::Environment(std::move(values)));
    };
    EXPECT_EQ(of({}).share, ShareMode::off);
    EXPECT_EQ(of({{"QUILLABY_MQTT_SHARE", "household"}}).share, ShareMode::household);
    EXPECT_EQ(of({{"QUILLABY_MQTT_SHARE", "all"}}).share, ShareMode::all);
    EXPECT_TRUE(of({{"QUILLABY_MQTT_COLLECT", "on"}}).collect);
    // Unrecognised values fall back to off and false, and each one yields its own error; only "on"
    // is shown turning collecting on.
    const auto bad = of({{"QUILLABY_MQTT_SHARE", "everything"}, {"QUILLABY_MQTT_COLLECT", "yes"}});
    EXPECT_EQ(bad.share, ShareMode::off);
    EXPECT_FALSE(bad.collect);
    ASSERT_EQ(bad.errors.size(), 2u);
    EXPECT_THAT(bad.errors[0], HasSubstr("household, all or off"));
}

// Ids read with true belong to the household and wait for an acknowledgement. Ids read with false
// are passed over. lastAcked only moves across a run of ids that are acknowledged or passed over,
// stopping at the first household id still waiting.
TEST(AckLedger, TheAcknowledgedPositionNeverPassesAGap) {
    AckLedger ledger(100);
    ledger.read(101, true);
    ledger.read(102, false);  // not the household's: passed over
    ledger.read(103, true);
    ledger.read(104, true);
    EXPECT_EQ(ledger.lastAcked(), 100);
    // Three household ids wait: 101, 103 and 104; 102 is not counted.
    EXPECT_EQ(ledger.waiting(), 3u);
    EXPECT_TRUE(ledger.acked(103));
    EXPECT_EQ(ledger.lastAcked(), 100);  // 101 still out
    EXPECT_TRUE(ledger.acked(101));
    // Acknowledging 101 closes the gap. The position moves over 101, then 102 (passed over), then
    // 103 (already acknowledged), and stops before 104, which is still out.
    EXPECT_EQ(ledger.lastAcked(), 103);
    // acked returns false, and the position does not move, for an id already acknowledged or never
    // read as the household's.
    EXPECT_FALSE(ledger.acked(101));  // twice
    EXPECT_FALSE(ledger.acked(102));  // never handed over
    ledger.read(105, false);
    EXPECT_EQ(ledger.lastAcked(), 103);
    EXPECT_TRUE(ledger.acked(104));
    // 104 is now acknowledged and 105 was passed over after it, so the position jumps from 103 to
    // 105.
    EXPECT_EQ(ledger.lastAcked(), 105);
    EXPECT_EQ(ledger.waiting(), 0u);
    // cursor is the last id read, 105, which equals lastAcked here because nothing waits.
    EXPECT_EQ(ledger.cursor(), 105);
}

}  // namespace
}  // namespace quillaby::mqtt
