// The MQTT settings from the environment: URL forms, defaults, and the settings that
// cannot work, whose messages must never show the password.
#include <map>

#include <gtest/gtest.h>

#include "mqtt/mqtt_config.h"

namespace quillaby::mqtt {
namespace {

Environment envOf(std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(MqttConfig, UnsetOrEmptyUrlMeansOff) {
    EXPECT_FALSE(configFromEnvironment(envOf({})));
    EXPECT_FALSE(configFromEnvironment(envOf({{"QUILLABY_MQTT_URL", "  "}})));
}

TEST(MqttConfig, UrlForms) {
    struct Case {
        std::string url;
        std::string host;
        int port;
        bool tls;
        std::string user, password;
    };
    const Case cases[] = {
        {"mqtt://broker", "broker", 1883, false, "", ""},
        {"mqtts://broker.example", "broker.example", 8883, true, "", ""},
        {"mqtt://10.0.0.5:1884/", "10.0.0.5", 1884, false, "", ""},
        {"mqtts://ha:s3cret@broker:9000", "broker", 9000, true, "ha", "s3cret"},
        {"mqtt://ha@broker", "broker", 1883, false, "ha", ""},
        {"mqtt://ha:p%40ss%3Aw@broker", "broker", 1883, false, "ha", "p@ss:w"},
        {"mqtt://u:pa:ss@[::1]:1999", "::1", 1999, false, "u", "pa:ss"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto config = configFromEnvironment(envOf({{"QUILLABY_MQTT_URL", c.url}}));
        ASSERT_TRUE(config);
        EXPECT_EQ(config->host, c.host);
        EXPECT_EQ(config->port, c.port);
        EXPECT_EQ(config->tls, c.tls);
        EXPECT_EQ(config->user, c.user);
        EXPECT_EQ(config->password, c.password);
        EXPECT_EQ(config->displayUrl().find(c.password.empty() ? "\x01" : c.password),
                  std::string::npos);
        EXPECT_EQ(config->prefix, "quillaby");
        EXPECT_EQ(config->discoveryPrefix, "homeassistant");
    }
}

TEST(MqttConfig, UnusableSettingsAreRefusedWithoutShowingThePassword) {
    const std::map<std::string, std::string> cases[] = {
        {{"QUILLABY_MQTT_URL", "http://u:topsecret@broker"}},
        {{"QUILLABY_MQTT_URL", "mqtt://u:topsecret@"}},
        {{"QUILLABY_MQTT_URL", "mqtt://u:topsecret@broker:0"}},
        {{"QUILLABY_MQTT_URL", "mqtt://u:topsecret@broker:70000"}},
        {{"QUILLABY_MQTT_URL", "mqtt://u:topsecret@broker:"}},
        {{"QUILLABY_MQTT_URL", "mqtt://u:topsecret@broker/path"}},
        {{"QUILLABY_MQTT_URL", "mqtt://:topsecret@broker"}},
        {{"QUILLABY_MQTT_URL", "mqtt://u:topsecret%zz@broker"}},
        {{"QUILLABY_MQTT_URL", "mqtt://u:topsecret@::1"}},
        {{"QUILLABY_MQTT_URL", "mqtt://u:topsecret@broker"}, {"QUILLABY_MQTT_PREFIX", "a/+/b"}},
        {{"QUILLABY_MQTT_URL", "mqtt://u:topsecret@broker"},
         {"QUILLABY_MQTT_DISCOVERY_PREFIX", "#"}},
        {{"QUILLABY_MQTT_URL", "mqtt://u:topsecret@broker"}, {"QUILLABY_MQTT_CA_FILE", "/ca.pem"}},
    };
    for (const auto& vars : cases) {
        SCOPED_TRACE(vars.begin()->second);
        try {
            configFromEnvironment(envOf(vars));
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()).find("topsecret"), std::string::npos) << e.what();
        }
    }
}

TEST(MqttConfig, PrefixesCaFileAndMeterList) {
    const auto config = configFromEnvironment(envOf({
        {"QUILLABY_MQTT_URL", "mqtts://broker"},
        {"QUILLABY_MQTT_CA_FILE", "/etc/ca.pem"},
        {"QUILLABY_MQTT_PREFIX", "/home/meters/"},
        {"QUILLABY_MQTT_DISCOVERY_PREFIX", "ha"},
        {"QUILLABY_MQTT_METERS", " 50000000, 0x10 ,,abc,-5,1234567890"},
    }));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->caFile, "/etc/ca.pem");
    EXPECT_EQ(config->prefix, "home/meters");
    EXPECT_EQ(config->discoveryPrefix, "ha");
    EXPECT_EQ(config->extraMeters, (std::set<std::int64_t>{50000000, 16, 1234567890}));
    ASSERT_EQ(config->warnings.size(), 2u);
    EXPECT_NE(config->warnings[0].find("'abc'"), std::string::npos);
    EXPECT_NE(config->warnings[1].find("'-5'"), std::string::npos);
}

}  // namespace
}  // namespace quillaby::mqtt
