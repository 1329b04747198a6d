/*
 * Turns the settings page's stored values into variables that sit under the process environment.
 * The stored MQTT URL gets the stored user and password spliced in, and every other setting that
 * names a variable is copied when it is non-empty. withFallback then lets the process's own
 * variables win. mqttSettingsKey folds the merged MQTT variables into one comparable text.
 */
#include "server/household_config.h"

#include <map>

namespace quillaby::server {
namespace {

// User names and passwords go into the URL percent-encoded, as the URL's parser reads them.
std::string percentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // Each byte outside the unreserved set becomes % and two upper-case hex digits: '@'
            // (0x40) gives "%40" and a space gives "%20". Multi-byte characters are encoded one
            // byte at a time.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// A missing name reads as an empty string, which every caller here treats as unset.
std::string valueOf(const db::HouseholdValues& stored, std::string_view name) {
    const auto found = stored.find(name);
    return found == stored.end() ? std::string() : found->second;
}

}  // namespace

util::Environment householdEnvironment(const util::Environment& process,
                                       const db::HouseholdValues& stored) {
    std::map<std::string, std::string, std::less<>> fallback;
    if (std::string url = valueOf(stored, "mqtt_url"); !url.empty()) {
        const std::string user = valueOf(stored, "mqtt_user");
        if (!user.empty()) {
            std::string login = percentEncoded(user);
            if (const std::string password = valueOf(stored, "mqtt_password"); !password.empty())
                login += ":" + percentEncoded(password);
            url.insert(url.find("://") + 3, login + "@");
        }
        fallback.emplace("QUILLABY_MQTT_URL", std::move(url));
    }
    for (const db::HouseholdSetting& s : db::kHouseholdSettings) {
        // The URL variable comes only from the composed value above, never from the raw stored
        // URL.
        if (s.variable.empty() || s.variable == "QUILLABY_MQTT_URL") continue;
        if (std::string value = valueOf(stored, s.name); !value.empty())
            fallback.emplace(std::string(s.variable), std::move(value));
    }
    return process.withFallback(fallback);
}

std::string mqttSettingsKey(const util::Environment& effective) {
    std::string key;
    // Each value is followed by a newline, so an unset variable still holds its place and two
    // different settings cannot run together into the same key.
    for (const char* name : {"QUILLABY_MQTT_URL", "QUILLABY_MQTT_CA_FILE", "QUILLABY_MQTT_PREFIX",
                             "QUILLABY_MQTT_DISCOVERY_PREFIX", "QUILLABY_MQTT_METERS"}) {
        key += effective(name).value_or("");
        key += '\n';
    }
    return key;
}

}  // namespace quillaby::server
