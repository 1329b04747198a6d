/*
 * Resolves a meter kind's tariff from Settings and builds tariff::Pricer objects from the
 * roll-up's hourly usage. tariffOf is the shared first step. cycleCostSoFar prices the current
 * billing cycle from its first day to now. pricerFor gathers the hours before and after a start
 * time in that time's billing cycle and hands them to a pricer along with the parsed start.
 */
#include "db/tariffs.h"

#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>
#include <set>

#include "db/rollup.h"
#include "db/settings.h"
#include "meter/usage.h"
#include "util/integer.h"

namespace quillaby::db {
namespace tariff = meter::tariff;
tariff::Tariff tariffOf(ServerDatabase& db, meter::MeterKind kind) {
    Settings settings(db);
    // A stored tariff takes precedence over a unit cost; an empty Tariff returned here means the
    // kind has no price.
    if (auto stored = settings.tariff(kind)) return std::move(*stored);
    const auto unitCost = settings.unitCost(kind);
    if (!unitCost) return {};
    return tariff::flatTariff(*unitCost, settings.currency());
}

std::optional<CycleCost> cycleCostSoFar(ServerDatabase& db, std::int64_t meterId,
                                        std::string_view kind, std::int64_t now) {
    const meter::MeterKind meterKind = meter::kindFromName(kind);
    tariff::Tariff periods = tariffOf(db, meterKind);
    if (periods.empty()) return std::nullopt;
    constexpr std::int64_t kDay = 24 * meter::usage::kHour;
    Settings settings(db);
    const int day = settings.billDay();
    // Floor division keeps times before the epoch on the earlier day: now = −1 gives (−1 − kDay +
    // 1) / kDay = −1 rather than 0.
    const std::int64_t today = now >= 0 ? now / kDay : (now - kDay + 1) / kDay;
    const std::int64_t start = tariff::billingCycle(today, day).first;
    const tariff::Period* current = tariff::periodOn(periods, today);
    std::optional<std::string> currency =
        current && current->currency ? current->currency : settings.currency();
    const double scale = meter::unitsOf(meterKind, meter::kDefaultWaterUnit).scale;
    const std::string startText = meter::usage::timeText(start * kDay);
    std::vector<tariff::HourUse> hours;
    double raw = 0;
    // Each hour feeds the pricer, while raw sums the usage that, passed through usageSum and
    // scaled, becomes the cycle's total.
    for (const UsageHour& h : db.usageSince(meterId, startText).hours) {
        hours.push_back({h.hour, h.usage});
        raw += h.usage;
    }
    const double usage = usageSum(raw) * scale;
    const tariff::Pricer pricer(std::move(periods), day, scale, std::move(hours));
    const auto cost = pricer.cost(usage, start * kDay, now, true);
    // A missing or non-finite cost (NaN or infinity) yields no CycleCost.
    if (!cost || !std::isfinite(*cost)) return std::nullopt;
    return CycleCost{*cost, std::move(currency), start};
}

tariff::Pricer pricerFor(ServerDatabase& db, std::int64_t meterId, tariff::Tariff periods, int day,
                         double scale, const std::string& fromText) {
    std::vector<tariff::HourUse> hours;
    // One flat price prices every span by its usage alone: no hours needed.
    const bool oneFlatPrice =
        periods.size() == 1 && periods.front().pricing == tariff::Pricing::flat;
    // With no periods, or one flat price, no hours are loaded and the pricer gets an empty list.
    if (!periods.empty() && !oneFlatPrice) {
        const auto from = meter::usage::parseTime(fromText);
        // An unparsable fromText skips the earlier hours of the cycle but still loads the window
        // from fromText, and the pricer's start becomes the lowest int64.
        if (from) {
            constexpr std::int64_t kDay = 24 * meter::usage::kHour;
            const std::int64_t fromDay = *from >= 0 ? *from / kDay : (*from - kDay + 1) / kDay;
            const std::int64_t cycleStart = tariff::billingCycle(fromDay, day).first;
            // The window runs from the cycle's first day to the start of from's hour, so these
            // hours precede those loaded from fromText.
            const UsageWindow before =
                db.usageWindowBetween(meterId, meter::usage::timeText(cycleStart * kDay),
                                      meter::usage::timeText(meter::usage::hourStart(*from)));
            for (const UsageHour& h : before.hours) hours.push_back({h.hour, h.usage});
        }
        for (const UsageHour& h : db.usageSince(meterId, fromText).hours)
            hours.push_back({h.hour, h.usage});
    }
    return tariff::Pricer(
        std::move(periods), day, scale, std::move(hours),
        meter::usage::parseTime(fromText).value_or(std::numeric_limits<std::int64_t>::min()));
}

}  // namespace quillaby::db
