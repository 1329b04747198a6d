#pragma once
// What a kind of meter's usage costs: the household's tariff as its utility bills it.
//
// A tariff is a list of price periods, each in force from its date until the next one's. A
// period has a fixed charge per day and prices its units in one of three ways: one flat price,
// tiers (the first so many units of a billing cycle at one price, the next at another), or
// time-of-use bands (weekdays or weekends, an hour range, optionally some months; a default
// price for the rest). Prices are per unit of the kind's display unit (kWh, CCF, the water
// unit), the fixed charge per calendar day.
//
// Times are the local clock of the stored readings (meter/usage.h), so bands follow the wall
// clock across daylight-saving changes, and every calendar day has 24 clock hours.
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "meter/meter.h"

namespace quillaby::meter::tariff {

using Json = nlohmann::ordered_json;

// A tariff that cannot be taken, with a message that names the faulty place.
class TariffError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

enum class Days : std::uint8_t { weekdays, weekends, all };

struct Band {
    Days days = Days::all;
    int startHour = 0;  // [startHour, endHour) of the local clock
    int endHour = 24;
    std::vector<int> months;  // 1 to 12; empty: every month
    double price = 0;
};

struct Tier {
    std::optional<double> upTo;  // units of the cycle up to which the price holds; none: the rest
    double price = 0;
};

enum class Pricing : std::uint8_t { flat, tiers, timeOfUse };

struct Period {
    std::int64_t fromDay = 0;  // days since 1970-01-01
    std::optional<std::string> currency;
    double fixedPerDay = 0;
    Pricing pricing = Pricing::flat;
    double price = 0;  // flat; the default price of time-of-use
    std::vector<Tier> tiers;
    std::vector<Band> bands;
};

// Periods in date order; empty: the kind has no price.
using Tariff = std::vector<Period>;

// The day a flat price set without a date (the unit costs) takes effect: the beginning of time
// as far as any stored reading goes.
inline constexpr std::int64_t kBeginningDay = 0;  // 1970-01-01

inline constexpr int kMinBillDay = 1;
inline constexpr int kMaxBillDay = 28;  // every month has it

// One flat price from the beginning of time, no fixed charge: what a unit cost means.
Tariff flatTariff(double price, std::optional<std::string> currency);

// A kind's list of periods as the API and the settings hold it. `where` names the list in
// messages ("'electric'"). Throws TariffError.
Tariff parseTariff(const Json& list, std::string_view where);
Json tariffJson(const Tariff& tariff);
// The bill day of a request: an integer from 1 to 28. Throws TariffError.
int parseBillDay(const Json& value);

// "YYYY-MM-DD" as a day number, none for any other text or an impossible date.
std::optional<std::int64_t> dayOfText(std::string_view text);
std::string dayText(std::int64_t day);

// The billing cycle that holds `day`: [start, end) as day numbers. A cycle starts on the bill
// day of a month at midnight and ends at the next month's.
std::pair<std::int64_t, std::int64_t> billingCycle(std::int64_t day, int billDay);

// The period in force on `day`; none before the first.
const Period* periodOn(const Tariff& tariff, std::int64_t day);

// The energy price of one clock hour (its start, local clock microseconds) under a period
// that is not tiered.
double hourPrice(const Period& period, std::int64_t hour);

// The cost of a tier period's `usage` when the cycle held `before` units already.
double tieredCost(const std::vector<Tier>& tiers, double before, double usage);

// One hour's usage: its start (local clock microseconds) and its raw counter units, spread
// evenly over the hour (or over the part of it from `cutFrom` on, see Pricer).
struct HourUse {
    std::int64_t hour;
    double raw;
};

// Prices the hours of one meter. The hours come in time order, beginning with the start of
// the billing cycle of the first hour to be priced (tiers count a cycle's units from its
// start); an hour missing from the list had no usage. The hour of `cutFrom` holds only its
// part from `cutFrom` on (a window's first hour). A span that starts or ends inside an hour
// takes that hour's cost in proportion to the time inside, as the usage rule spreads steps.
// Thread safety: none needed; immutable after construction.
class Pricer {
  public:
    Pricer(Tariff tariff, int billDay, double scale, std::vector<HourUse> hours,
           std::int64_t cutFrom = std::numeric_limits<std::int64_t>::min());

    bool hasPrice() const { return !_tariff.empty(); }
    const Tariff& tariff() const { return _tariff; }
    int billDay() const { return _billDay; }

    // The flat price of [from, to) when one flat period covers all of it.
    std::optional<double> flatPrice(std::int64_t from, std::int64_t to) const;
    // The energy cost of the hours that start in [hourStart(from), to); none when an hour with
    // usage has no price (it comes before the first period).
    std::optional<double> energyCost(std::int64_t from, std::int64_t to) const;
    // The fixed charge of [from, to): each day's charge for the part of the day inside.
    double fixedCharge(std::int64_t from, std::int64_t to) const;
    // The cost of [from, to) whose usage in the display unit is `usage` (the caller's own
    // figure): under one flat price exactly usage × price, as a unit cost always priced it;
    // otherwise the hours' costs. With `withFixed`, plus the fixed charge. None without price.
    std::optional<double> cost(double usage, std::int64_t from, std::int64_t to,
                               bool withFixed) const;

  private:
    Tariff _tariff;
    int _billDay;
    double _scale;
    std::vector<HourUse> _hours;
    std::int64_t _cutFrom;
    std::vector<std::optional<double>> _costs;  // of each hour; none: no period
};

}  // namespace quillaby::meter::tariff
