#pragma once
// Slows password guessing: after kMaxFailures failed sign-ins within kWindow, every attempt
// is refused until the oldest of them is a window old. One limit for everybody, because
// through the tunnel every client arrives from the same local address.
// Thread safety: none; the event loop's.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

namespace quillaby::auth {

class LoginLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::size_t kMaxFailures = 5;
    static constexpr std::chrono::seconds kWindow{60};

    // `now` is the clock (tests move a fake one); empty: the steady clock.
    explicit LoginLimiter(Now now = {});

    // Before a password is checked: nullopt when the attempt may go ahead (it then counts
    // as a failure until succeeded() says otherwise, so that attempts checked side by side
    // cannot pass the limit together); otherwise the whole seconds to wait.
    std::optional<std::chrono::seconds> begin();
    // The attempt begun last with this result (in any order: one per begin()).
    void succeeded();
    void failed();

  private:
    void _forgetOld(Clock::time_point now);

    Now _now;
    std::deque<Clock::time_point> _failures;
    std::size_t _inProgress = 0;
};

}  // namespace quillaby::auth
