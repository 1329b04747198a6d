/*
 * Turns the QUILLABY_MQTT_* environment variables into one MqttConfig, or none when no URL is set.
 * Everything is checked here, before anything connects: the broker URL (scheme, login, host,
 * port), the CA file, both topic prefixes and the list of extra meters. Settings that cannot work
 * throw ConfigError. Meter ids that cannot be used only become warnings.
 */
#include "mqtt/mqtt_config.h"

#include <charconv>

#include "meter/meter.h"
#include "util/hex.h"

namespace quillaby::mqtt {
namespace {

// Strips spaces and tabs from both ends. Text made only of them gives an empty string, which
// callers treat as unset.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// User names and passwords may carry ':' '@' '/' only percent-encoded, as in any URL.
std::string percentDecode(std::string_view text, const char* what) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Each '%' needs two following characters that hexValue accepts; a negative result counts
        // as not a hex digit. A '%' too near the end gets hi = -1, so lo is -1 and the escape is
        // rejected. Example: "%41" gives 4 * 16 + 1 = 65.
        const int hi = i + 2 < text.size() ? util::hexValue(text[i + 1]) : -1;
        const int lo = hi >= 0 ? util::hexValue(text[i + 2]) : -1;
        if (lo < 0)
            throw ConfigError(std::string("QUILLABY_MQTT_URL: bad percent escape in the ") + what);
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// A topic prefix is a plain topic: not empty, no wildcards, no surrounding slashes.
std::string topicPrefix(const Environment& env, const char* name, const char* fallback) {
    // Example: " /home/meters/ " becomes "home/meters", and "//" gives the fallback. Inner slashes
    // stay, so a prefix may have several levels.
    auto value = env(name);
    std::string prefix = value ? trim(*value) : std::string();
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    while (!prefix.empty() && prefix.front() == '/') prefix.erase(prefix.begin());
    if (prefix.empty()) return fallback;
    // Checked after the fallback, so only a value the user gives can throw.
    if (prefix.find_first_of("+#") != std::string::npos || prefix.find('\0') != std::string::npos) {
        throw ConfigError(std::string(name) + ": a topic prefix may not contain '+' or '#'");
    }
    return prefix;
}

void parseUrl(std::string_view url, MqttConfig& config) {
    std::string_view rest;
    if (url.starts_with("mqtt://")) {
        rest = url.substr(7);
        config.tls = false;
        config.port = 1883;
    } else if (url.starts_with("mqtts://")) {
        rest = url.substr(8);
        config.tls = true;
        config.port = 8883;
    } else {
        throw ConfigError("QUILLABY_MQTT_URL: the scheme must be mqtt:// or mqtts://");
    }
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.find_first_of("/?#") != std::string_view::npos) {
        throw ConfigError("QUILLABY_MQTT_URL: only user:password@host:port may follow the scheme");
    }
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        const auto login = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const auto colon = login.find(':');
        config.user = percentDecode(login.substr(0, colon), "user name");
        if (colon != std::string_view::npos) {
            config.password = percentDecode(login.substr(colon + 1), "password");
        }
        if (config.user.empty()) throw ConfigError("QUILLABY_MQTT_URL: the user name is empty");
    }
    std::string_view portText;
    if (rest.starts_with('[')) {  // [::1]:1883
        const auto close = rest.find(']');
        if (close == std::string_view::npos) throw ConfigError("QUILLABY_MQTT_URL: unclosed '['");
        config.host = std::string(rest.substr(1, close - 1));
        rest = rest.substr(close + 1);
        // After ']' only ":port" may follow. "[::1]" alone keeps the scheme's default port.
        if (!rest.empty()) {
            if (rest.front() != ':') throw ConfigError("QUILLABY_MQTT_URL: text after the host");
            portText = rest.substr(1);
            if (portText.empty()) throw ConfigError("QUILLABY_MQTT_URL: the port is empty");
        }
    } else {
        const auto colon = rest.rfind(':');
        config.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) throw ConfigError("QUILLABY_MQTT_URL: the port is empty");
        }
        if (config.host.find(':') != std::string::npos) {
            throw ConfigError("QUILLABY_MQTT_URL: write an IPv6 host in brackets");
        }
    }
    if (config.host.empty()) throw ConfigError("QUILLABY_MQTT_URL: the host is empty");
    if (!portText.empty()) {
        int port = 0;
        // The whole text must be consumed: "18x3" stops early and a leading '+' is not read.
        // "70000" parses but lies outside 1 to 65535.
        const auto [end, ec] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc() || end != portText.data() + portText.size() || port < 1 ||
            port > 65535) {
            throw ConfigError("QUILLABY_MQTT_URL: the port must be a number from 1 to 65535");
        }
        config.port = port;
    }
}

void parseMeters(std::string_view list, MqttConfig& config) {
    std::vector<std::string> rejected;
    config.extraMeters = meter::parseMeterIdList(list, &rejected);
    for (const std::string& item : rejected)
        config.warnings.push_back("QUILLABY_MQTT_METERS: '" + item + "' is not an ERT id; skipped");
}

}  // namespace

std::string MqttConfig::displayUrl() const {
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

// The URL is parsed first because the CA file check needs tls, which only parseUrl sets. A blank
// CA file counts as unset.
std::optional<MqttConfig> configFromEnvironment(const Environment& env) {
    const auto url = env("QUILLABY_MQTT_URL");
    if (!url || trim(*url).empty()) return std::nullopt;
    MqttConfig config;
    parseUrl(trim(*url), config);
    if (auto ca = env("QUILLABY_MQTT_CA_FILE"); ca && !trim(*ca).empty()) {
        if (!config.tls) throw ConfigError("QUILLABY_MQTT_CA_FILE needs an mqtts:// URL");
        config.caFile = trim(*ca);
    }
    config.prefix = topicPrefix(env, "QUILLABY_MQTT_PREFIX", "quillaby");
    config.discoveryPrefix = topicPrefix(env, "QUILLABY_MQTT_DISCOVERY_PREFIX", "homeassistant");
    if (auto meters = env("QUILLABY_MQTT_METERS")) parseMeters(*meters, config);
    return config;
}

}  // namespace quillaby::mqtt
