#include "db/household.h"

#include <string>

#include "db/server_database.h"

namespace quillaby::db {

bool isHouseholdMeter(const MeterRecord& meter, const std::set<std::int64_t>& listed) {
    if (meter.hidden) return false;
    const bool named = !meter.name.empty() && meter.name != "Meter " + std::to_string(meter.ertId);
    return meter.addressId.has_value() || listed.contains(meter.ertId) || named;
}

}  // namespace quillaby::db
