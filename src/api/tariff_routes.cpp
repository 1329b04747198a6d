/*
 * Reads and writes the tariffs (the bill day and one tariff per priced kind) and builds a meter's
 * bill. buildBill works in local clock microseconds and whole day numbers. It loads the meter's
 * hourly usage once, from the earliest cycle it needs, then slices that list for the current cycle
 * so far, the previous cycle and the same cycle a year ago. Each slice is priced through
 * tariff::Pricer, and the rest of the current cycle is projected. The bill route takes the ERT id
 * from the path and runs buildBill as a read job.
 */
#include "api/tariff_routes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/pricing.h"
#include "api/read_route.h"
#include "api/request_body.h"
#include "db/async/async_database.h"
#include "db/rollup.h"
#include "db/server_database.h"
#include "db/settings.h"
#include "db/tariffs.h"
#include "meter/meter.h"
#include "meter/tariff.h"
#include "meter/usage.h"
#include "util/integer.h"

namespace quillaby::api {
namespace tariff = meter::tariff;
namespace {

constexpr std::array<meter::MeterKind, 3> kKinds{meter::MeterKind::electric, meter::MeterKind::gas,
                                                 meter::MeterKind::water};
constexpr std::int64_t kHour = meter::usage::kHour;
constexpr std::int64_t kDay = 24 * kHour;
// The recent daily rate is the usage of this many days before now.
constexpr std::int64_t kRateDays = 7;

std::int64_t dayOf(std::int64_t at) {
    // Floor division, so instants before zero fall on the earlier day. For at = -1: (-1 - kDay +
    // 1) / kDay = -1, not 0.
    return at >= 0 ? at / kDay : (at - kDay + 1) / kDay;
}

Json tariffsAnswer(db::ServerDatabase& d) {
    // Also the PUT answer, so a write replies with the tariffs as stored.
    Json out{{"bill_day", db::Settings(d).billDay()}};
    for (const meter::MeterKind kind : kKinds)
        out[std::string(meter::kindName(kind))] = tariff::tariffJson(db::tariffOf(d, kind));
    return out;
}

Json real(double value) {
    // NaN or infinity never reach the JSON; they answer as an ApiError.
    if (!std::isfinite(value)) throw ApiError("cost out of range");
    return Json(value);
}

Json optionalReal(const std::optional<double>& value) {
    // An empty optional, where the pricer gave no cost, becomes JSON null.
    return value ? real(*value) : Json(nullptr);
}

// The hours of [from, to) (local clock microseconds), whole hours from the roll-up, with the
// hour under way when the span reaches now.
std::vector<tariff::HourUse> hoursOf(db::ServerDatabase& d, std::int64_t meterId, std::int64_t from,
                                     std::int64_t to, std::int64_t now) {
    std::vector<tariff::HourUse> hours;
    const std::string fromText = meter::usage::timeText(from);
    // A span reaching past now reads everything since from, so the hour under way is included. The
    // h.hour < to test then trims hours at or after to.
    const db::UsageWindow window =
        to > now ? d.usageSince(meterId, fromText)
                 : d.usageWindowBetween(meterId, fromText, meter::usage::timeText(to));
    for (const db::UsageHour& h : window.hours)
        if (h.hour < to) hours.push_back({h.hour, h.usage});
    return hours;
}

double rawSum(const std::vector<tariff::HourUse>& hours, std::int64_t from, std::int64_t to) {
    double sum = 0;
    for (const auto& h : hours)
        if (h.hour >= from && h.hour < to) sum += h.raw;
    return db::usageSum(sum);
}

// A span of whole days, with the end exclusive.
struct Cycle {
    std::int64_t start;  // day numbers, [start, end)
    std::int64_t end;
};

Json cycleJson(const Cycle& c) {
    // The end day printed is the last day inside the cycle: start 100 and end 130 print days 100
    // and 129.
    return Json{{"start", tariff::dayText(c.start)}, {"end", tariff::dayText(c.end - 1)}};
}

}  // namespace

Json buildBill(db::ServerDatabase& d, std::int64_t meterId, std::int64_t ertId) {
    const std::string kind = d.meterKind(meterId).value_or("unknown");
    const meter::MeterKind meterKind = meter::kindFromName(kind);
    // Usage and costs use the default water unit's scale, while the unit reported follows the
    // water unit setting.
    const double scale = meter::unitsOf(meterKind, meter::kDefaultWaterUnit).scale;
    const meter::Units units = meter::unitsOf(meterKind, db::Settings(d).waterUnit());
    const KindPricing pricing = kindPricing(d, kind, std::nullopt);
    const std::int64_t now = clockNow();
    const std::int64_t today = dayOf(now);
    const auto [curStart, curEnd] = tariff::billingCycle(today, pricing.billDay);
    const Cycle current{curStart, curEnd};
    // The previous cycle is the one holding the day before the current start, and it ends where
    // the current one starts.
    const Cycle previous{tariff::billingCycle(curStart - 1, pricing.billDay).first, curStart};
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned dd = 0;
    util::civilFromDays(curStart, y, m, dd);
    // The year-ago cycle starts on the same calendar date one year before the current start, and
    // its end comes from billingCycle of that day.
    const std::int64_t yearAgoStart = util::daysFromCivil(y - 1, m, dd);
    const Cycle yearAgo{yearAgoStart, tariff::billingCycle(yearAgoStart, pricing.billDay).second};

    const auto first = d.firstReadingTime(meterId);
    const std::optional<std::int64_t> firstAt =
        first ? meter::usage::parseTime(*first) : std::nullopt;
    // False for every span when the meter has no readings. Otherwise it is true only when the
    // first reading is at or before from.
    const auto covered = [&](std::int64_t from) { return firstAt && *firstAt <= from; };

    // Hours from the year-ago cycle on when it is covered, else from the previous one.
    const std::int64_t loadFrom = covered(yearAgo.start * kDay) ? yearAgo.start : previous.start;
    const std::vector<tariff::HourUse> hours =
        hoursOf(d, meterId, std::min(loadFrom, previous.start) * kDay, now + kHour, now);

    // A whole past cycle: its usage and cost.
    const auto pastCycle = [&](const Cycle& c) {
        std::vector<tariff::HourUse> own;
        for (const auto& h : hours)
            if (h.hour >= c.start * kDay && h.hour < c.end * kDay) own.push_back(h);
        const double usage = rawSum(own, c.start * kDay, c.end * kDay) * scale;
        const tariff::Pricer pricer(pricing.tariff, pricing.billDay, scale, own);
        Json j = cycleJson(c);
        j["usage"] = real(usage);
        // The past cycle's hours are priced together with its usage over its whole span.
        j["cost"] = optionalReal(pricer.cost(usage, c.start * kDay, c.end * kDay, true));
        // A cycle whose start comes before the first reading is still answered, but marked
        // incomplete.
        j["complete"] = covered(c.start * kDay);
        return j;
    };

    // The cycle so far.
    std::vector<tariff::HourUse> sofar;
    for (const auto& h : hours)
        if (h.hour >= current.start * kDay) sofar.push_back(h);
    // The end now + kHour takes in the hour under way.
    const double usage = rawSum(sofar, current.start * kDay, now + kHour) * scale;
    const std::int64_t cycleFrom = current.start * kDay;
    const std::int64_t cycleTo = current.end * kDay;
    const tariff::Pricer soFarPricer(pricing.tariff, pricing.billDay, scale, sofar);
    Json cur = cycleJson(current);
    cur["days"] = current.end - current.start;
    // A fractional day count: 36 hours after the cycle's start gives 1.5.
    cur["days_so_far"] = real(static_cast<double>(now - cycleFrom) / static_cast<double>(kDay));
    cur["usage"] = real(usage);
    // The cost so far stops at now, not at the cycle's end.
    cur["cost"] = optionalReal(soFarPricer.cost(usage, cycleFrom, now, true));

    // Projection: the rest of the cycle (from now to its end) is expected to use the mean of
    // two estimates: the recent daily rate (the last 7 days, or the meter's history when it
    // is shorter) over the time left, and what the last cycles (the previous one, and the
    // same cycle a year ago when the readings reach back to it) used over the same days of
    // their own, scaled to the time left. That usage is spread over the hours left in the
    // shape of the last 7 days' hours of the week, and priced with the hours so far through
    // the tariff, with the fixed charge of the whole cycle.
    const double left = static_cast<double>(cycleTo - now);
    std::optional<double> rateEstimate;
    const std::int64_t rateFrom =
        firstAt ? meter::usage::hourStart(std::max(now - kRateDays * kDay, *firstAt)) : now;
    // Needs at least a day of history. The rate scales the window's usage to the time left: 70
    // used over 7 days with 10 days left gives 100.
    if (firstAt && now - rateFrom >= kDay) {
        const double recent = rawSum(hours, rateFrom, now + kHour);
        rateEstimate = recent * left / static_cast<double>(now - rateFrom);
    }
    std::vector<double> cycleEstimates;
    for (const Cycle& c : {previous, yearAgo}) {
        if (!covered(c.start * kDay)) continue;
        // The same offset into the past cycle as now is into the current one. The estimate counts
        // from the next whole hour after that point to the cycle's end, scaled to the time left. A
        // past cycle shorter than the time elapsed so far gives nothing.
        const std::int64_t sameFrom = c.start * kDay + (now - cycleFrom);
        const std::int64_t length = c.end * kDay - sameFrom;
        if (length <= 0) continue;
        cycleEstimates.push_back(
            rawSum(hours, meter::usage::hourStart(sameFrom) + kHour, c.end * kDay) * left /
            static_cast<double>(c.end * kDay - (meter::usage::hourStart(sameFrom) + kHour)));
    }
    std::optional<double> restRaw;
    // With a rate of 100 and cycle estimates of 30 and 50, the rest is (100 + 40) / 2 = 70.
    // Without a rate estimate there is no projection, even when cycle estimates exist.
    if (rateEstimate && !cycleEstimates.empty()) {
        double mean = 0;
        for (double e : cycleEstimates) mean += e;
        restRaw = (*rateEstimate + mean / static_cast<double>(cycleEstimates.size())) / 2;
    } else if (rateEstimate) {
        restRaw = rateEstimate;
    }
    Json projectedUsage = nullptr;
    Json projectedCost = nullptr;
    if (restRaw) {
        // The shape of a week: each hour of the week's share of the last 7 days.
        std::array<double, 7 * 24> shape{};
        const std::int64_t weekFrom = meter::usage::hourStart(now) - kRateDays * kDay;
        for (const auto& h : hours) {
            if (h.hour < weekFrom || h.hour >= meter::usage::hourStart(now)) continue;
            shape[static_cast<std::size_t>(meter::usage::weekday(h.hour) * 24 +
                                           meter::usage::hourOfDay(h.hour))] += h.raw;
        }
        std::vector<tariff::HourUse> projected = sofar;
        const std::int64_t nowHour = meter::usage::hourStart(now);
        std::vector<std::pair<std::int64_t, double>> slots;  // hour, weight
        double total = 0;
        // A week with no usage at all gives every hour left the same weight.
        bool flat = true;
        for (double s : shape) flat = flat && s == 0;
        for (std::int64_t h = nowHour; h < cycleTo; h += kHour) {
            // Only the part of each hour inside [now, cycle end) counts: 15 minutes into the hour
            // under way, its part is 0.75.
            const double part =
                static_cast<double>(std::min(h + kHour, cycleTo) - std::max(h, now)) /
                static_cast<double>(kHour);
            const double weight =
                part * (flat ? 1.0
                             : shape[static_cast<std::size_t>(meter::usage::weekday(h) * 24 +
                                                              meter::usage::hourOfDay(h))]);
            slots.emplace_back(h, weight);
            total += weight;
        }
        for (const auto& [h, weight] : slots) {
            // Each slot gets its weight's share of the rest, or nothing when the weights total
            // zero. The hour under way is already the last of sofar, so its share is added there
            // rather than pushed as a second entry.
            const double add = total > 0 ? *restRaw * weight / total : 0;
            if (!projected.empty() && projected.back().hour == h)
                projected.back().raw += add;
            else
                projected.push_back({h, add});
        }
        // Usage so far plus the projected rest, scaled, priced over the whole cycle with the
        // projected hours.
        const double wholeUsage = (rawSum(sofar, cycleFrom, now + kHour) + *restRaw) * scale;
        projectedUsage = real(wholeUsage);
        const tariff::Pricer pricer(pricing.tariff, pricing.billDay, scale, projected);
        projectedCost = optionalReal(pricer.cost(wholeUsage, cycleFrom, cycleTo, true));
    }
    cur["projected_usage"] = std::move(projectedUsage);
    cur["projected_cost"] = std::move(projectedCost);

    Json out{{"ert_id", ertId},
             {"kind", kind},
             {"unit", units.unit ? Json(*units.unit) : Json(nullptr)},
             {"currency", pricing.currency ? Json(*pricing.currency) : Json(nullptr)},
             {"bill_day", pricing.billDay},
             {"current", std::move(cur)},
             {"previous", pastCycle(previous)},
             {"year_ago", covered(yearAgo.start * kDay) ? pastCycle(yearAgo) : Json(nullptr)}};
    return out;
}

TariffRoutes::TariffRoutes(db::AsyncDatabase& database) : _db(database) {}

awaitable<Answer> TariffRoutes::get(const Request&, const Target&) {
    auto route = [](db::ServerDatabase& d) { return json(tariffsAnswer(d)); };
    co_return co_await readRoute(_db, std::move(route));
}

awaitable<Answer> TariffRoutes::put(const Request& request, const Target&) {
    const Json body = parseObject(request.body, {"bill_day", "electric", "gas", "water"});
    std::optional<int> day;
    std::vector<std::pair<meter::MeterKind, tariff::Tariff>> tariffs;
    try {
        // Only keys present are parsed. A TariffError becomes a 400 with its message, and any
        // other exception passes through unchanged.
        if (body.contains("bill_day")) day = tariff::parseBillDay(body["bill_day"]);
        for (const meter::MeterKind kind : kKinds) {
            const std::string name(meter::kindName(kind));
            if (body.contains(name))
                tariffs.emplace_back(kind, tariff::parseTariff(body[name], quotedKey(name)));
        }
    } catch (const tariff::TariffError& e) {
        throw HttpError(400, e.what());
    }
    // The day and the tariffs are captured by value for the write job, whose answer is read back
    // after storing.
    auto store = [day, tariffs](db::ServerDatabase& d) {
        db::Settings(d).setTariffs(day, tariffs);
        return json(tariffsAnswer(d));
    };
    co_return co_await _db.write(std::move(store));
}

awaitable<Answer> TariffRoutes::bill(const Request&, const Target& target) {
    auto route = [target](db::ServerDatabase& d) {
        // For /api/meters/E/bill the segments are api, meters, E, bill, so index 2 holds the ERT
        // id.
        const auto ertId = util::parseInteger(target.segments[2]);
        if (!ertId) throw HttpError(400, "invalid ert_id");
        const auto meterId = d.getMeterIdByErtId(*ertId);
        // An ERT id that parses but has no stored meter answers 404.
        if (!meterId) throw HttpError(404, "no meter with ert_id " + std::to_string(*ertId));
        return json(buildBill(d, *meterId, *ertId));
    };
    co_return co_await readRoute(_db, std::move(route));
}

}  // namespace quillaby::api
