/*
 * Picks how a meter kind's usage is priced, in one order: a unit cost given by the request becomes
 * a flat tariff with the currency setting; else the kind's stored tariff, with unit cost and
 * currency taken from the period in force today; else the kind's unit cost setting. The bill day
 * always comes from settings.
 */
#include "api/pricing.h"

#include "db/server_database.h"
#include "db/settings.h"
#include "meter/usage.h"
#include "util/time.h"

namespace quillaby::api {

std::int64_t clockNow() {
    // Formats the local time as text and parses it back, so the count follows the local wall
    // clock; a failed parse gives 0.
    return meter::usage::parseTime(util::localTimeText(util::now())).value_or(0);
}

KindPricing kindPricing(db::ServerDatabase& db, std::string_view kind,
                        std::optional<double> requestUnitCost) {
    KindPricing pricing;
    db::Settings settings(db);
    const meter::MeterKind meterKind = meter::kindFromName(kind);
    pricing.billDay = settings.billDay();
    const std::optional<std::string> currency = settings.currency();
    if (requestUnitCost) {
        pricing.tariff = meter::tariff::flatTariff(*requestUnitCost, currency);
        pricing.unitCost = requestUnitCost;
        pricing.currency = currency;
        return pricing;
    }
    if (auto stored = settings.tariff(meterKind)) {
        pricing.tariff = std::move(*stored);
        constexpr std::int64_t kDay = 24 * meter::usage::kHour;
        const meter::tariff::Period* today =
            meter::tariff::periodOn(pricing.tariff, clockNow() / kDay);
        // A non-flat period, or none today, leaves unitCost empty while the tariff still holds the
        // full schedule.
        if (today && today->pricing == meter::tariff::Pricing::flat)
            pricing.unitCost = today->price;
        pricing.currency = today && today->currency ? today->currency : currency;
        return pricing;
    }
    // Before tariffs: the unit cost, a text that is no number counting as no price.
    pricing.unitCost = settings.unitCost(meterKind);
    if (pricing.unitCost) pricing.tariff = meter::tariff::flatTariff(*pricing.unitCost, currency);
    pricing.currency = currency;
    return pricing;
}

}  // namespace quillaby::api
