#pragma once
// Every kind of alert, one entry each: its name in the store, the API, the webhook, the
// status figures and MQTT topics, and how Home Assistant shows it. A new kind is an entry
// here, its rule in the evaluator and its label on the dashboard (web/ui/alerts.js).
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "meter/meter.h"

namespace quillaby::alerts {

enum class AlertKind : std::uint8_t { leak, silent, highUsage, radio, storage };

struct AlertKindInfo {
    AlertKind kind;
    std::string_view name;  // "high_usage"
    // Which of the household's meters carry the alert as a Home Assistant binary sensor:
    // none for an alert that is not a meter's; server: one sensor on the server's own device.
    enum class Sensor : std::uint8_t { none, waterMeters, allMeters, server } sensor;
    std::string_view sensorName;   // "High usage"
    std::string_view deviceClass;  // Home Assistant's: "moisture", "problem"
};

// In the order of the enum, which is the order status pages list the kinds in.
inline constexpr std::array<AlertKindInfo, 5> kAlertKinds{{
    {AlertKind::leak, "leak", AlertKindInfo::Sensor::waterMeters, "Leak", "moisture"},
    {AlertKind::silent, "silent", AlertKindInfo::Sensor::allMeters, "Not heard", "problem"},
    {AlertKind::highUsage, "high_usage", AlertKindInfo::Sensor::allMeters, "High usage", "problem"},
    {AlertKind::radio, "radio", AlertKindInfo::Sensor::none, "", ""},
    {AlertKind::storage, "storage", AlertKindInfo::Sensor::server, "Storage", "problem"},
}};

const AlertKindInfo& infoOf(AlertKind kind);
std::string_view kindName(AlertKind kind);
std::optional<AlertKind> kindFromName(std::string_view name);
// The kinds a meter of this kind has a binary sensor for, in table order.
std::vector<AlertKind> sensorKinds(meter::MeterKind meterKind);

}  // namespace quillaby::alerts
