#include "auth/login_limiter.h"

#include <algorithm>

namespace quillaby::auth {

LoginLimiter::LoginLimiter(Now now) : _now(std::move(now)) {
    if (!_now) _now = [] { return Clock::now(); };
}

void LoginLimiter::_forgetOld(Clock::time_point now) {
    while (!_failures.empty() && now - _failures.front() >= kWindow) _failures.pop_front();
}

std::optional<std::chrono::seconds> LoginLimiter::begin() {
    const auto now = _now();
    _forgetOld(now);
    if (_failures.size() + _inProgress >= kMaxFailures) {
        if (_failures.empty()) return std::chrono::seconds(1);  // only checks under way
        const auto left = _failures.front() + kWindow - now;
        // Rounded up: a client that waits exactly this long is let in.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
        return std::max(seconds, std::chrono::seconds(1));
    }
    ++_inProgress;
    return std::nullopt;
}

void LoginLimiter::succeeded() {
    if (_inProgress > 0) --_inProgress;
}

void LoginLimiter::failed() {
    if (_inProgress > 0) --_inProgress;
    _failures.push_back(_now());
}

}  // namespace quillaby::auth
