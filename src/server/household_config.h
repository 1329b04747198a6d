#pragma once
// The household's stored settings as the variables that configure MQTT, the alerts and the
// weather: the environment says first, the settings page's values fill in what it leaves
// unset.
#include <string>

#include "db/settings.h"
#include "util/environment.h"

namespace quillaby::server {

// The process environment with the stored settings under the variables it does not set.
util::Environment householdEnvironment(const util::Environment& process,
                                       const db::HouseholdValues& stored);

// What the MQTT client is made from, as one text: when it changes, the client connects
// anew.
std::string mqttSettingsKey(const util::Environment& effective);

}  // namespace quillaby::server
