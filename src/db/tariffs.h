#pragma once
// The household's tariffs and the hours that price a meter's span.
//
// A kind without a stored list of price periods is priced by its unit cost as one flat price
// from the beginning of time, so that a server set up before tariffs existed prices as it
// always did.
// Thread safety: as ServerDatabase (the database thread that owns it).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/server_database.h"
#include "meter/tariff.h"

namespace quillaby::db {

// The kind's tariff: its stored list of price periods, else its unit cost as a flat price
// from the beginning of time in the currency setting, else none (db/settings.h).
meter::tariff::Tariff tariffOf(ServerDatabase& db, meter::MeterKind kind);

// The cost of a meter's billing cycle so far, for Home Assistant's cost sensor.
struct CycleCost {
    double cost;
    std::optional<std::string> currency;  // of the period in force now, else the setting
    std::int64_t startDay;                // the cycle's first day (day number)
};
// None when the kind has no price. `now` in local clock microseconds.
std::optional<CycleCost> cycleCostSoFar(ServerDatabase& db, std::int64_t meterId,
                                        std::string_view kind, std::int64_t now);

// A pricer for one meter from the local clock time `from` on (microseconds; `fromText` the same
// time as the window's bound text): the roll-up's hours from the start of the billing cycle of
// `from`, then the meter's window from `fromText` (its first hour cut there).
meter::tariff::Pricer pricerFor(ServerDatabase& db, std::int64_t meterId,
                                meter::tariff::Tariff tariff, int billDay, double scale,
                                const std::string& fromText);

}  // namespace quillaby::db
