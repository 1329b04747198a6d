/*
 * Reads a kind's tariff from JSON into periods, checks each member with a message that names its
 * place, writes the tariff back, and prices metered hours under it. parseTariff builds each Period
 * through parsePeriod, parseTiers and parseBands. Pricer needs a tariff in date order: its
 * constructor prices each hour once, carrying the units used so far in the billing cycle for
 * tiers, and energyCost, fixedCharge and cost then sum those stored figures over any span. Day
 * numbers come from local-clock microseconds by floor division, so times before 1970 fall on
 * negative days.
 */
#include "meter/tariff.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "meter/usage.h"
#include "util/time.h"

namespace quillaby::meter::tariff {
namespace {

constexpr std::int64_t kDay = 24 * usage::kHour;
constexpr double kMaxPrice = 1e9;
constexpr std::size_t kMaxCurrencyLength = 8;
constexpr std::size_t kMaxPeriods = 100;
constexpr std::size_t kMaxParts = 50;  // tiers or bands of a period

// Rounds toward minus infinity, unlike the / operator: floorDiv(-1, kDay) is 0 - 1 = -1, so the
// last microsecond before 1970-01-01 falls on day -1 and not on day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

std::int64_t dayOf(std::int64_t at) {
    return floorDiv(at, kDay);
}

// Every parse error goes through here, so each TariffError message starts with the path of the
// faulty member, such as 'electric'[0].tiers[1].up_to.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw TariffError(where + " " + what);
}

// Refuses non-numbers, NaN, infinities, negatives and anything above kMaxPrice; the same check
// serves prices, fixed charges and tier bounds, so an up_to is also capped at 1e9.
double priceOf(const Json& value, const std::string& where) {
    if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0 ||
        value.get<double>() > kMaxPrice)
        fail(where, "must be a number from 0 to 1000000000");
    return value.get<double>();
}

int integerIn(const Json& value, int low, int high, const std::string& where) {
    if (!value.is_number_integer() || value.get<std::int64_t>() < low ||
        value.get<std::int64_t>() > high)
        fail(where,
             "must be an integer from " + std::to_string(low) + " to " + std::to_string(high));
    return static_cast<int>(value.get<std::int64_t>());
}

void onlyKeys(const Json& object, std::initializer_list<std::string_view> allowed,
              const std::string& where) {
    if (!object.is_object()) fail(where, "must be an object");
    for (const auto& [key, value] : object.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            fail(where, "has no member '" + key + "'");
    }
}

// Tier bounds must rise strictly from above 0, and only the last tier is open: [{up_to: 100,
// price: 0.1}, {up_to: null, price: 0.2}] passes, while a null first bound, a number in the last
// tier, or a second bound of 100 or less fails.
std::vector<Tier> parseTiers(const Json& list, const std::string& where) {
    if (!list.is_array() || list.empty() || list.size() > kMaxParts)
        fail(where, "must be a list of 1 to 50 tiers");
    std::vector<Tier> tiers;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        onlyKeys(list[i], {"up_to", "price"}, at);
        if (!list[i].contains("up_to") || !list[i].contains("price"))
            fail(at, "must have 'up_to' and 'price'");
        Tier tier;
        tier.price = priceOf(list[i]["price"], at + ".price");
        const Json& upTo = list[i]["up_to"];
        const bool last = i + 1 == list.size();
        if (upTo.is_null()) {
            if (!last) fail(at + ".up_to", "may be null only in the last tier");
        } else {
            if (last) fail(at + ".up_to", "must be null in the last tier (it holds the rest)");
            tier.upTo = priceOf(upTo, at + ".up_to");
            // Only the last tier may be unbounded, so the tier before always has a bound here;
            // value_or(0) gives the first tier a floor of 0, which makes an up_to of 0 fail.
            if (*tier.upTo <= (tiers.empty() ? 0.0 : tiers.back().upTo.value_or(0)))
                fail(at + ".up_to", "must be above the tier before");
        }
        tiers.push_back(tier);
    }
    return tiers;
}

std::vector<Band> parseBands(const Json& list, const std::string& where) {
    if (!list.is_array() || list.size() > kMaxParts)
        fail(where, "must be a list of at most 50 bands");
    std::vector<Band> bands;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        onlyKeys(list[i], {"days", "hours", "months", "price"}, at);
        if (!list[i].contains("days") || !list[i].contains("hours") || !list[i].contains("price"))
            fail(at, "must have 'days', 'hours' and 'price'");
        Band band;
        const Json& days = list[i]["days"];
        const std::string dayText = days.is_string() ? days.get<std::string>() : "";
        if (dayText == "weekdays")
            band.days = Days::weekdays;
        else if (dayText == "weekends")
            band.days = Days::weekends;
        else if (dayText == "all")
            band.days = Days::all;
        else
            fail(at + ".days", "must be weekdays, weekends or all");
        const Json& hours = list[i]["hours"];
        // Hours are half-open, so [7, 19] covers 07:00 to 18:59 and [0, 24] covers the whole day.
        if (!hours.is_array() || hours.size() != 2 || !hours[0].is_number_integer() ||
            !hours[1].is_number_integer() || hours[0].get<std::int64_t>() < 0 ||
            hours[0].get<std::int64_t>() >= hours[1].get<std::int64_t>() ||
            hours[1].get<std::int64_t>() > 24)
            fail(at + ".hours", "must be [start, end) in hours with 0 <= start < end <= 24");
        band.startHour = static_cast<int>(hours[0].get<std::int64_t>());
        band.endHour = static_cast<int>(hours[1].get<std::int64_t>());
        // A missing or null months member leaves the list empty, which hourPrice reads as every
        // month; a given list must be non-empty and name each month once.
        if (list[i].contains("months") && !list[i]["months"].is_null()) {
            const Json& months = list[i]["months"];
            if (!months.is_array() || months.empty() || months.size() > 12)
                fail(at + ".months", "must be a list of months from 1 to 12");
            for (const Json& m : months) {
                const int month = integerIn(m, 1, 12, at + ".months");
                if (std::find(band.months.begin(), band.months.end(), month) != band.months.end())
                    fail(at + ".months", "names a month twice");
                band.months.push_back(month);
            }
        }
        band.price = priceOf(list[i]["price"], at + ".price");
        bands.push_back(std::move(band));
    }
    return bands;
}

Period parsePeriod(const Json& item, const std::string& at) {
    onlyKeys(item, {"from", "currency", "fixed_per_day", "price", "tiers", "time_of_use"}, at);
    Period period;
    const Json from = item.value("from", Json());
    const auto day = from.is_string() ? dayOfText(from.get<std::string>()) : std::nullopt;
    if (!day) fail(at + ".from", "must be a date, YYYY-MM-DD");
    period.fromDay = *day;
    // Currency is optional and null counts as absent. Its length is counted in bytes, and only
    // control bytes (below 0x20, and 0x7f) are refused, so multi-byte text passes if it fits in 8
    // bytes.
    if (item.contains("currency") && !item["currency"].is_null()) {
        const Json& currency = item["currency"];
        if (!currency.is_string() || currency.get<std::string>().empty() ||
            currency.get<std::string>().size() > kMaxCurrencyLength)
            fail(at + ".currency", "must be a text of 1 to 8 characters");
        for (char c : currency.get<std::string>()) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                fail(at + ".currency", "must be a text of 1 to 8 characters");
        }
        period.currency = currency.get<std::string>();
    }
    if (item.contains("fixed_per_day"))
        period.fixedPerDay = priceOf(item["fixed_per_day"], at + ".fixed_per_day");
    // contains() counts a member even when its value is null, so a null price still counts as one
    // of the ways and then fails in priceOf.
    const int ways = static_cast<int>(item.contains("price")) +
                     static_cast<int>(item.contains("tiers")) +
                     static_cast<int>(item.contains("time_of_use"));
    if (ways != 1) fail(at, "must have exactly one of 'price', 'tiers' and 'time_of_use'");
    if (item.contains("price")) {
        period.pricing = Pricing::flat;
        period.price = priceOf(item["price"], at + ".price");
    } else if (item.contains("tiers")) {
        period.pricing = Pricing::tiers;
        period.tiers = parseTiers(item["tiers"], at + ".tiers");
    } else {
        // Time-of-use keeps its default in the same price field a flat period uses; hourPrice
        // falls back to it when no band matches.
        const Json& tou = item["time_of_use"];
        onlyKeys(tou, {"default", "bands"}, at + ".time_of_use");
        if (!tou.contains("default") || !tou.contains("bands"))
            fail(at + ".time_of_use", "must have 'default' and 'bands'");
        period.pricing = Pricing::timeOfUse;
        period.price = priceOf(tou["default"], at + ".time_of_use.default");
        period.bands = parseBands(tou["bands"], at + ".time_of_use.bands");
    }
    return period;
}

}  // namespace

Tariff flatTariff(double price, std::optional<std::string> currency) {
    Period period;
    period.fromDay = kBeginningDay;
    period.currency = std::move(currency);
    period.price = price;
    return {period};
}

// An empty list is accepted and gives an empty tariff, which Pricer treats as having no price.
// Dates must rise strictly, which is the order periodOn's binary search depends on.
Tariff parseTariff(const Json& list, std::string_view where) {
    const std::string name(where);
    if (!list.is_array() || list.size() > kMaxPeriods)
        fail(name, "must be a list of at most 100 price periods");
    Tariff tariff;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string at = name + "[" + std::to_string(i) + "]";
        Period period = parsePeriod(list[i], at);
        if (!tariff.empty() && period.fromDay <= tariff.back().fromDay)
            fail(at + ".from", "must come after the date of the period before");
        tariff.push_back(std::move(period));
    }
    return tariff;
}

// Writes currency as null when absent, writes fixed_per_day even when it is 0, and leaves months
// out when empty; parseTariff accepts all of these forms back.
Json tariffJson(const Tariff& tariff) {
    Json list = Json::array();
    for (const Period& p : tariff) {
        Json item{{"from", dayText(p.fromDay)},
                  {"currency", p.currency ? Json(*p.currency) : Json(nullptr)},
                  {"fixed_per_day", p.fixedPerDay}};
        if (p.pricing == Pricing::flat) {
            item["price"] = p.price;
        } else if (p.pricing == Pricing::tiers) {
            Json tiers = Json::array();
            for (const Tier& t : p.tiers)
                tiers.push_back(
                    Json{{"up_to", t.upTo ? Json(*t.upTo) : Json(nullptr)}, {"price", t.price}});
            item["tiers"] = std::move(tiers);
        } else {
            Json bands = Json::array();
            for (const Band& b : p.bands) {
                Json band{{"days", b.days == Days::weekdays   ? "weekdays"
                                   : b.days == Days::weekends ? "weekends"
                                                              : "all"},
                          {"hours", Json::array({b.startHour, b.endHour})}};
                if (!b.months.empty()) band["months"] = b.months;
                band["price"] = b.price;
                bands.push_back(std::move(band));
            }
            item["time_of_use"] = Json{{"default", p.price}, {"bands", std::move(bands)}};
        }
        list.push_back(std::move(item));
    }
    return list;
}

int parseBillDay(const Json& value) {
    return integerIn(value, kMinBillDay, kMaxBillDay, "'bill_day'");
}

// Years before 1970 are refused, so every parsed day is at or after kBeginningDay. The round trip
// through the civil calendar refuses any date whose day number does not read back to the same
// month and day.
std::optional<std::int64_t> dayOfText(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) return std::nullopt;
    }
    const auto number = [&](std::size_t at, std::size_t count) {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    const int y = number(0, 4);
    const int m = number(5, 2);
    const int d = number(8, 2);
    if (y < 1970 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    const std::int64_t day =
        util::daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned dayOfMonth = 0;
    util::civilFromDays(day, year, month, dayOfMonth);
    if (static_cast<int>(month) != m || static_cast<int>(dayOfMonth) != d) return std::nullopt;
    return day;
}

std::string dayText(std::int64_t day) {
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned dayOfMonth = 0;
    util::civilFromDays(day, year, month, dayOfMonth);
    char text[16];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(year), month,
                  dayOfMonth);
    return text;
}

// A day before the bill day belongs to the cycle that began in the previous month. For example,
// with billDay 15, 2024-01-10 steps back across the year to give [2023-12-15, 2024-01-15), and
// 2024-03-20 gives [2024-03-15, 2024-04-15). Bill days up to 28 exist in every month.
std::pair<std::int64_t, std::int64_t> billingCycle(std::int64_t day, int billDay) {
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned dayOfMonth = 0;
    util::civilFromDays(day, year, month, dayOfMonth);
    const auto bill = static_cast<unsigned>(billDay);
    if (dayOfMonth < bill) {
        month = month == 1 ? 12 : month - 1;
        if (month == 12) --year;
    }
    const std::int64_t start = util::daysFromCivil(year, month, bill);
    const std::int64_t end = month == 12 ? util::daysFromCivil(year + 1, 1, bill)
                                         : util::daysFromCivil(year, month + 1, bill);
    return {start, end};
}

// upper_bound finds the first period that starts after day, and the period before it is in force.
// With periods from days 100 and 200, day 150 gives the first period, day 200 the second, and day
// 50 none.
const Period* periodOn(const Tariff& tariff, std::int64_t day) {
    const auto after =
        std::upper_bound(tariff.begin(), tariff.end(), day,
                         [](std::int64_t d, const Period& p) { return d < p.fromDay; });
    return after == tariff.begin() ? nullptr : &*std::prev(after);
}

// Bands are tried in list order, and the first that matches the day type, hour and month wins, so
// an earlier band shadows a later one where they overlap. If none matches, the period's default
// price applies.
double hourPrice(const Period& period, std::int64_t hour) {
    if (period.pricing != Pricing::timeOfUse) return period.price;
    const int dow = usage::weekday(hour);
    const int hourOfDay = usage::hourOfDay(hour);
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned dayOfMonth = 0;
    util::civilFromDays(dayOf(hour), year, month, dayOfMonth);
    for (const Band& band : period.bands) {
        const bool weekend = dow == 0 || dow == 6;
        if (band.days == Days::weekdays && weekend) continue;
        if (band.days == Days::weekends && !weekend) continue;
        if (hourOfDay < band.startHour || hourOfDay >= band.endHour) continue;
        if (!band.months.empty() && std::find(band.months.begin(), band.months.end(),
                                              static_cast<int>(month)) == band.months.end())
            continue;
        return band.price;
    }
    return period.price;
}

// Walks the tiers with at as the cycle's running total, and takes from each tier only the room
// above both at and the tier's lower bound. For example, with up to 100 at 0.10 and the rest at
// 0.20, before 90 and usage 20 give 10 × 0.10 + 10 × 0.20 = 3.0. Zero or negative usage costs 0.
double tieredCost(const std::vector<Tier>& tiers, double before, double usage) {
    double cost = 0;
    double lower = 0;
    double left = usage;
    double at = before;
    for (const Tier& tier : tiers) {
        if (left <= 0) break;
        const double upper = tier.upTo.value_or(std::numeric_limits<double>::infinity());
        if (at < upper) {
            const double part = std::min(left, upper - std::max(at, lower));
            cost += part * tier.price;
            left -= part;
            at += part;
        }
        lower = upper;
    }
    return cost;
}

// Prices every hour up front, so later spans only sum stored costs. cycleEnd starts at the lowest
// value so that the first hour opens a cycle; because the hours are in time order, the first hour
// on or past the cycle's end opens the next cycle and resets the units counted for tiers.
Pricer::Pricer(Tariff tariff, int billDay, double scale, std::vector<HourUse> hours,
               std::int64_t cutFrom)
    : _tariff(std::move(tariff)),
      _billDay(billDay),
      _scale(scale),
      _hours(std::move(hours)),
      _cutFrom(cutFrom) {
    _costs.reserve(_hours.size());
    std::int64_t cycleEnd = std::numeric_limits<std::int64_t>::min();
    double cycleUsage = 0;
    for (const HourUse& h : _hours) {
        const std::int64_t day = dayOf(h.hour);
        if (day >= cycleEnd) {
            cycleEnd = billingCycle(day, _billDay).second;
            cycleUsage = 0;
        }
        const double used = h.raw * _scale;
        const Period* period = periodOn(_tariff, day);
        // Hours before the first period get no cost, yet their units still count toward the cycle
        // total below, so the tiers of a period that starts mid-cycle see them.
        if (!period) {
            _costs.emplace_back(std::nullopt);
        } else if (period->pricing == Pricing::tiers) {
            _costs.emplace_back(tieredCost(period->tiers, cycleUsage, used));
        } else {
            _costs.emplace_back(used * hourPrice(*period, h.hour));
        }
        cycleUsage += used;
    }
}

// Periods run back to back in date order, so finding the same period on the first and the last day
// means it covers every day between. Using to - 1 keeps a span that ends at midnight off the next
// day.
std::optional<double> Pricer::flatPrice(std::int64_t from, std::int64_t to) const {
    const Period* first = periodOn(_tariff, dayOf(from));
    if (!first || first->pricing != Pricing::flat) return std::nullopt;
    if (to > from && periodOn(_tariff, dayOf(to - 1)) != first) return std::nullopt;
    return first->price;
}

std::optional<double> Pricer::energyCost(std::int64_t from, std::int64_t to) const {
    const std::int64_t first = usage::hourStart(from);
    auto it = std::lower_bound(_hours.begin(), _hours.end(), first,
                               [](const HourUse& h, std::int64_t at) { return h.hour < at; });
    // The minimum sentinel means no cut and passes through unchanged, so it matches no hour.
    // Otherwise the cut hour's span runs from _cutFrom to the hour's end: with a cut at 10:30 and
    // from at 10:00, that hour counts whole.
    const std::int64_t cutHour = _cutFrom == std::numeric_limits<std::int64_t>::min()
                                     ? _cutFrom
                                     : usage::hourStart(_cutFrom);
    double sum = 0;
    for (; it != _hours.end() && it->hour < to; ++it) {
        const auto& cost = _costs[static_cast<std::size_t>(it - _hours.begin())];
        const std::int64_t start = it->hour == cutHour ? _cutFrom : it->hour;
        const std::int64_t end = it->hour + usage::kHour;
        const std::int64_t inside = std::min(end, to) - std::max(start, from);
        if (inside <= 0) continue;
        // An unpriced hour blocks the result only when it had usage; a zero-usage hour before the
        // first period adds nothing.
        if (!cost) {
            if (it->raw != 0) return std::nullopt;
            continue;
        }
        sum += inside >= end - start
                   ? *cost
                   : *cost * static_cast<double>(inside) / static_cast<double>(end - start);
    }
    return sum;
}

// Visits each day from the day of from to the day of to - 1, and none for an empty span. Days with
// no period or no charge add nothing, and a part day adds its share, so noon to midnight costs
// half the day's charge.
double Pricer::fixedCharge(std::int64_t from, std::int64_t to) const {
    double sum = 0;
    for (std::int64_t day = dayOf(from); to > from && day <= dayOf(to - 1); ++day) {
        const Period* period = periodOn(_tariff, day);
        if (!period || period->fixedPerDay == 0) continue;
        const std::int64_t start = std::max(from, day * kDay);
        const std::int64_t end = std::min(to, (day + 1) * kDay);
        sum += end - start == kDay ? period->fixedPerDay
                                   : period->fixedPerDay * static_cast<double>(end - start) /
                                         static_cast<double>(kDay);
    }
    return sum;
}

// The usage argument counts only on the flat path, where it gives exactly usage × price; otherwise
// the stored hour costs decide. When the energy part cannot be priced, the result is none even
// with withFixed.
std::optional<double> Pricer::cost(double usage, std::int64_t from, std::int64_t to,
                                   bool withFixed) const {
    if (_tariff.empty()) return std::nullopt;
    std::optional<double> energy;
    if (const auto price = flatPrice(from, to))
        energy = usage * *price;
    else
        energy = energyCost(from, to);
    if (!energy) return std::nullopt;
    if (withFixed) {
        const double fixed = fixedCharge(from, to);
        if (fixed != 0) *energy += fixed;
    }
    return energy;
}

}  // namespace quillaby::meter::tariff
