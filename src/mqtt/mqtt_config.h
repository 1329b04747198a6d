#pragma once
// Where and how the server publishes to an MQTT broker, read from the environment.
// With QUILLABY_MQTT_URL unset there is no configuration and MQTT stays off.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillaby::mqtt {

// A configuration that cannot be used; the text never contains the password.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct MqttConfig {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string user;      // empty: no login
    std::string password;  // a secret: never printed, logged or stored
    std::string caFile;    // empty: the system's trust store
    std::string prefix = "quillaby";
    std::string discoveryPrefix = "homeassistant";
    std::set<std::int64_t> extraMeters;  // ERT ids published whether linked or not
    std::vector<std::string> warnings;   // entries of the meter list that were skipped

    // The broker's address as a user may see it: scheme, host and port, never the login.
    std::string displayUrl() const;
};

using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// None when QUILLABY_MQTT_URL is unset or empty. Throws ConfigError for a URL, prefix or
// CA file setting that cannot work.
std::optional<MqttConfig> configFromEnvironment(const Environment& env);

}  // namespace quillaby::mqtt
