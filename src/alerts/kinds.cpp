#include "alerts/kinds.h"

#include <algorithm>

namespace quillaby::alerts {

namespace {
constexpr bool inEnumOrder() {
    for (std::size_t i = 0; i < kAlertKinds.size(); ++i)
        if (static_cast<std::size_t>(kAlertKinds[i].kind) != i) return false;
    return true;
}
static_assert(inEnumOrder(), "kAlertKinds is indexed by AlertKind");
}  // namespace

const AlertKindInfo& infoOf(AlertKind kind) {
    return kAlertKinds[static_cast<std::size_t>(kind)];
}

std::string_view kindName(AlertKind kind) {
    return infoOf(kind).name;
}

std::optional<AlertKind> kindFromName(std::string_view name) {
    const auto found = std::ranges::find(kAlertKinds, name, &AlertKindInfo::name);
    return found == kAlertKinds.end() ? std::nullopt : std::optional(found->kind);
}

std::vector<AlertKind> sensorKinds(meter::MeterKind meterKind) {
    std::vector<AlertKind> kinds;
    for (const AlertKindInfo& info : kAlertKinds) {
        if (info.sensor == AlertKindInfo::Sensor::allMeters ||
            (info.sensor == AlertKindInfo::Sensor::waterMeters &&
             meterKind == meter::MeterKind::water))
            kinds.push_back(info.kind);
    }
    return kinds;
}

}  // namespace quillaby::alerts
