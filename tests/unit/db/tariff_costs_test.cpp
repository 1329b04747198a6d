// Time-of-use prices follow the wall clock of the stored readings across daylight-saving
// changes: the day the clocks go forward has 23 hours of use, the day they go back 25, and
// the peak band is the same five clock hours on both.
#include <gtest/gtest.h>

#include "db/rollup.h"
#include "db/tariffs.h"
#include "db_test_support.h"
#include "meter/usage.h"

namespace quillaby::db {
namespace {

using testing::at;
using testing::FixedClock;

TEST(TariffCosts, TimeOfUseByTheLocalClockAcrossDaylightSaving) {
    testing::ScopedTimeZone zone("America/New_York");
    FixedClock clock(at(2026, 3, 1, 0, 0));
    ServerDatabase db(":memory:");
    db.open();
    // 1 kWh every real hour around both changes (SCM type 7: electric).
    std::int64_t consumption = 0;
    for (const auto& [from, to] : {std::pair{at(2026, 3, 7, 5), at(2026, 3, 9, 10)},
                                   std::pair{at(2026, 10, 31, 4), at(2026, 11, 2, 10)}}) {
        for (auto t = from; t <= to; t += std::chrono::hours(1))
            testing::insertAt(db, clock, t, 1, consumption += 1000);
    }
    clock.set(at(2026, 11, 3, 0, 0));
    const std::int64_t meterId = *db.getMeterIdByErtId(1);
    const auto tariff = meter::tariff::parseTariff(
        meter::tariff::Json::parse(R"([{"from": "2026-01-01", "fixed_per_day": 0.5,
            "time_of_use": {"default": 0.1, "bands": [{"days": "all", "hours": [16, 21],
            "price": 0.3}]}}])"),
        "'electric'");
    const meter::tariff::Pricer pricer =
        pricerFor(db, meterId, tariff, 1, 0.001, "2026-03-01T00:00:00");
    const struct {
        const char* day;
        const char* next;
        double usage;  // kWh
        double cost;
    } cases[] = {
        {"2026-03-08", "2026-03-09", 23, 5 * 0.3 + 18 * 0.1 + 0.5},
        {"2026-11-01", "2026-11-02", 25, 5 * 0.3 + 20 * 0.1 + 0.5},
    };
    for (const auto& c : cases) {
        const std::int64_t from = *meter::usage::parseTime(std::string(c.day) + "T00:00:00");
        const std::int64_t to = *meter::usage::parseTime(std::string(c.next) + "T00:00:00");
        const auto days = db.usageWindowBetween(meterId, std::string(c.day) + "T00:00:00",
                                                std::string(c.next) + "T00:00:00");
        EXPECT_NEAR(totalsOf(days).current / 1000, c.usage, 1e-9) << c.day;
        EXPECT_NEAR(*pricer.cost(c.usage, from, to, true), c.cost, 1e-9) << c.day;
        // The first peak hour alone.
        const std::int64_t peak = from + 16 * meter::usage::kHour;
        EXPECT_NEAR(*pricer.cost(1, peak, peak + meter::usage::kHour, false), 0.3, 1e-12) << c.day;
    }
}

}  // namespace
}  // namespace quillaby::db
