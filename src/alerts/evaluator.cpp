#include "alerts/evaluator.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "meter/meter.h"
#include "meter/usage.h"

namespace quillaby::alerts {
namespace {

std::string figure(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string unitOf(meter::MeterKind kind, std::string_view waterUnit, double& scale) {
    const meter::Units units = meter::unitsOf(kind, waterUnit);
    scale = units.scale;
    return units.unit ? " " + *units.unit : " units";
}

// "2024-05-01 13:45", for people.
std::string minuteText(std::int64_t at) {
    std::string text = meter::usage::timeText(at).substr(0, 16);
    text[10] = ' ';
    return text;
}

std::pair<std::int64_t, AlertKind> keyOf(const std::optional<std::int64_t>& meterId,
                                         AlertKind kind) {
    return {meterId.value_or(-1), kind};
}

}  // namespace

std::string displayName(const MeterSnapshot& meter) {
    db::MeterRecord record{
        meter.meterId, meter.ertId, meter.name, std::string(meter::kindName(meter.kind)), "",
        std::nullopt,  ""};
    if (isHouseholdMeter(record, {})) return meter.name + " (" + std::to_string(meter.ertId) + ")";
    const std::string kind = meter.kind == meter::MeterKind::unknown
                                 ? ""
                                 : std::string(meter::kindName(meter.kind)) + " ";
    return kind + "meter " + std::to_string(meter.ertId);
}

std::vector<Finding> findAlerts(const std::vector<MeterSnapshot>& meters,
                                const std::vector<Alert>& standing, const RadioState& radio,
                                std::int64_t now, std::int64_t silentFor,
                                std::string_view waterUnit, const StorageState& storage) {
    std::vector<Finding> found;
    if (storage.known) {
        if (storage.problem)
            found.push_back({std::nullopt, std::nullopt, AlertKind::storage, *storage.problem});
    } else {
        for (const Alert& a : standing) {
            if (a.kind == AlertKind::storage)
                found.push_back({std::nullopt, std::nullopt, AlertKind::storage, a.message});
        }
    }
    if (radio.state == RadioState::State::down) {
        found.push_back({std::nullopt, std::nullopt, AlertKind::radio,
                         !radio.message.empty()
                             ? radio.message
                             : "The radio is down (" + radio.error + "): no meter can be heard"});
    } else if (radio.state == RadioState::State::starting) {
        // Until the radio is set up, whether it is still down is not known.
        for (const Alert& a : standing) {
            if (a.kind == AlertKind::radio)
                found.push_back({std::nullopt, std::nullopt, AlertKind::radio, a.message});
        }
    }
    for (const MeterSnapshot& m : meters) {
        const std::string name = displayName(m);
        const std::int64_t end = rulesEnd(m.lastHeard, now);
        if (m.kind == meter::MeterKind::water && leakHolds(m.hours, end)) {
            found.push_back(
                {m.meterId, m.ertId, AlertKind::leak,
                 "Water ran in every one of the last 24 hours at " + name + ": a leak?"});
        }
        bool stillSilent = false;
        for (const Alert& a : standing) {
            if (a.kind != AlertKind::silent || a.meterId != m.meterId) continue;
            const auto raised = meter::usage::parseTime(a.since);
            stillSilent = !m.lastHeard || !raised || *m.lastHeard <= *raised;
        }
        if (stillSilent || (radio.state == RadioState::State::listening &&
                            silentHolds(m.timesHeard, m.lastHeard, radio.since, now, silentFor))) {
            found.push_back({m.meterId, m.ertId, AlertKind::silent,
                             m.lastHeard
                                 ? name + " has not been heard since " + minuteText(*m.lastHeard)
                                 : name + " has not been heard"});
        }
        if (const HighUsage high = highUsage(m.hours, end); high.holds) {
            double scale = 1;
            const std::string unit = unitOf(m.kind, waterUnit, scale);
            std::string ratio =
                high.median > 0 ? figure(high.lastDay / high.median) + " times" : "far above";
            found.push_back({m.meterId, m.ertId, AlertKind::highUsage,
                             name + " used " + figure(high.lastDay * scale) + unit +
                                 " in the last 24 hours, " + ratio + " its usual day (" +
                                 figure(high.median * scale) + unit + ")"});
        }
    }
    return found;
}

Changes compare(const std::vector<Alert>& standing, const std::vector<Finding>& found) {
    Changes changes;
    for (const Finding& f : found) {
        bool known = false;
        for (const Alert& a : standing)
            known = known || keyOf(a.meterId, a.kind) == keyOf(f.meterId, f.kind);
        if (!known) changes.raised.push_back(f);
    }
    for (const Alert& a : standing) {
        bool holds = false;
        for (const Finding& f : found)
            holds = holds || keyOf(a.meterId, a.kind) == keyOf(f.meterId, f.kind);
        if (!holds) changes.cleared.push_back(a);
    }
    return changes;
}

}  // namespace quillaby::alerts
