#pragma once
// The meter domain: the protocols a reading can come in, the kinds of meter, their counters
// and units, and the reading that travels from the decoder worker to storage, the recent
// list and MQTT. Depends on nothing of ours but util/time.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.h"

namespace quillaby::meter {

enum class Protocol : std::uint8_t { scm, scmPlus, idm, netIdm, r900 };

// The name printed, stored and served: "SCM", "SCM+", "IDM", "NetIDM", "R900".
std::string_view protocolName(Protocol protocol);
std::optional<Protocol> protocolFromName(std::string_view name);
// Width of the consumption counter the protocol carries: a counter wraps to 0 after
// 2^bits - 1.
int counterBits(Protocol protocol);

enum class MeterKind : std::uint8_t { electric, gas, water, unknown };

// "electric", "gas", "water", "unknown".
std::string_view kindName(MeterKind kind);
// Any text that is not a known kind is "unknown".
MeterKind kindFromName(std::string_view name);
// The kind a meter's message type tells: SCM and R900 carry the commodity code as it is, the
// byte-oriented messages (SCM+, IDM, NetIDM) in the low nibble of their type byte.
MeterKind kindFromType(Protocol protocol, std::int64_t ertType);
// The same for a stored protocol name; a name we do not know keeps the type as it is.
MeterKind kindFromType(std::string_view protocolName, std::int64_t ertType);

// How a kind's raw counter reads in its unit. `divisor` for exact published values (123456
// Wh is 123.456 kWh); `scale` for the dashboard's figures, which multiply by it.
struct Units {
    std::optional<std::string> deviceClass;  // Home Assistant's device class
    std::optional<std::string> unit;         // kWh, CCF, the water unit; none when unknown
    std::int64_t divisor = 1;
    double scale = 1.0;
};
// Water meters count in the unit the owner configured (`waterUnit`, "gal" by default).
Units unitsOf(MeterKind kind, std::string_view waterUnit);
inline constexpr std::string_view kDefaultWaterUnit = "gal";

// "Meter <ERT id>": the name a meter has until its owner names it.
std::string defaultName(std::int64_t ertId);

// One decoded reading.
struct Reading {
    Protocol protocol = Protocol::scm;
    std::int64_t ertId = 0;
    std::int64_t ertType = 0;  // the message type number
    std::int64_t consumption = 0;
    util::TimePoint timestamp{};
    std::optional<std::int64_t> generation{};  // NetIDM only: the exported-energy register
    // How strongly the packet was heard: dB above the noise floor (the decoder's estimate).
    // Kept in memory only, never stored with the reading.
    std::optional<float> signalDb{};
};

// The ids of a list of ERT ids separated by commas (blanks around each allowed); each item
// is a decimal or 0x-hexadecimal integer from 0 to 2^32 - 1. Items that are not are listed
// in `rejected` (when given) and left out.
std::set<std::int64_t> parseMeterIdList(std::string_view text,
                                        std::vector<std::string>* rejected = nullptr);

}  // namespace quillaby::meter
