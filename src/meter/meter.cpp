/*
 * Resolves protocols and meter kinds through two constant tables indexed by enum value, so the
 * order of kProtocols must match Protocol and the order of kKindNames must match MeterKind. Names,
 * counter widths and units are looked up there, and parseMeterIdList() turns a comma-separated
 * list into a set of ids.
 */
#include "meter/meter.h"

#include <array>

#include "util/integer.h"

namespace quillaby::meter {

namespace {

struct ProtocolInfo {
    Protocol protocol;
    std::string_view name;
    int counterBits;
    bool typeInLowNibble;
};

// counterBits is the consumption counter's width; typeInLowNibble says whether kindFromType()
// masks the type to its low four bits.
constexpr std::array<ProtocolInfo, 5> kProtocols{{
    {Protocol::scm, "SCM", 24, false},
    {Protocol::scmPlus, "SCM+", 32, true},
    {Protocol::idm, "IDM", 32, true},
    {Protocol::netIdm, "NetIDM", 32, true},
    {Protocol::r900, "R900", 24, false},
}};

const ProtocolInfo& infoOf(Protocol protocol) {
    return kProtocols[static_cast<std::size_t>(protocol)];
}

constexpr std::array<std::string_view, 4> kKindNames{"electric", "gas", "water", "unknown"};

// No commodity code maps to water; any code not listed, 0 included, gives unknown.
MeterKind kindFromCommodity(std::int64_t code) {
    switch (code) {
        case 4:
        case 5:
        case 7:
        case 8:
            return MeterKind::electric;
        case 2:
            return MeterKind::gas;
        default:
            return MeterKind::unknown;
    }
}

}  // namespace

std::string_view protocolName(Protocol protocol) {
    return infoOf(protocol).name;
}

std::optional<Protocol> protocolFromName(std::string_view name) {
    for (const ProtocolInfo& info : kProtocols)
        if (info.name == name) return info.protocol;
    return std::nullopt;
}

int counterBits(Protocol protocol) {
    return infoOf(protocol).counterBits;
}

std::string_view kindName(MeterKind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

MeterKind kindFromName(std::string_view name) {
    // The text "unknown" finds index 3 and so gives the same result as the fallback.
    for (std::size_t i = 0; i < kKindNames.size(); ++i)
        if (kKindNames[i] == name) return static_cast<MeterKind>(i);
    return MeterKind::unknown;
}

MeterKind kindFromType(Protocol protocol, std::int64_t ertType) {
    // IDM type 0x17 masks to 7, which is electric; SCM type 0x17 stays 23, which is unknown.
    return kindFromCommodity(infoOf(protocol).typeInLowNibble ? ertType & 0x0F : ertType);
}

MeterKind kindFromType(std::string_view name, std::int64_t ertType) {
    const std::optional<Protocol> protocol = protocolFromName(name);
    // A name not in the table skips the mask, as SCM does.
    return protocol ? kindFromType(*protocol, ertType) : kindFromCommodity(ertType);
}

Units unitsOf(MeterKind kind, std::string_view waterUnit) {
    switch (kind) {
        case MeterKind::electric:
            return {"energy", "kWh", 1000, 0.001};
        case MeterKind::gas:
            return {"gas", "CCF", 100, 0.01};
        case MeterKind::water:
            return {"water", std::string(waterUnit), 1, 1.0};
        case MeterKind::unknown:
            break;
    }
    // Unknown kinds have no device class or unit and pass the raw counter through unchanged.
    return {std::nullopt, std::nullopt, 1, 1.0};
}

std::string defaultName(std::int64_t ertId) {
    return "Meter " + std::to_string(ertId);
}

std::set<std::int64_t> parseMeterIdList(std::string_view text, std::vector<std::string>* rejected) {
    std::set<std::int64_t> ids;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        // The text after the comma becomes the next input; without a comma the loop ends after
        // this item.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const std::size_t first = item.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;  // an empty item, e.g. a trailing comma
        item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
        const std::optional<std::int64_t> id = util::parseInteger(item);
        // Ids must fit in 32 unsigned bits, and duplicates collapse in the set: for "7, 7 ,-3,"
        // the result is {7}, and "-3" is rejected.
        if (id && *id >= 0 && *id <= 0xFFFF'FFFFLL) {
            ids.insert(*id);
        } else if (rejected != nullptr) {
            rejected->emplace_back(item);
        }
    }
    return ids;
}

}  // namespace quillaby::meter
