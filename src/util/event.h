#pragma once
// The one way a coroutine waits for something on its event loop. An Event wakes every waiter
// at notify() (they re-check their condition: data arrived, credit came back, a loop ended)
// and, once set(), every waiter then and later. Time limits are written with Asio's
// awaitable operators against watchdog(): `co_await (event.wait() || watchdog(deadline))`;
// the branch that loses is cancelled.
// Thread safety: none; use it from the executor's thread.
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/asio.h"

namespace quillaby::util {

class Event {
  public:
    explicit Event(asio::any_io_executor executor)
        : _timer(std::move(executor), asio::steady_timer::time_point::max()) {}

    void notify() { _timer.cancel(); }
    // Returns false when the event was already set.
    bool set() {
        if (_set) return false;
        _set = true;
        _timer.cancel();
        return true;
    }
    bool isSet() const { return _set; }

    // Returns at the next notify() or set(), or at once when set.
    awaitable<void> wait() {
        if (!_set) co_await _timer.async_wait(use_tuple);
    }

  private:
    asio::steady_timer _timer;
    bool _set = false;
};

// Completes when the deadline passes (the time-limit side of an `||`).
inline awaitable<void> watchdog(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(use_tuple);
}

}  // namespace quillaby::util
