#pragma once
// From what is known of the household's meters and the radio to the alerts that hold, and
// from those and the alerts standing to what is raised and what is cleared. No I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/rules.h"
#include "meter/meter.h"

namespace quillaby::alerts {

// What the rules need of one household meter.
struct MeterSnapshot {
    std::int64_t meterId = 0;
    std::int64_t ertId = 0;
    std::string name;
    meter::MeterKind kind = meter::MeterKind::unknown;
    std::int64_t timesHeard = 0;  // counted up to kMinTimesHeard only
    std::optional<std::int64_t> lastHeard;
    std::vector<HourFigure> hours;  // the 29 days of whole hours before rulesEnd()
    std::string protocol;
};

struct RadioState {
    enum class State : std::uint8_t { starting, listening, down };
    State state = State::starting;
    std::int64_t since = 0;  // listening: when the stream started
    std::string error;       // down: why
    std::string message{};   // down: the alert's whole text, when the error says it all
};

// The storage's state, judged by the server: unknown until it has looked once.
struct StorageState {
    bool known = false;
    std::optional<std::string> problem;  // what is wrong, for the alert's message
};

// An alert that holds now.
struct Finding {
    std::optional<std::int64_t> meterId;  // none for the radio and the storage
    std::optional<std::int64_t> ertId;
    AlertKind kind = AlertKind::radio;
    std::string message;
};

// A standing alert: a stored episode that is not cleared.
struct Alert {
    std::int64_t episode = 0;
    std::optional<std::int64_t> meterId;
    std::optional<std::int64_t> ertId;
    AlertKind kind = AlertKind::radio;
    std::string since;  // local time text of when it was raised
    std::string message;
};

struct Changes {
    std::vector<Finding> raised;
    std::vector<Alert> cleared;
    bool empty() const { return raised.empty() && cleared.empty(); }
};

// Usage in messages reads in the meter's unit (water in `waterUnit`). A silent alert is
// raised only while the radio listens (while it is down, its one alert stands for all
// meters), and once raised holds until the meter is heard again, whatever the radio does.
// The storage alert holds while the storage has a problem; until the server has looked, one
// standing from before a restart stays as it is.
std::vector<Finding> findAlerts(const std::vector<MeterSnapshot>& meters,
                                const std::vector<Alert>& standing, const RadioState& radio,
                                std::int64_t now, std::int64_t silentFor,
                                std::string_view waterUnit, const StorageState& storage = {});

Changes compare(const std::vector<Alert>& standing, const std::vector<Finding>& found);

// The meter as messages name it: the owner's name, else its kind and ERT id.
std::string displayName(const MeterSnapshot& meter);

}  // namespace quillaby::alerts
