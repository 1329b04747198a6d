// The household's stored settings under the variables that configure MQTT, the alerts and the
// weather: the environment wins where it sets a variable, the login goes into the broker's
// URL so that its parser reads it back exactly, and the MQTT key moves only with MQTT's
// settings.
#include <gtest/gtest.h>

#include "mqtt/mqtt_config.h"
#include "server/first_run.h"
#include "server/household_config.h"

namespace quillaby::server {
namespace {

using Values = std::map<std::string, std::string, std::less<>>;

// Each case builds an environment from its own process variables only, over the same stored
// values, and asks for one variable. In every case shown, the stored key is the variable name
// without QUILLABY_, in lower case: mqtt_prefix answers QUILLABY_MQTT_PREFIX.
TEST(HouseholdConfig, StoredSettingsFillWhatTheEnvironmentLeavesUnset) {
    // The user holds a space, and the password holds '@', ':', '/' and '%', each of which has a
    // meaning inside a URL. The checks below expect both to come back unchanged from the parsed
    // broker URL. No case asks for water_unit.
    const db::HouseholdValues stored = {
        {"mqtt_url", "mqtt://broker.lan:1884"},
        {"mqtt_user", "ha user"},
        {"mqtt_password", "p@ss:w/rd%"},
        {"mqtt_prefix", "house"},
        {"mqtt_meters", "31,50000000"},
        {"alert_url", "https://hook.example/t"},
        {"alert_silent_hours", "3.5"},
        {"contact_email", "me@example.org"},
        {"water_unit", "L"},
    };
    // effective is the expected answer of the lookup. nullopt means that neither the process nor
    // the stored values give the variable, as for QUILLABY_DEVICE.
    struct Case {
        const char* variable;
        Values process;
        std::optional<std::string> effective;
    } cases[] = {
        {"QUILLABY_MQTT_PREFIX", {}, "house"},
        {"QUILLABY_MQTT_PREFIX", {{"QUILLABY_MQTT_PREFIX", "env"}}, "env"},
        // An empty variable says nothing.
        {"QUILLABY_MQTT_PREFIX", {{"QUILLABY_MQTT_PREFIX", ""}}, "house"},
        {"QUILLABY_MQTT_METERS", {}, "31,50000000"},
        {"QUILLABY_ALERT_URL", {}, "https://hook.example/t"},
        {"QUILLABY_ALERT_URL", {{"QUILLABY_ALERT_URL", "http://other/"}}, "http://other/"},
        {"QUILLABY_ALERT_SILENT_HOURS", {}, "3.5"},
        {"QUILLABY_CONTACT_EMAIL", {{"QUILLABY_CONTACT_EMAIL", "ops@x.net"}}, "ops@x.net"},
        {"QUILLABY_MQTT_URL", {{"QUILLABY_MQTT_URL", "mqtt://env:1883"}}, "mqtt://env:1883"},
        {"QUILLABY_DEVICE", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        // A new environment for each case keeps one case's process variables out of the next.
        // QUILLABY_MQTT_URL shows the process value winning over a stored mqtt_url.
        const auto effective = householdEnvironment(util::Environment(c.process), stored);
        EXPECT_EQ(effective(c.variable), c.effective);
    }

    // The login reaches the broker exactly, whatever its signs.
    const auto effective = householdEnvironment(util::Environment(), stored);
    const auto config = mqtt::configFromEnvironment(effective);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->host, "broker.lan");
    EXPECT_EQ(config->port, 1884);
    EXPECT_EQ(config->user, "ha user");
    EXPECT_EQ(config->password, "p@ss:w/rd%");
    EXPECT_EQ(config->prefix, "house");
    // The stored text "31,50000000" comes back as a set of two meter ids.
    EXPECT_EQ(config->extraMeters, (std::set<std::int64_t>{31, 50000000}));
    // Without a user, the password alone goes nowhere.
    const auto noUser = mqtt::configFromEnvironment(householdEnvironment(
        util::Environment(), {{"mqtt_url", "mqtts://b"}, {"mqtt_password", "x"}}));
    // A URL and a password stored without a user still give a config, but both login fields come
    // back empty.
    ASSERT_TRUE(noUser.has_value());
    EXPECT_EQ(noUser->user, "");
    EXPECT_EQ(noUser->password, "");
}

// The key is only compared for equality, so its content does not matter here.
TEST(HouseholdConfig, TheMqttKeyMovesWithMqttsSettingsOnly) {
    const auto key = [](const db::HouseholdValues& stored) {
        return mqttSettingsKey(householdEnvironment(util::Environment(), stored));
    };
    const db::HouseholdValues base = {{"mqtt_url", "mqtt://a"}, {"alert_url", "http://h"}};
    const std::string before = key(base);
    auto changed = base;
    changed["alert_url"] = "http://other";
    changed["water_unit"] = "L";
    // Changing alert_url and adding water_unit must leave the key as it was.
    EXPECT_EQ(key(changed), before);
    // Each MQTT field is changed on its own, starting from base, so a key that ignored any single
    // one fails with that field's name in the message.
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"mqtt_url", "mqtt://b"},
                                                          {"mqtt_user", "u"},
                                                          {"mqtt_prefix", "p"},
                                                          {"mqtt_meters", "1"}}) {
        auto moved = base;
        moved[name] = value;
        EXPECT_NE(key(moved), before) << name;
    }
}

// With addresses, the host's .local URL comes first, then "or", then each address URL joined by ",
// ". With none, only the host URL is printed. settingsUrl uses the same host and port form.
TEST(FirstRun, TheOpenLineNamesTheHostAndEachAddress) {
    EXPECT_EQ(openLine("pi", {"192.168.1.7", "10.0.0.2"}, 8765),
              "Open:    http://pi.local:8765/ or http://192.168.1.7:8765/, http://10.0.0.2:8765/ "
              "on another device of this network");
    EXPECT_EQ(openLine("pi", {}, 9000),
              "Open:    http://pi.local:9000/ on another device of this network");
    EXPECT_EQ(settingsUrl("pi", 8765), "http://pi.local:8765/ui/settings.html");
}

}  // namespace
}  // namespace quillaby::server
