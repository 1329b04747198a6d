/*
 * Judges the usage and silence alert rules over one meter's hourly series and its reading times,
 * and picks the hour those windows end at. Each function depends only on its arguments. Hours
 * outside a rule's window are ignored, and an absent hour counts as zero usage.
 */
#include "alerts/rules.h"

#include <algorithm>
#include <array>

#include "meter/meter.h"
#include "meter/usage.h"

namespace quillaby::alerts {
namespace {
using meter::usage::kHour;
constexpr std::int64_t kDay = 24 * kHour;
}  // namespace

bool leakHolds(const std::vector<HourFigure>& hours, std::int64_t end) {
    // The window is the 24 hours [end − 24 h, end). For example, with end at 10:00, an hour
    // starting at 09:00 yesterday-plus-one lands in the last slot, 23.
    const std::int64_t from = end - kLeakHours * kHour;
    std::array<bool, kLeakHours> used{};
    for (const HourFigure& h : hours) {
        // `!(h.usage > 0)` also skips a NaN usage. A zero or NaN hour leaves its slot false, so
        // the rule fails.
        if (h.hour < from || h.hour >= end || !(h.usage > 0)) continue;
        used[static_cast<std::size_t>((h.hour - from) / kHour)] = true;
    }
    return std::all_of(used.begin(), used.end(), [](bool u) { return u; });
}

HighUsage highUsage(const std::vector<HourFigure>& hours, std::int64_t end) {
    const std::int64_t lastDayFrom = end - kDay;
    // For example, with end at midnight of day D, the last day is [D−1, D) and the history is
    // [D−29, D−1).
    const std::int64_t historyFrom = lastDayFrom - kHistoryDays * kDay;
    std::array<double, kHistoryDays> usage{};
    std::array<bool, kHistoryDays> heard{};
    HighUsage out;
    for (const HourFigure& h : hours) {
        if (h.hour >= lastDayFrom && h.hour < end) {
            out.lastDay += h.usage;
        } else if (h.hour >= historyFrom && h.hour < lastDayFrom) {
            const auto day = static_cast<std::size_t>((h.hour - historyFrom) / kDay);
            usage[day] += h.usage;
            // Usage is summed even when no reading was stored in it. Only days with a reading
            // count, so days the meter was never heard do not pull the median toward zero.
            if (h.samples > 0) heard[day] = true;
        }
    }
    std::vector<double> days;
    for (std::size_t d = 0; d < usage.size(); ++d) {
        if (heard[d]) days.push_back(usage[d]);
    }
    out.daysWithReadings = static_cast<int>(days.size());
    // With fewer than 14 heard days, `holds` stays false and `median` stays 0.
    if (out.daysWithReadings < kMinHistoryDays) return out;
    std::sort(days.begin(), days.end());
    const std::size_t n = days.size();
    // For example, with 14 days the median is the mean of sorted days[6] and days[7].
    out.median = n % 2 == 1 ? days[n / 2] : (days[n / 2 - 1] + days[n / 2]) / 2;
    out.holds = out.lastDay > kHighUsageFactor * out.median;
    return out;
}

bool silentHolds(std::int64_t timesHeard, std::optional<std::int64_t> lastHeard,
                 std::int64_t listeningSince, std::int64_t now, std::int64_t silentFor) {
    if (timesHeard < kMinTimesHeard || !lastHeard) return false;
    // Silence is measured from the later of the last hearing and the start of listening. For
    // example, last heard 08:00, listening since 09:30, now 11:00 and silentFor 2 h gives 1.5 h,
    // so the rule does not hold.
    return now - std::max(*lastHeard, listeningSince) >= silentFor;
}

std::int64_t rulesEnd(std::optional<std::int64_t> lastHeard, std::int64_t now) {
    const std::int64_t current = meter::usage::hourStart(now);
    if (!lastHeard) return current;
    // For example, a last reading at 07:40 and now 11:05 give 07:00. The partial 07:00 hour is
    // then outside every window, since windows end before `end`.
    return std::min(current, meter::usage::hourStart(*lastHeard));
}

}  // namespace quillaby::alerts
