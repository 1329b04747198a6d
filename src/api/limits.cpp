#include "api/limits.h"

namespace quillaby::api {
namespace {
std::optional<ServerLimits>& overrideLimits() {
    static std::optional<ServerLimits> limits;
    return limits;
}
}  // namespace

ServerLimits serverLimits() {
    return overrideLimits().value_or(kServerLimits);
}

void setServerLimitsForTesting(std::optional<ServerLimits> limits) {
    overrideLimits() = limits;
}

}  // namespace quillaby::api
