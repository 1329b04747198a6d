#include "api/pricing.h"

#include "api/real_number.h"
#include "db/owner_store.h"
#include "db/server_database.h"
#include "db/tariffs.h"
#include "meter/usage.h"
#include "util/time.h"

namespace quillaby::api {

std::int64_t clockNow() {
    return meter::usage::parseTime(util::localTimeText(util::now())).value_or(0);
}

KindPricing kindPricing(db::ServerDatabase& db, std::string_view kind,
                        std::optional<double> requestUnitCost) {
    KindPricing pricing;
    pricing.billDay = db::billDay(db);
    const std::optional<std::string> currency = db.getSetting(db::kCurrencyKey);
    if (requestUnitCost) {
        pricing.tariff = meter::tariff::flatTariff(*requestUnitCost, currency);
        pricing.unitCost = requestUnitCost;
        pricing.currency = currency;
        return pricing;
    }
    if (auto stored = db::storedTariff(db, kind)) {
        pricing.tariff = std::move(*stored);
        constexpr std::int64_t kDay = 24 * meter::usage::kHour;
        const meter::tariff::Period* today =
            meter::tariff::periodOn(pricing.tariff, clockNow() / kDay);
        if (today && today->pricing == meter::tariff::Pricing::flat)
            pricing.unitCost = today->price;
        pricing.currency = today && today->currency ? today->currency : currency;
        return pricing;
    }
    // Before tariffs: the unit cost, a text that is no number counting as no price.
    const std::string key = db::unitCostKey(kind);
    pricing.unitCost = storedUnitCost(key, db.getSetting(key));
    if (pricing.unitCost) pricing.tariff = meter::tariff::flatTariff(*pricing.unitCost, currency);
    pricing.currency = currency;
    return pricing;
}

}  // namespace quillaby::api
