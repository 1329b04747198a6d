#pragma once
// The usage dashboard of one meter: usage scaled from raw register units, priced when a unit
// cost is known, beside the temperatures of the meter's address.
// Thread safety: runs on a database thread, inside the route's read job.
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/answer.h"

namespace quillaby::db {
class ServerDatabase;
}

namespace quillaby::api {

// Keys the dashboard adds on request (GET .../dashboard?with=previous,address).
struct DashboardExtras {
    // "previous_period": the usage of the span just before the period, and whether the
    // readings reach back over all of it.
    bool previous = false;
    // "address": the label of the meter's address (null without one) and today's high and
    // low temperatures there.
    bool address = false;
};

// The dashboard of a stored meter. Without a unit cost the one stored for its kind applies.
Json buildDashboard(db::ServerDatabase& db, std::int64_t meterId, std::string_view period,
                    std::optional<double> unitCost, DashboardExtras extras = {});
// The dashboard of an ERT id that is not stored.
Json emptyDashboard(std::string_view period);

}  // namespace quillaby::api
