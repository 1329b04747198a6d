#pragma once
// The household's settings that the page sets and the environment may override: the water
// unit, the MQTT broker, the alert webhook and the weather service's contact. Each is a key of
// the settings table and, for most, the environment variable that wins over it when set.
// Thread safety: as ServerDatabase.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "db/server_database.h"

namespace quillaby::db {

struct HouseholdSetting {
    std::string_view name;      // in the API
    std::string_view key;       // in the settings table
    std::string_view variable;  // the environment variable that wins; empty: none
    bool secret;                // written, never shown back
};

inline constexpr HouseholdSetting kHouseholdSettings[] = {
    {"water_unit", "mqtt_unit_water", "", false},
    // The URL of the environment carries the login as well.
    {"mqtt_url", "mqtt_url", "QUILLABY_MQTT_URL", false},
    {"mqtt_user", "mqtt_user", "QUILLABY_MQTT_URL", false},
    {"mqtt_password", "mqtt_password", "QUILLABY_MQTT_URL", true},
    {"mqtt_prefix", "mqtt_prefix", "QUILLABY_MQTT_PREFIX", false},
    {"mqtt_meters", "mqtt_meters", "QUILLABY_MQTT_METERS", false},
    // A webhook's address often holds its token.
    {"alert_url", "alert_url", "QUILLABY_ALERT_URL", true},
    {"alert_silent_hours", "alert_silent_hours", "QUILLABY_ALERT_SILENT_HOURS", false},
    {"contact_email", "contact_email", "QUILLABY_CONTACT_EMAIL", false},
};

// The setting of an API name; none when there is no such setting.
const HouseholdSetting* householdSetting(std::string_view name);

// API name -> stored text, for the settings that are stored.
using HouseholdValues = std::map<std::string, std::string, std::less<>>;
HouseholdValues householdValues(ServerDatabase& db);

}  // namespace quillaby::db
