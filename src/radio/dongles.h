#pragma once
// Several dongles on one machine: which one the owner chose (by the USB serial string, or by
// its place among the RTL-SDR dongles in the bus's order) and what each attached one is.
// Serials are not unique (many dongles leave the factory with the same one) and bus order
// can change with a reboot, so the start-up line lists what it found.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillaby::radio {

struct DeviceChoice {
    std::optional<std::string> serial;
    std::optional<std::size_t> position;  // 1 for the first RTL-SDR dongle

    bool chosen() const { return serial || position; }
    // "with serial 00000002", "#2"; empty when none was chosen.
    std::string describe() const;
};

// "#N" (N from 1) chooses by place, any other non-empty text by serial; an empty text
// chooses none. Nullopt, with the reason in `error`, for "#" without a number from 1 on.
std::optional<DeviceChoice> parseDeviceChoice(std::string_view text, std::string* error);

// One attached RTL-SDR dongle as start-up saw it.
struct DongleInfo {
    std::size_t position = 0;  // from 1, in the bus's order
    int bus = 0;
    int address = 0;
    std::optional<std::string> serial;  // none: it has none, or it could not be read
    std::string serialError;            // why it could not be read, when it could not
    std::string tuner;  // "R820T", "none", "unknown (in use)", ... ; empty: not probed
};

// "Found 2 RTL-SDR dongles, using #1: #1 bus 1 address 2 serial 00000001 tuner R820T;
// #2 bus 1 address 3 serial 00000002 tuner R828D (choose one with --device SERIAL or
// --device #N)".
std::string dongleListLine(const std::vector<DongleInfo>& dongles, std::size_t usedPosition);

}  // namespace quillaby::radio
