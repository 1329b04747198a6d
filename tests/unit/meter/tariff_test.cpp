// Tariffs against costs worked out by hand: time-of-use bands at their edges, tiers counted
// per billing cycle, prices that change on a date, the fixed charge, and the flat unit cost,
// which must price exactly as it always did.
#include "meter/tariff.h"

#include <gtest/gtest.h>

#include "meter/usage.h"
#include "util/time.h"

namespace quillaby::meter::tariff {
namespace {

using usage::kHour;

std::int64_t day(const char* text) {
    return *dayOfText(text);
}
// A local clock hour.
std::int64_t hourAt(const char* date, int hour) {
    return day(date) * 24 * kHour + hour * kHour;
}

Tariff parsed(const char* json) {
    return parseTariff(Json::parse(json), "'electric'");
}

TEST(Tariff, BillingCyclesOnThe28thAcrossFebruary) {
    const struct {
        const char* day;
        int billDay;
        const char* start;
        const char* end;
    } cases[] = {
        {"2027-02-27", 28, "2027-01-28", "2027-02-28"},
        {"2027-02-28", 28, "2027-02-28", "2027-03-28"},
        {"2027-03-01", 28, "2027-02-28", "2027-03-28"},
        {"2028-02-29", 28, "2028-02-28", "2028-03-28"},  // a leap day
        {"2027-01-05", 28, "2026-12-28", "2027-01-28"},  // across the year
        {"2026-12-28", 28, "2026-12-28", "2027-01-28"},
        {"2026-12-31", 1, "2026-12-01", "2027-01-01"},  // calendar months
        {"2026-03-01", 1, "2026-03-01", "2026-04-01"},
    };
    for (const auto& c : cases) {
        const auto [start, end] = billingCycle(day(c.day), c.billDay);
        EXPECT_EQ(dayText(start), c.start) << c.day;
        EXPECT_EQ(dayText(end), c.end) << c.day;
    }
}

// Peak 16:00 to 21:00 on summer weekdays at 0.30, else 0.10: one kWh in each hour.
TEST(Tariff, TimeOfUseAtTheBandEdges) {
    const Tariff tou = parsed(R"([{"from": "2026-06-01", "currency": "USD", "fixed_per_day": 0.5,
        "time_of_use": {"default": 0.10, "bands": [
            {"days": "weekdays", "hours": [16, 21], "months": [6, 7, 8], "price": 0.30}]}}])");
    const struct {
        const char* date;
        int hour;
        double price;
    } cases[] = {
        {"2026-07-15", 15, 0.10},  // Wednesday, the hour before the band
        {"2026-07-15", 16, 0.30},  // its first hour
        {"2026-07-15", 20, 0.30},  // its last hour
        {"2026-07-15", 21, 0.10},  // the end is not in it
        {"2026-07-18", 17, 0.10},  // Saturday
        {"2026-09-16", 17, 0.10},  // a Wednesday outside the months
        {"2026-06-01", 16, 0.30},  // the period's first day, a Monday
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(hourPrice(tou.front(), hourAt(c.date, c.hour)), c.price)
            << c.date << " " << c.hour;
    }
    // A day of 10 kWh, half of it at peak, the rest spread over the morning.
    std::vector<HourUse> hours;
    for (int h = 16; h < 21; ++h) hours.push_back({hourAt("2026-07-15", h), 1000});
    for (int h = 6; h < 11; ++h) hours.push_back({hourAt("2026-07-15", h), 1000});
    std::sort(hours.begin(), hours.end(),
              [](const HourUse& a, const HourUse& b) { return a.hour < b.hour; });
    const Pricer pricer(tou, 1, 0.001, hours);
    const std::int64_t from = hourAt("2026-07-15", 0);
    const std::int64_t to = hourAt("2026-07-16", 0);
    EXPECT_NEAR(*pricer.energyCost(from, to), 5 * 0.30 + 5 * 0.10, 1e-12);
    EXPECT_DOUBLE_EQ(*pricer.cost(10, from, to, true), 2.0 + 0.5);
    EXPECT_DOUBLE_EQ(*pricer.cost(1, hourAt("2026-07-15", 16), hourAt("2026-07-15", 17), false),
                     0.30);
    EXPECT_FALSE(pricer.flatPrice(from, to));
}

// 100 CCF a cycle at 1.0, the rest at 1.6; the bill day is the 28th. 90 CCF went in the
// cycle's first hour, then 1 CCF an hour from the 27th at noon to the 28th at noon.
TEST(Tariff, TiersCountTheCycleAndStartAgainMidSpan) {
    const Tariff gas = parseTariff(Json::parse(R"([{"from": "2000-01-01", "currency": "USD",
        "fixed_per_day": 0.25, "tiers": [{"up_to": 100, "price": 1.0},
        {"up_to": null, "price": 1.6}]}])"),
                                   "'gas'");
    std::vector<HourUse> hours{{hourAt("2027-01-28", 0), 9000}};
    for (int h = 12; h < 24; ++h) hours.push_back({hourAt("2027-02-27", h), 100});
    for (int h = 0; h < 12; ++h) hours.push_back({hourAt("2027-02-28", h), 100});
    const Pricer pricer(gas, 28, 0.01, hours);
    const std::int64_t from = hourAt("2027-02-27", 12);
    const std::int64_t to = hourAt("2027-02-28", 12);
    // Ten hours fill the first tier, two go at 1.6, and the new cycle starts at 1.0 again.
    EXPECT_NEAR(*pricer.energyCost(from, to), 10 * 1.0 + 2 * 1.6 + 12 * 1.0, 1e-9);
    EXPECT_NEAR(*pricer.energyCost(from, hourAt("2027-02-28", 0)), 13.2, 1e-9);
    // Half a day on either side of the boundary: one day's fixed charge.
    EXPECT_NEAR(*pricer.cost(24, from, to, true), 25.2 + 0.25, 1e-9);
    EXPECT_DOUBLE_EQ(tieredCost(gas.front().tiers, 90, 20), 10 * 1.0 + 10 * 1.6);
    EXPECT_DOUBLE_EQ(tieredCost(gas.front().tiers, 150, 10), 16.0);
    EXPECT_DOUBLE_EQ(tieredCost(gas.front().tiers, 0, 100), 100.0);
}

// 0.12 with 0.30 a day until June, 0.20 with 0.50 a day from the 1st of June; 1 kWh an hour
// from May 31st at noon to June 1st at noon.
TEST(Tariff, PriceChangeOnADateInsideASpan) {
    const Tariff tariff = parsed(R"([
        {"from": "2000-01-01", "currency": "USD", "fixed_per_day": 0.3, "price": 0.12},
        {"from": "2026-06-01", "currency": "USD", "fixed_per_day": 0.5, "price": 0.20}])");
    std::vector<HourUse> hours;
    for (int h = 12; h < 24; ++h) hours.push_back({hourAt("2026-05-31", h), 1000});
    for (int h = 0; h < 12; ++h) hours.push_back({hourAt("2026-06-01", h), 1000});
    const Pricer pricer(tariff, 1, 0.001, hours);
    const std::int64_t from = hourAt("2026-05-31", 12);
    const std::int64_t to = hourAt("2026-06-01", 12);
    EXPECT_FALSE(pricer.flatPrice(from, to));
    EXPECT_NEAR(*pricer.energyCost(from, to), 12 * 0.12 + 12 * 0.20, 1e-12);
    EXPECT_NEAR(pricer.fixedCharge(from, to), 0.5 * 0.3 + 0.5 * 0.5, 1e-12);
    EXPECT_NEAR(*pricer.cost(24, from, to, true), 3.84 + 0.4, 1e-12);
    // Each side alone is one flat price.
    EXPECT_EQ(pricer.flatPrice(from, hourAt("2026-06-01", 0)), 0.12);
    EXPECT_EQ(pricer.flatPrice(hourAt("2026-06-01", 0), to), 0.20);
    // A whole day's fixed charge is the day's figure exactly; a day without usage costs it.
    EXPECT_EQ(pricer.fixedCharge(hourAt("2026-06-02", 0), hourAt("2026-06-03", 0)), 0.5);
    EXPECT_EQ(*pricer.cost(0, hourAt("2026-06-02", 0), hourAt("2026-06-03", 0), true), 0.5);
    // Hours before the first period have no price.
    const Tariff late = parsed(R"([{"from": "2026-06-01", "price": 0.2}])");
    const Pricer early(late, 1, 0.001, hours);
    EXPECT_FALSE(early.energyCost(from, to));
    EXPECT_FALSE(early.cost(24, from, to, true));
    EXPECT_FALSE(Pricer({}, 1, 0.001, hours).cost(24, from, to, true));
}

// A unit cost is a flat price from the beginning of time: usage × price, the same double the
// dashboard always wrote, whatever the hours hold.
TEST(Tariff, FlatUnitCostPricesTheUsageAsBefore) {
    const std::vector<HourUse> hours{{hourAt("2024-05-01", 10), 100},
                                     {hourAt("2024-05-01", 11), 30}};
    const Pricer pricer(flatTariff(0.25, std::nullopt), 1, 0.001, hours);
    for (const double usage : {2.0, 0.13, 0.30000000000000004, 1e-7, 123456.789}) {
        const auto cost =
            pricer.cost(usage, hourAt("2024-04-24", 12), hourAt("2024-05-01", 12), true);
        ASSERT_TRUE(cost);
        EXPECT_EQ(*cost, usage * 0.25) << usage;
    }
    EXPECT_EQ(tariffJson(flatTariff(0.25, "EUR")).dump(),
              R"([{"from":"1970-01-01","currency":"EUR","fixed_per_day":0.0,"price":0.25}])");
}

TEST(Tariff, TheRequestShapeReadsAndWritesBack) {
    const Json electric = Json::parse(R"([
        {"from": "2000-01-01", "currency": "USD", "fixed_per_day": 0.3, "price": 0.12},
        {"from": "2026-06-01", "currency": "USD", "fixed_per_day": 0.5, "time_of_use":
            {"default": 0.1, "bands": [{"days": "weekdays", "hours": [16, 21],
                                        "months": [6, 7, 8], "price": 0.3}]}}])");
    EXPECT_EQ(tariffJson(parseTariff(electric, "'electric'")), electric);
    const Json gas = Json::parse(R"([{"from": "2000-01-01", "currency": "USD",
        "fixed_per_day": 0.25, "tiers": [{"up_to": 100, "price": 1.0}, {"up_to": null, "price": 1.6}]}])");
    EXPECT_EQ(tariffJson(parseTariff(gas, "'gas'")), gas);
    EXPECT_TRUE(parseTariff(Json::array(), "'water'").empty());
}

TEST(Tariff, BadTariffsAreRefusedWithTheirPlace) {
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({})", "'electric' must be a list of at most 100 price periods"},
        {R"([{"from": "2026-02-30", "price": 1}])",
         "'electric'[0].from must be a date, YYYY-MM-DD"},
        {R"([{"price": 1}])", "'electric'[0].from must be a date, YYYY-MM-DD"},
        {R"([{"from": "2026-01-01"}])",
         "'electric'[0] must have exactly one of 'price', 'tiers' and 'time_of_use'"},
        {R"([{"from": "2026-01-01", "price": 1, "tiers": []}])",
         "'electric'[0] must have exactly one of 'price', 'tiers' and 'time_of_use'"},
        {R"([{"from": "2026-01-01", "price": -1}])",
         "'electric'[0].price must be a number from 0 to 1000000000"},
        {R"([{"from": "2026-01-01", "price": "0.1"}])",
         "'electric'[0].price must be a number from 0 to 1000000000"},
        {R"([{"from": "2026-01-01", "price": 1, "colour": 1}])",
         "'electric'[0] has no member 'colour'"},
        {R"([{"from": "2026-01-01", "price": 1}, {"from": "2026-01-01", "price": 2}])",
         "'electric'[1].from must come after the date of the period before"},
        {R"([{"from": "2026-01-01", "currency": "", "price": 1}])",
         "'electric'[0].currency must be a text of 1 to 8 characters"},
        {R"([{"from": "2026-01-01", "fixed_per_day": null, "price": 1}])",
         "'electric'[0].fixed_per_day must be a number from 0 to 1000000000"},
        {R"([{"from": "2026-01-01", "tiers": [{"up_to": 100, "price": 1}]}])",
         "'electric'[0].tiers[0].up_to must be null in the last tier (it holds the rest)"},
        {R"([{"from": "2026-01-01", "tiers": [{"up_to": null, "price": 1}, {"up_to": null, "price": 2}]}])",
         "'electric'[0].tiers[0].up_to may be null only in the last tier"},
        {R"([{"from": "2026-01-01", "tiers": [{"up_to": 100, "price": 1}, {"up_to": 50, "price": 2},
            {"up_to": null, "price": 3}]}])",
         "'electric'[0].tiers[1].up_to must be above the tier before"},
        {R"([{"from": "2026-01-01", "tiers": []}])",
         "'electric'[0].tiers must be a list of 1 to 50 tiers"},
        {R"([{"from": "2026-01-01", "time_of_use": {"default": 1, "bands": [{"days": "mondays",
            "hours": [1, 2], "price": 1}]}}])",
         "'electric'[0].time_of_use.bands[0].days must be weekdays, weekends or all"},
        {R"([{"from": "2026-01-01", "time_of_use": {"default": 1, "bands": [{"days": "all",
            "hours": [21, 16], "price": 1}]}}])",
         "'electric'[0].time_of_use.bands[0].hours must be [start, end) in hours with 0 <= start < "
         "end <= 24"},
        {R"([{"from": "2026-01-01", "time_of_use": {"default": 1, "bands": [{"days": "all",
            "hours": [0, 25], "price": 1}]}}])",
         "'electric'[0].time_of_use.bands[0].hours must be [start, end) in hours with 0 <= start < "
         "end <= 24"},
        {R"([{"from": "2026-01-01", "time_of_use": {"default": 1, "bands": [{"days": "all",
            "hours": [0, 2], "months": [13], "price": 1}]}}])",
         "'electric'[0].time_of_use.bands[0].months must be an integer from 1 to 12"},
        {R"([{"from": "2026-01-01", "time_of_use": {"bands": []}}])",
         "'electric'[0].time_of_use must have 'default' and 'bands'"},
    };
    for (const auto& c : cases) {
        try {
            parsed(c.json);
            ADD_FAILURE() << "taken: " << c.json;
        } catch (const TariffError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.json;
        }
    }
    for (const char* bad : {"0", "29", "1.5", "\"5\"", "null"}) {
        EXPECT_THROW(parseBillDay(Json::parse(bad)), TariffError) << bad;
    }
    EXPECT_EQ(parseBillDay(Json(28)), 28);
}

}  // namespace
}  // namespace quillaby::meter::tariff
