#pragma once
// The messages the server publishes: availability, one state message per reading, and a
// Home Assistant discovery config per published meter. Pure functions, no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meter/meter.h"
#include "util/time.h"

namespace quillaby::mqtt {

struct OutMessage {
    std::string topic;
    std::string payload;
    bool retain = true;
};

using meter::Reading;

struct Topics {
    std::string prefix;           // quillaby
    std::string discoveryPrefix;  // homeassistant
    std::string hostId;

    std::string status() const;                    // quillaby/HOST/status
    std::string state(std::int64_t ertId) const;   // quillaby/HOST/meter/ERT/state
    std::string config(std::int64_t ertId) const;  // homeassistant/sensor/quillaby_HOST/ERT/config
    std::string homeAssistantStatus() const;       // homeassistant/status
    // An alert's binary sensor, by the alert's kind name ("leak", "high_usage", …).
    // homeassistant/binary_sensor/quillaby_HOST/ERT_KIND/config
    std::string alertConfig(std::int64_t ertId, std::string_view kind) const;
    std::string alertState(std::int64_t ertId, std::string_view kind) const;  // .../meter/ERT/KIND
    // The signal strength's diagnostic sensor: homeassistant/sensor/quillaby_HOST/ERT_signal/
    // config, and its state quillaby/HOST/meter/ERT/signal (dB, one decimal).
    std::string signalConfig(std::int64_t ertId) const;
    std::string signalState(std::int64_t ertId) const;
    // One of the server's own alerts (kind "storage"), on the server's own device:
    // homeassistant/binary_sensor/quillaby_HOST/KIND/config and quillaby/HOST/server/KIND.
    std::string serverAlertConfig(std::string_view kind) const;
    // The cost of the meter's billing cycle so far: homeassistant/sensor/quillaby_HOST/
    // ERT_cost/config, its state quillaby/HOST/meter/ERT/cost.
    std::string costConfig(std::int64_t ertId) const;
    std::string costState(std::int64_t ertId) const;
    std::string serverAlertState(std::string_view kind) const;
};

struct MeterInfo {
    std::int64_t ertId = 0;
    std::string name;
    meter::MeterKind kind = meter::MeterKind::unknown;
    std::string protocol;
};

// One of a meter's alerts as Home Assistant shows it; the alerts decide which a meter has.
struct AlertSensor {
    std::string kind;         // the alert kind's name, in its topics and unique id
    std::string name;         // "Leak"
    std::string deviceClass;  // "moisture"
    friend bool operator==(const AlertSensor&, const AlertSensor&) = default;
};

// A household meter with the binary sensors of its alerts.
struct AlertedMeter {
    MeterInfo meter;
    std::vector<AlertSensor> sensors;
};

std::string stateJson(const Reading& reading, meter::MeterKind kind, std::string_view waterUnit);
std::string discoveryJson(const Topics& topics, const MeterInfo& meter, std::string_view waterUnit);
// The binary sensor of one of a meter's alerts, on the meter's device; its state is ON or OFF.
std::string alertDiscoveryJson(const Topics& topics, const MeterInfo& meter,
                               const AlertSensor& sensor);

// The diagnostic sensor of how strongly the meter is heard, on the meter's device.
std::string signalDiscoveryJson(const Topics& topics, const MeterInfo& meter);
// "23.4": a packet's strength in dB to a tenth.
std::string signalPayload(float db);
// The cost sensor of a meter, in a currency (none: no unit), for Home Assistant's Energy
// dashboard: a total that starts again with each billing cycle (its last_reset).
std::string costDiscoveryJson(const Topics& topics, const MeterInfo& meter,
                              const std::optional<std::string>& currency);
// {"cost": 12.34, "currency": "USD", "cycle_start": "2026-11-28", "last_reset": "...+01:00"}
std::string costPayload(double cost, const std::optional<std::string>& currency,
                        std::string_view cycleStart, util::TimePoint lastReset);
// The binary sensor of one of the server's own alerts (storage) on the server's own device,
// which the meters' devices name as the one they are connected through.
std::string serverAlertDiscoveryJson(const Topics& topics, const AlertSensor& sensor);

// 2024-05-01T13:45:07.123456+02:00: local time text with the zone's offset at that instant.
std::string isoTimeWithOffset(util::TimePoint tp);

}  // namespace quillaby::mqtt
