#include "api/dashboard.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "db/server_database.h"
#include "db/settings.h"
#include "meter/meter.h"
#include "util/integer.h"
#include "util/time.h"

namespace quillaby::api {
namespace {

struct PeriodSpan {
    std::int64_t days;
    bool hourly;
    std::int64_t peakHours;
};

// Hourly usage always covers the last week, whatever the period.
constexpr std::int64_t kHourlyHours = 168;

PeriodSpan periodSpan(std::string_view period) {
    if (period == "30d") return {30, false, 30 * 24};
    if (period == "90d") return {90, false, 90 * 24};
    if (period == "1yr") return {365, false, 365 * 24};
    return {7, true, 7 * 24};  // "7d" and any text we do not know
}

Json temperature(const std::optional<double>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json buildDashboard(db::ServerDatabase& db, std::int64_t meterId, std::string_view period,
                    std::optional<double> unitCost, DashboardExtras extras) {
    const PeriodSpan span = periodSpan(period);
    const std::string kind = db.meterKind(meterId).value_or("unknown");
    const double factor = meter::unitsOf(meter::kindFromName(kind), meter::kDefaultWaterUnit).scale;
    if (!unitCost) unitCost = db::Settings(db).unitCost(meter::kindFromName(kind));

    const auto hourlyRows =
        span.hourly ? db.hourlyUsage(meterId, kHourlyHours) : std::vector<db::HourlyUsage>{};
    const auto dailyRows = db.dailyUsage(meterId, span.days);
    const auto heatmapRows = db.usageHeatmap(meterId, span.days);
    const auto peakRows = db.peakReadings(meterId, span.peakHours);
    const auto totals = db.usageTotals(meterId);
    const auto addressId = db.meterAddressId(meterId);
    db::DailyTemps temps;
    Json currentWeather = nullptr;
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
    // A price so large that a cost overflows would print as null, which reads as "no
    // price": refuse it instead.
    const auto cost = [&unitCost](double scaledValue) {
        if (!unitCost) return Json(nullptr);
        const double value = scaledValue * *unitCost;
        if (!std::isfinite(value)) throw ApiError("cost out of range");
        return Json(value);
    };

    const double current = scaled(totals.current);
    Json totalsJson{{"current", current},
                    {"current_cost", cost(current)},
                    {"current_samples", totals.currentSamples},
                    {"previous", 0.0},
                    {"previous_samples", 0}};

    Json hourly = Json::array();
    for (const auto& row : hourlyRows) {
        const double delta = scaled(row.delta);
        hourly.push_back(Json{
            {"hour", row.hour}, {"delta", delta}, {"cost", cost(delta)}, {"samples", row.samples}});
    }

    Json daily = Json::array();
    for (const auto& row : dailyRows) {
        const double delta = scaled(row.delta);
        const auto found = temps.find(row.day);
        const db::DayTemps t = found != temps.end() ? found->second : db::DayTemps{};
        daily.push_back(Json{{"day", row.day},
                             {"delta", delta},
                             {"cost", cost(delta)},
                             {"samples", row.samples},
                             {"avg_temp_f", temperature(t.avgTempF)},
                             {"max_temp_f", temperature(t.maxTempF)},
                             {"min_temp_f", temperature(t.minTempF)}});
    }

    Json heatmap = Json::array();
    for (const auto& row : heatmapRows) {
        heatmap.push_back(Json{{"dow", util::parseInteger(row.dow).value_or(0)},
                               {"hour", util::parseInteger(row.hr).value_or(0)},
                               {"avg_delta", scaled(row.avgDelta)},
                               {"samples", row.samples}});
    }

    Json peaks = Json::array();
    for (const auto& row : peakRows) {
        const double delta = scaled(row.delta);
        peaks.push_back(
            Json{{"hour", row.hour}, {"delta", delta}, {"cost", cost(delta)}, {"temp_f", nullptr}});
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
        const double delta = scaled(std::max(0.0, whole - recent));
        // A figure over a few days of readings, set beside a whole period, would mislead:
        // the span counts as complete only when the meter was heard at or before its start.
        const std::optional<std::string> first = db.firstReadingTime(meterId);
        const std::string start = util::daysAgoText(2 * span.days);
        const bool complete = first && *first <= start;
        answer["previous_period"] =
            Json{{"start", start},
                 {"end", util::daysAgoText(span.days)},
                 {"delta", delta},
                 {"cost", cost(delta)},
                 {"samples", std::max<std::int64_t>(0, wholeSamples - recentSamples)},
                 {"first_day", first ? Json(first->substr(0, 10)) : Json(nullptr)},
                 {"complete", complete}};
    }
    if (extras.address) {
        Json label = nullptr;
        if (addressId) {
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
