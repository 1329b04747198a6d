/*
 * Finds a household setting by API name with a linear scan of kHouseholdSettings, and collects the
 * stored values keyed by API name.
 */
#include "db/household_settings.h"

namespace quillaby::db {

const HouseholdSetting* householdSetting(std::string_view name) {
    for (const HouseholdSetting& s : kHouseholdSettings) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

HouseholdValues householdValues(ServerDatabase& db) {
    HouseholdValues values;
    for (const HouseholdSetting& s : kHouseholdSettings) {
        // Stored text that is empty counts as unset.
        if (auto value = db.getSetting(s.key); value && !value->empty())
            values.emplace(std::string(s.name), std::move(*value));
    }
    return values;
}

}  // namespace quillaby::db
