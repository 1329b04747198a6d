/*
 * Parses the --device text into a DeviceChoice, words that choice for messages, and builds the
 * start-up line listing every attached RTL-SDR dongle and the position in use.
 */
#include "radio/dongles.h"

#include <charconv>

namespace quillaby::radio {

std::string DeviceChoice::describe() const {
    if (serial) return "with serial " + *serial;
    if (position) return "#" + std::to_string(*position);
    return "";
}

std::optional<DeviceChoice> parseDeviceChoice(std::string_view text, std::string* error) {
    DeviceChoice choice;
    // Empty text yields a choice with neither field set, so chosen() is false.
    if (text.empty()) return choice;
    // Text without a leading '#' is a serial even if all digits: "2" means serial 2, not dongle
    // #2.
    if (text.front() != '#') {
        choice.serial = std::string(text);
        return choice;
    }
    const std::string_view digits = text.substr(1);
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Rejects "#", "#x", "#3a", "#0" and numbers that overflow size_t; "#3" gives position 3.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || n == 0) {
        if (error)
            *error = "invalid device '" + std::string(text) +
                     "': give the dongle's serial, or #N for the Nth dongle (from #1)";
        return std::nullopt;
    }
    choice.position = n;
    return choice;
}

std::string dongleListLine(const std::vector<DongleInfo>& dongles, std::size_t usedPosition) {
    std::string line = "Found " + std::to_string(dongles.size()) + " RTL-SDR dongles, using #" +
                       std::to_string(usedPosition) + ":";
    for (std::size_t i = 0; i < dongles.size(); ++i) {
        const DongleInfo& d = dongles[i];
        // A dongle without a serial shows "none" if serialError is empty, else "unreadable".
        line += (i == 0 ? " #" : "; #") + std::to_string(d.position) + " bus " +
                std::to_string(d.bus) + " address " + std::to_string(d.address) + " serial " +
                (d.serial ? *d.serial : std::string(d.serialError.empty() ? "none" : "unreadable"));
        if (!d.tuner.empty()) line += " tuner " + d.tuner;
    }
    line += " (choose one with --device SERIAL or --device #N)";
    return line;
}

}  // namespace quillaby::radio
