#pragma once
// The household's tariffs as the settings hold them, and the hours that price a meter's span.
//
// A kind's tariff is stored as its list of price periods (tariff_electric, tariff_gas,
// tariff_water: the JSON of GET /api/settings/tariffs). A kind without a stored list is priced
// by its unit cost (unit_cost_<kind>) as one flat price from the beginning of time, so that a
// server set up before tariffs existed prices as it always did. The first period, when it is
// flat, is the kind's unit cost: each of the two settings follows what is written to the other.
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

// The day of the month a billing cycle starts on, 1 to 28; 1 when not set.
inline constexpr std::string_view kBillDayKey = "bill_day";
inline constexpr int kDefaultBillDay = 1;
// "tariff_" followed by the kind.
std::string tariffKey(std::string_view kind);
std::string unitCostKey(std::string_view kind);

int billDay(ServerDatabase& db);
// The kind's stored list of price periods; none when there is none (or it cannot be read: a
// text changed by hand, said once on standard error).
std::optional<meter::tariff::Tariff> storedTariff(ServerDatabase& db, std::string_view kind);
// The kind's tariff: the stored list, else `unitCost` (the kind's unit cost, which the caller
// has read) as a flat price from the beginning of time in the currency setting, else none.
meter::tariff::Tariff tariffOf(ServerDatabase& db, std::string_view kind,
                               std::optional<double> unitCost);
// The unit cost setting of a kind read as a number; a text that is no finite number is none.
std::optional<double> unitCostOf(ServerDatabase& db, std::string_view kind);

// Writes the bill day (when given) and each kind's list in one transaction, with the unit cost
// of each kind following its first period.
void storeTariffs(ServerDatabase& db, std::optional<int> billDay,
                  const std::map<std::string, meter::tariff::Tariff>& tariffs);
// Writes the unit cost settings (and the currency) of `changes` in one transaction, in which
// the first period of each kind's stored list takes the kind's new flat price from `costs`
// (none: the first period goes).
void storeUnitCosts(ServerDatabase& db,
                    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes,
                    const std::map<std::string, std::optional<double>>& costs);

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
