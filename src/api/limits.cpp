#include "api/limits.h"

#include <algorithm>

#include "util/descriptors.h"

namespace quillaby::api {
namespace {
std::optional<ServerLimits>& overrideLimits() {
    static std::optional<ServerLimits> limits;
    return limits;
}
}  // namespace

std::size_t connectionCap(std::uint64_t openFileLimit) {
    // A small limit is shared half and half rather than left with no room for clients.
    const std::uint64_t room = openFileLimit > 2 * kReservedDescriptors
                                   ? openFileLimit - kReservedDescriptors
                                   : openFileLimit / 2;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 1, kMostConnections));
}

ServerLimits serverLimits() {
    ServerLimits limits = overrideLimits().value_or(kServerLimits);
    if (limits.maxConnections == 0) limits.maxConnections = connectionCap(util::openFileLimit());
    return limits;
}

void setServerLimitsForTesting(std::optional<ServerLimits> limits) {
    overrideLimits() = limits;
}

}  // namespace quillaby::api
