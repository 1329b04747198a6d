#pragma once
// How the answers price a meter's usage: the request's unit cost (a flat price from the
// beginning of time) when it names one, else the household's tariff for the meter's kind.
// Thread safety: runs on a database thread, inside a route's job.
#include <optional>
#include <string>
#include <string_view>

#include "meter/tariff.h"

namespace quillaby::db {
class ServerDatabase;
}

namespace quillaby::api {

struct KindPricing {
    meter::tariff::Tariff tariff;
    int billDay = 1;
    // The dashboard's "unit_cost": the request's, else the flat price in force today (none
    // under tiers or time-of-use).
    std::optional<double> unitCost;
    // The currency of the period in force today, else the currency setting.
    std::optional<std::string> currency;
};

KindPricing kindPricing(db::ServerDatabase& db, std::string_view kind,
                        std::optional<double> requestUnitCost);

// The local clock's present time, in the microseconds of meter/usage.h.
std::int64_t clockNow();

}  // namespace quillaby::api
