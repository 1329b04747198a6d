#pragma once
// The messages the server publishes: availability, one state message per reading, and a
// Home Assistant discovery config per published meter. Pure functions, no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/time.h"

namespace quillaby::mqtt {

struct OutMessage {
    std::string topic;
    std::string payload;
    bool retain = true;
};

// One reading as the publisher needs it.
struct Reading {
    std::int64_t ertId = 0;
    std::int64_t ertType = 0;  // the message type number
    std::string protocol;      // "SCM" or "R900"
    std::int64_t consumption = 0;
    util::TimePoint timestamp;
};

// How Home Assistant should read a meter of a kind: the dashboard's scale factors, given as
// divisors so that 123456 Wh is exactly 123.456 kWh.
struct KindUnits {
    std::optional<std::string> deviceClass;
    std::optional<std::string> unit;
    std::int64_t divisor = 1;
};
KindUnits unitsForKind(std::string_view kind, std::string_view waterUnit);

struct Topics {
    std::string prefix;           // quillaby
    std::string discoveryPrefix;  // homeassistant
    std::string hostId;

    std::string status() const;                    // quillaby/HOST/status
    std::string state(std::int64_t ertId) const;   // quillaby/HOST/meter/ERT/state
    std::string config(std::int64_t ertId) const;  // homeassistant/sensor/quillaby_HOST/ERT/config
    std::string homeAssistantStatus() const;       // homeassistant/status
};

struct MeterInfo {
    std::int64_t ertId = 0;
    std::string name;
    std::string kind;
    std::string protocol;
};

std::string stateJson(const Reading& reading, std::string_view kind, std::string_view waterUnit);
std::string discoveryJson(const Topics& topics, const MeterInfo& meter, std::string_view waterUnit);

// 2024-05-01T13:45:07.123456+02:00: local time text with the zone's offset at that instant.
std::string isoTimeWithOffset(util::TimePoint tp);

}  // namespace quillaby::mqtt
