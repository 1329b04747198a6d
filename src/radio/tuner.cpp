#include "radio/tuner.h"

#include <array>
#include <map>
#include <utility>

#include <libusb-1.0/libusb.h>

namespace quillaby::radio {

namespace {

constexpr std::uint8_t kWriteType = 0x40;
constexpr std::uint8_t kReadType = 0xC0;
constexpr std::uint16_t kI2cWriteIndex = 0x0610;
constexpr std::uint16_t kI2cReadIndex = 0x0600;

// Where each tuner answers (8-bit bus address, write form) and what its identification
// register holds. The Rafael tuners keep their chip id in register 0 and shift read data out
// least significant bit first, so 0x96 arrives as 0x69; both orders are taken, since a
// household with a supported dongle must never be turned away over a bit order.
struct Probe {
    TunerKind kind;
    std::uint16_t address;
    std::uint8_t idRegister;
    std::array<std::uint8_t, 2> ids;
};

constexpr std::array<Probe, 6> kProbes = {{
    {TunerKind::r820t, 0x34, 0x00, {0x69, 0x96}},
    {TunerKind::r828d, 0x74, 0x00, {0x69, 0x96}},
    {TunerKind::e4000, 0xC8, 0x02, {0x40, 0x40}},
    {TunerKind::fc0012, 0xC6, 0x00, {0xA1, 0xA1}},
    {TunerKind::fc0013, 0xC6, 0x00, {0xA3, 0xA3}},
    {TunerKind::fc2580, 0xAC, 0x01, {0x56, 0x56}},
}};

// One register through the repeater: its number written, one byte read. None when nothing
// acknowledges the address (the demodulator stalls the transfer: LIBUSB_ERROR_PIPE) or
// nothing comes back; any other failure is the dongle's and ends the identification.
std::optional<std::uint8_t> readRegister(UsbBridge& bridge, std::uint16_t address,
                                         std::uint8_t reg) {
    try {
        const std::uint8_t data[] = {reg};
        bridge.controlWrite(kWriteType, 0, address, kI2cWriteIndex, data);
        const std::vector<std::uint8_t> got =
            bridge.controlRead(kReadType, 0, address, kI2cReadIndex, 1);
        if (got.empty()) return std::nullopt;
        return got.front();
    } catch (const UsbError& e) {
        if (e.code() != LIBUSB_ERROR_PIPE) throw;
        return std::nullopt;
    }
}

}  // namespace

std::string_view tunerName(TunerKind kind) {
    switch (kind) {
        case TunerKind::r820t:
            return "R820T";
        case TunerKind::r828d:
            return "R828D";
        case TunerKind::e4000:
            return "E4000";
        case TunerKind::fc0012:
            return "FC0012";
        case TunerKind::fc0013:
            return "FC0013";
        case TunerKind::fc2580:
            return "FC2580";
    }
    return "R820T";
}

std::optional<TunerKind> identifyTuner(UsbBridge& bridge) {
    // Tuners that share an address are told apart by one read.
    std::map<std::pair<std::uint16_t, std::uint8_t>, std::optional<std::uint8_t>> read;
    for (const Probe& probe : kProbes) {
        const auto key = std::make_pair(probe.address, probe.idRegister);
        auto it = read.find(key);
        if (it == read.end())
            it = read.emplace(key, readRegister(bridge, probe.address, probe.idRegister)).first;
        const std::optional<std::uint8_t>& value = it->second;
        if (value && (*value == probe.ids[0] || *value == probe.ids[1])) return probe.kind;
    }
    return std::nullopt;
}

std::string unsupportedTunerText(std::optional<TunerKind> kind) {
    std::string found = kind ? std::string(tunerName(*kind)) + " found"
                             : std::string("none of the known tuners answered");
    if (kind == TunerKind::r828d) found += " (for example an RTL-SDR Blog V4)";
    return "Tuner: " + found +
           ": this server drives the R820T/R820T2 tuner only; see \"Supported dongles\" in the "
           "README";
}

}  // namespace quillaby::radio
