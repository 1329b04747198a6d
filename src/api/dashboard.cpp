/*
 * Builds the JSON dashboard of one stored meter, with `emptyDashboard` giving the same shape for
 * an id that is not stored. `periodSpan` turns the period text into the day count, the peak
 * window, and whether an hourly list is wanted. The rows read from `ServerDatabase` are scaled by
 * the meter kind's factor and priced by a `Pricer` built once from the kind's pricing. Each row's
 * cost covers its own time span, clipped to the window it was read for. The `previous` and
 * `address` extras add keys after the main answer is built.
 */
#include "api/dashboard.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "api/pricing.h"
#include "db/rollup.h"
#include "db/server_database.h"
#include "db/tariffs.h"
#include "meter/meter.h"
#include "meter/usage.h"
#include "util/integer.h"
#include "util/time.h"

namespace quillaby::api {
namespace {

// `days` sizes the daily, heatmap and weather reads, and `peakHours` the peak window; "30d" gives
// 30, no hourly list, and 720.
struct PeriodSpan {
    std::int64_t days;
    bool hourly;
    std::int64_t peakHours;
};

// Hourly usage always covers the last week, whatever the period.
constexpr std::int64_t kHourlyHours = 168;

// The period text itself is echoed unchanged into the answer's "period", even when it falls back
// here.
PeriodSpan periodSpan(std::string_view period) {
    if (period == "30d") return {30, false, 30 * 24};
    if (period == "90d") return {90, false, 90 * 24};
    if (period == "1yr") return {365, false, 365 * 24};
    return {7, true, 7 * 24};  // "7d" and any text we do not know
}

// Absent values become JSON null, so each temperature key is always present.
Json temperature(const std::optional<double>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json buildDashboard(db::ServerDatabase& db, std::int64_t meterId, std::string_view period,
                    std::optional<double> unitCost, DashboardExtras extras) {
    const PeriodSpan span = periodSpan(period);
    const std::string kind = db.meterKind(meterId).value_or("unknown");
    // The scale uses the default water unit, not the water unit setting.
    const double factor = meter::unitsOf(meter::kindFromName(kind), meter::kDefaultWaterUnit).scale;
    KindPricing pricing = kindPricing(db, kind, unitCost);
    // From here `unitCost` is the one `kindPricing` settled on, which the answer reports as
    // "unit_cost".
    unitCost = pricing.unitCost;

    // The hourly list is read only for the 7-day span; other periods send an empty list.
    const auto hourlyRows =
        span.hourly ? db.hourlyUsage(meterId, kHourlyHours) : std::vector<db::HourlyUsage>{};
    const auto dailyRows = db.dailyUsage(meterId, span.days);
    const auto heatmapRows = db.usageHeatmap(meterId, span.days);
    const auto peakRows = db.peakReadings(meterId, span.peakHours);
    const auto totals = db.usageTotals(meterId);
    const auto addressId = db.meterAddressId(meterId);
    db::DailyTemps temps;
    Json currentWeather = nullptr;
    // Without an address, `temps` stays empty and "current_weather" stays null.
    if (addressId) {
        temps = db.dailyWeatherRange(*addressId, span.days);
        if (const auto w = db.latestWeather(*addressId)) {
            currentWeather = Json{{"temp_f", w->tempF},
                                  {"condition", w->condition},
                                  {"humidity", w->humidity},
                                  {"wind_mph", w->windMph},
                                  {"fetched_at", w->fetchedAt}};
        }
    }

    const auto scaled = [factor](double raw) { return raw * factor; };
    // Every figure's span on the local clock; the pricer holds the hours of the earliest.
    const std::int64_t now = clockNow();
    const auto clockOf = [now](const std::string& text) {
        // A time text that does not parse counts as now.
        return meter::usage::parseTime(text).value_or(now);
    };
    const std::string dayBound = util::daysAgoText(span.days);
    const std::string dayHoursBound = util::hoursAgoText(24);
    const std::string peakBound = util::hoursAgoText(span.peakHours);
    const std::string hourlyBound = util::hoursAgoText(kHourlyHours);
    // `std::min` compares the texts character by character, so it picks the earliest only while
    // every bound has the same fixed-width format; with "previous" the reach goes back twice the
    // period, e.g. 730 days for "1yr".
    std::string earliest = std::min({dayBound, dayHoursBound, peakBound});
    if (span.hourly) earliest = std::min(earliest, hourlyBound);
    if (extras.previous) earliest = std::min(earliest, util::daysAgoText(2 * span.days));
    const meter::tariff::Pricer pricer =
        db::pricerFor(db, meterId, std::move(pricing.tariff), pricing.billDay, factor, earliest);
    // A price so large that a cost overflows would print as null, which reads as "no
    // price": refuse it instead. An hour's cost is its energy; a day's or a window's adds
    // the fixed charge of the time it spans.
    const auto cost = [&pricer](double scaledValue, std::int64_t from, std::int64_t to,
                                bool withFixed) {
        const auto value = pricer.cost(scaledValue, from, to, withFixed);
        if (!value) return Json(nullptr);
        // A non-finite cost aborts the whole answer with an `ApiError`.
        if (!std::isfinite(*value)) throw ApiError("cost out of range");
        return Json(*value);
    };
    constexpr std::int64_t kHour = meter::usage::kHour;
    const auto hourCost = [&](double scaledValue, const std::string& hourKey,
                              const std::string& bound) {
        const std::int64_t hour = clockOf(hourKey);
        // An hour that starts before the window is priced from the bound: for an hour at 10:00
        // with a bound at 10:20, the span priced is 10:20 to 11:00.
        return cost(scaledValue, std::max(hour, clockOf(bound)), hour + kHour, false);
    };

    const double current = scaled(totals.current);
    // "current" is priced over the last 24 hours with the fixed charge; "previous" and
    // "previous_samples" are always zero here, as the earlier span goes in "previous_period".
    Json totalsJson{{"current", current},
                    {"current_cost", cost(current, clockOf(dayHoursBound), now, true)},
                    {"current_samples", totals.currentSamples},
                    {"previous", 0.0},
                    {"previous_samples", 0}};

    Json hourly = Json::array();
    for (const auto& row : hourlyRows) {
        const double delta = scaled(row.delta);
        hourly.push_back(Json{{"hour", row.hour},
                              {"delta", delta},
                              {"cost", hourCost(delta, row.hour, hourlyBound)},
                              {"samples", row.samples}});
    }

    Json daily = Json::array();
    for (const auto& row : dailyRows) {
        const double delta = scaled(row.delta);
        const auto found = temps.find(row.day);
        // Days with no weather row get empty temperatures, which print as null.
        const db::DayTemps t = found != temps.end() ? found->second : db::DayTemps{};
        const std::int64_t dayStart = clockOf(row.day + "T00:00:00");
        daily.push_back(Json{{"day", row.day},
                             {"delta", delta},
                             {"cost", cost(delta, std::max(dayStart, clockOf(dayBound)),
                                           std::min(dayStart + 24 * kHour, now), true)},
                             {"samples", row.samples},
                             {"avg_temp_f", temperature(t.avgTempF)},
                             {"max_temp_f", temperature(t.maxTempF)},
                             {"min_temp_f", temperature(t.minTempF)}});
    }

    Json heatmap = Json::array();
    for (const auto& row : heatmapRows) {
        // Day of week and hour arrive as text; any that do not parse become 0.
        heatmap.push_back(Json{{"dow", util::parseInteger(row.dow).value_or(0)},
                               {"hour", util::parseInteger(row.hr).value_or(0)},
                               {"avg_delta", scaled(row.avgDelta)},
                               {"samples", row.samples}});
    }

    Json peaks = Json::array();
    for (const auto& row : peakRows) {
        const double delta = scaled(row.delta);
        // A peak's "temp_f" is always null.
        peaks.push_back(Json{{"hour", row.hour},
                             {"delta", delta},
                             {"cost", hourCost(delta, row.hour, peakBound)},
                             {"temp_f", nullptr}});
    }

    Json answer{{"period", period},
                {"unit_cost", unitCost ? Json(*unitCost) : Json(nullptr)},
                {"current_weather", std::move(currentWeather)},
                {"totals", std::move(totalsJson)},
                {"hourly", std::move(hourly)},
                {"daily", std::move(daily)},
                {"heatmap", std::move(heatmap)},
                {"peaks", std::move(peaks)}};
    if (extras.previous) {
        // The span before the period is the usage of twice the period less the period's
        // own: both windows end now, so the difference is exactly the earlier span, without
        // cutting its first day at the clock time by hand.
        double whole = 0;
        std::int64_t wholeSamples = 0;
        // Example for "30d": the 60-day rows sum to 50 and the 30-day rows to 35, so the earlier
        // span's raw delta is 15, which `usageSum` then turns into the figure that is clamped and
        // scaled.
        for (const auto& row : db.dailyUsage(meterId, 2 * span.days)) {
            whole += row.delta;
            wholeSamples += row.samples;
        }
        double recent = 0;
        std::int64_t recentSamples = 0;
        for (const auto& row : dailyRows) {
            recent += row.delta;
            recentSamples += row.samples;
        }
        // The difference is clamped at zero before scaling, so the earlier span never shows
        // negative usage.
        const double delta = scaled(std::max(0.0, db::usageSum(whole - recent)));
        // A figure over a few days of readings, set beside a whole period, would mislead:
        // the span counts as complete only when the meter was heard at or before its start.
        const std::optional<std::string> first = db.firstReadingTime(meterId);
        const std::string start = util::daysAgoText(2 * span.days);
        // This compares the texts, not parsed times. Without any reading, the span is never
        // complete.
        const bool complete = first && *first <= start;
        answer["previous_period"] =
            Json{{"start", start},
                 {"end", util::daysAgoText(span.days)},
                 {"delta", delta},
                 {"cost", cost(delta, clockOf(start), clockOf(util::daysAgoText(span.days)), true)},
                 {"samples", std::max<std::int64_t>(0, wholeSamples - recentSamples)},
                 {"first_day", first ? Json(first->substr(0, 10)) : Json(nullptr)},
                 {"complete", complete}};
    }
    if (extras.address) {
        Json label = nullptr;
        if (addressId) {
            // Every address is scanned, and the last one whose id matches gives the label. When
            // none matches, "label" stays null.
            for (const auto& a : db.addressesWithCoords())
                if (a.id == *addressId) label = a.label;
        }
        // Today's high and low, whether or not today has usage yet (the daily list holds
        // only days with usage).
        const auto today = temps.find(util::daysAgoDayText(0));
        const db::DayTemps t = today != temps.end() ? today->second : db::DayTemps{};
        answer["address"] = Json{{"label", std::move(label)},
                                 {"max_temp_f", temperature(t.maxTempF)},
                                 {"min_temp_f", temperature(t.minTempF)}};
    }
    return answer;
}

// This has the keys of `buildDashboard` except "current_weather" and "current_cost", with integer
// zeros in the totals.
Json emptyDashboard(std::string_view period) {
    return Json{
        {"period", period},
        {"unit_cost", nullptr},
        {"totals",
         Json{{"current", 0}, {"current_samples", 0}, {"previous", 0}, {"previous_samples", 0}}},
        {"hourly", Json::array()},
        {"daily", Json::array()},
        {"heatmap", Json::array()},
        {"peaks", Json::array()}};
}

}  // namespace quillaby::api
