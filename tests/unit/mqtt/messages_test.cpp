// The published payloads: state messages scaled by kind, discovery configs as Home
// Assistant reads them, and times with their zone offset.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mqtt/messages.h"

namespace quillaby::mqtt {
namespace {

using nlohmann::json;

// Sets TZ for its own lifetime and calls tzset so that local-time conversion picks up the change
// at once; the destructor puts back the earlier value, or unsets TZ if there was none.
class ScopedTz {
  public:
    explicit ScopedTz(const char* tz) {
        // An unset TZ is recorded as an empty optional, not as an empty string, so the destructor
        // can tell the two apart.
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
    std::optional<std::string> _old;
};

util::TimePoint at(std::int64_t unixMicros) {
    return util::TimePoint(std::chrono::microseconds(unixMicros));
}

// Going by the expected topics below, the first argument prefixes state and status topics, the
// second prefixes discovery topics, and the third appears in every topic and unique id.
const Topics kTopics{"quillaby", "homeassistant", "0a1b2c3d4e5f"};

TEST(MqttMessages, TimestampCarriesTheZoneOffset) {
    // 2024-05-01T12:00:00.123456Z
    const auto tp = at(1714564800123456);
    struct Case {
        const char* tz;
        const char* text;
    };
    // The offset follows the zone rule in force at that instant: the same daylight-saving zone
    // gives -04:00 here and -05:00 for the winter reading below.
    const Case cases[] = {
        {"UTC0", "2024-05-01T12:00:00.123456+00:00"},
        {"<+0530>-5:30", "2024-05-01T17:30:00.123456+05:30"},
        {"<-03>3", "2024-05-01T09:00:00.123456-03:00"},
        {"EST5EDT,M3.2.0,M11.1.0", "2024-05-01T08:00:00.123456-04:00"},  // summer time
    };
    for (const auto& c : cases) {
        // Each ScopedTz is destroyed at the end of its iteration, so one case's zone never leaks
        // into the next.
        ScopedTz tz(c.tz);
        EXPECT_EQ(isoTimeWithOffset(tp), c.text) << c.tz;
    }
    ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
    // Zero microseconds print as three fractional digits, while the cases above need all six.
    EXPECT_EQ(isoTimeWithOffset(at(1704110400000000)), "2024-01-01T07:00:00.000-05:00");  // winter
}

TEST(MqttMessages, StateIsScaledByKind) {
    // A fixed UTC zone makes the timestamp end in +00:00 whatever zone the machine uses.
    ScopedTz tz("UTC0");
    struct Case {
        std::string kind;
        std::int64_t consumption;
        double value;
        json unit;
    };
    // Electric is divided by 1000 (123456 becomes 123.456 kWh) and gas by 100 (250 becomes 2.5
    // CCF). Water stays unscaled in the unit passed to stateJson. Unknown kinds stay unscaled and
    // have a null unit.
    const Case cases[] = {
        {"electric", 123456, 123.456, "kWh"},
        {"gas", 250, 2.5, "CCF"},
        {"water", 987654, 987654.0, "L"},
        {"unknown", 42, 42.0, nullptr},
        {"odd", 7, 7.0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const Reading r{meter::Protocol::scm, 50000000, 7, c.consumption, at(1714564800000000)};
        const std::string text = stateJson(r, meter::kindFromName(c.kind), "L");
        const json j = json::parse(text);
        // Exactly eight keys, so an added field fails the test.
        EXPECT_EQ(j.size(), 8u);
        EXPECT_EQ(j["ert_id"], 50000000);
        // A stored kind the server does not know is published as unknown.
        EXPECT_EQ(j["kind"], c.kind == "odd" ? "unknown" : c.kind);
        EXPECT_EQ(j["protocol"], "SCM");
        EXPECT_EQ(j["msg_type"], 7);
        EXPECT_EQ(j["consumption"], c.consumption);
        EXPECT_DOUBLE_EQ(j["value"].get<double>(), c.value);
        EXPECT_EQ(j["unit"], c.unit);
        EXPECT_EQ(j["timestamp"], "2024-05-01T12:00:00.000+00:00");
    }
    // Exactly the text Home Assistant shows, not a neighbour of it.
    const Reading r{meter::Protocol::scm, 1, 7, 123456, at(0)};
    // This checks the raw text because a parsed double would hide extra digits; the trailing comma
    // proves the number ends there. The "gal" water unit has no effect on an electric meter.
    EXPECT_NE(stateJson(r, meter::MeterKind::electric, "gal").find("\"value\":123.456,"),
              std::string::npos);
}

TEST(MqttMessages, DiscoveryConfigByKind) {
    struct Case {
        std::string kind;
        json deviceClass, unit;
        std::string name;
    };
    const Case cases[] = {
        {"electric", "energy", "kWh", "Energy"},
        {"gas", "gas", "CCF", "Gas"},
        {"water", "water", "gal", "Water"},
        {"unknown", nullptr, nullptr, "Consumption"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const json j = json::parse(discoveryJson(
            kTopics, {50000000, "Meter 50000000", meter::kindFromName(c.kind), "SCM"}, "gal"));
        EXPECT_EQ(j["unique_id"], "quillaby_0a1b2c3d4e5f_50000000");
        EXPECT_EQ(j["name"], c.name);
        EXPECT_EQ(j["state_topic"], "quillaby/0a1b2c3d4e5f/meter/50000000/state");
        EXPECT_EQ(j["value_template"], "{{ value_json.value }}");
        EXPECT_EQ(j["availability_topic"], "quillaby/0a1b2c3d4e5f/status");
        EXPECT_EQ(j["state_class"], "total_increasing");
        // A missing key defaults to null, so an unknown kind passes whether it leaves out
        // device_class and the unit or sets them to null.
        EXPECT_EQ(j.value("device_class", json()), c.deviceClass);
        EXPECT_EQ(j.value("unit_of_measurement", json()), c.unit);
        const json& device = j["device"];
        EXPECT_EQ(device["identifiers"], json::array({"quillaby_0a1b2c3d4e5f_50000000"}));
        EXPECT_EQ(device["name"], "Meter 50000000");
        EXPECT_EQ(device["via_device"], "quillaby_0a1b2c3d4e5f");
    }
    EXPECT_EQ(kTopics.config(50000000),
              "homeassistant/sensor/quillaby_0a1b2c3d4e5f/50000000/config");
    EXPECT_EQ(kTopics.homeAssistantStatus(), "homeassistant/status");
}

}  // namespace
}  // namespace quillaby::mqtt
