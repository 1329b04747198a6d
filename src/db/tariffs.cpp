#include "db/tariffs.h"

#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>
#include <set>

#include "db/owner_store.h"
#include "db/rollup.h"
#include "meter/usage.h"
#include "util/integer.h"

namespace quillaby::db {
namespace tariff = meter::tariff;
namespace {

void warnOnce(const std::string& key) {
    static std::mutex mutex;
    static std::set<std::string> warned;
    std::lock_guard lock(mutex);
    if (warned.insert(key).second) {
        std::cerr << "Warning: setting '" + key +
                         "' is not a list of price periods; the kind is priced by its unit cost\n"
                  << std::flush;
    }
}

void removeSetting(ServerDatabase& db, std::string_view key) {
    Statement& st = db.statement("DELETE FROM settings WHERE key=?");
    ResetOnExit guard(st);
    st.bindAll(key);
    st.run();
}

std::string priceText(double price) {
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, price);
    return ec == std::errc{} ? std::string(text, end) : std::string("0");
}

}  // namespace

std::string tariffKey(std::string_view kind) {
    return "tariff_" + std::string(kind);
}

std::string unitCostKey(std::string_view kind) {
    return "unit_cost_" + std::string(kind);
}

int billDay(ServerDatabase& db) {
    const auto text = db.getSetting(kBillDayKey);
    const auto day = text ? util::parseInteger(*text) : std::nullopt;
    if (!day || *day < tariff::kMinBillDay || *day > tariff::kMaxBillDay) return kDefaultBillDay;
    return static_cast<int>(*day);
}

std::optional<tariff::Tariff> storedTariff(ServerDatabase& db, std::string_view kind) {
    const std::string key = tariffKey(kind);
    const auto text = db.getSetting(key);
    if (!text) return std::nullopt;
    try {
        return tariff::parseTariff(tariff::Json::parse(*text), key);
    } catch (const std::exception&) {
        warnOnce(key);
        return std::nullopt;
    }
}

std::optional<double> unitCostOf(ServerDatabase& db, std::string_view kind) {
    const auto text = db.getSetting(unitCostKey(kind));
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    if (digits.front() == '+') digits.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

tariff::Tariff tariffOf(ServerDatabase& db, std::string_view kind, std::optional<double> unitCost) {
    if (auto stored = storedTariff(db, kind)) return std::move(*stored);
    if (!unitCost) return {};
    return tariff::flatTariff(*unitCost, db.getSetting(kCurrencyKey));
}

void storeTariffs(ServerDatabase& db, std::optional<int> day,
                  const std::map<std::string, tariff::Tariff>& tariffs) {
    Transaction transaction(db.connection(), Transaction::Behavior::immediate);
    if (day) db.setSetting(kBillDayKey, std::to_string(*day));
    for (const auto& [kind, periods] : tariffs) {
        db.setSetting(tariffKey(kind), tariff::tariffJson(periods).dump());
        if (!periods.empty() && periods.front().pricing == tariff::Pricing::flat)
            db.setSetting(unitCostKey(kind), priceText(periods.front().price));
        else
            removeSetting(db, unitCostKey(kind));
    }
    transaction.commit();
}

void storeUnitCosts(ServerDatabase& db,
                    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes,
                    const std::map<std::string, std::optional<double>>& costs) {
    Transaction transaction(db.connection(), Transaction::Behavior::immediate);
    for (const auto& [key, value] : changes) {
        if (value)
            db.setSetting(key, *value);
        else
            removeSetting(db, key);
    }
    for (const auto& [kind, cost] : costs) {
        auto stored = storedTariff(db, kind);
        if (!stored) continue;  // the unit cost is the whole tariff
        if (!cost) {
            if (!stored->empty()) stored->erase(stored->begin());
        } else if (stored->empty()) {
            *stored = tariff::flatTariff(*cost, db.getSetting(kCurrencyKey));
        } else {
            tariff::Period& first = stored->front();
            first.pricing = tariff::Pricing::flat;
            first.price = *cost;
            first.tiers.clear();
            first.bands.clear();
        }
        db.setSetting(tariffKey(kind), tariff::tariffJson(*stored).dump());
    }
    transaction.commit();
}

std::optional<CycleCost> cycleCostSoFar(ServerDatabase& db, std::int64_t meterId,
                                        std::string_view kind, std::int64_t now) {
    tariff::Tariff periods = tariffOf(db, kind, unitCostOf(db, kind));
    if (periods.empty()) return std::nullopt;
    constexpr std::int64_t kDay = 24 * meter::usage::kHour;
    const int day = billDay(db);
    const std::int64_t today = now >= 0 ? now / kDay : (now - kDay + 1) / kDay;
    const std::int64_t start = tariff::billingCycle(today, day).first;
    const tariff::Period* current = tariff::periodOn(periods, today);
    std::optional<std::string> currency =
        current && current->currency ? current->currency : db.getSetting(kCurrencyKey);
    const double scale = meter::unitsOf(meter::kindFromName(kind), meter::kDefaultWaterUnit).scale;
    const std::string startText = meter::usage::timeText(start * kDay);
    std::vector<tariff::HourUse> hours;
    double raw = 0;
    for (const UsageHour& h : db.usageSince(meterId, startText).hours) {
        hours.push_back({h.hour, h.usage});
        raw += h.usage;
    }
    const double usage = usageSum(raw) * scale;
    const tariff::Pricer pricer(std::move(periods), day, scale, std::move(hours));
    const auto cost = pricer.cost(usage, start * kDay, now, true);
    if (!cost || !std::isfinite(*cost)) return std::nullopt;
    return CycleCost{*cost, std::move(currency), start};
}

tariff::Pricer pricerFor(ServerDatabase& db, std::int64_t meterId, tariff::Tariff periods, int day,
                         double scale, const std::string& fromText) {
    std::vector<tariff::HourUse> hours;
    // One flat price prices every span by its usage alone: no hours needed.
    const bool oneFlatPrice =
        periods.size() == 1 && periods.front().pricing == tariff::Pricing::flat;
    if (!periods.empty() && !oneFlatPrice) {
        const auto from = meter::usage::parseTime(fromText);
        if (from) {
            constexpr std::int64_t kDay = 24 * meter::usage::kHour;
            const std::int64_t fromDay = *from >= 0 ? *from / kDay : (*from - kDay + 1) / kDay;
            const std::int64_t cycleStart = tariff::billingCycle(fromDay, day).first;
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
