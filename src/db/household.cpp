#include "db/household.h"

#include <string>

#include "db/server_database.h"
#include "meter/meter.h"

namespace quillaby::db {

bool isHouseholdMeter(const MeterRecord& record, const std::set<std::int64_t>& listed) {
    if (record.hidden) return false;
    // Registration gives every meter its default name; any other name is the owner's.
    const bool named = !record.name.empty() && record.name != meter::defaultName(record.ertId);
    return record.addressId.has_value() || listed.contains(record.ertId) || named;
}

}  // namespace quillaby::db
