#pragma once
// A one-shot completion signal on an event loop: completes once, waiters resume.
// Thread safety: none; use it from the executor's thread.
#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "util/asio.h"

namespace quillaby::util {

class OneShot {
  public:
    explicit OneShot(asio::any_io_executor executor)
        : _timer(executor, asio::steady_timer::time_point::max()) {}

    // Returns false when the signal had already completed.
    bool complete() {
        if (_done) return false;
        _done = true;
        _timer.cancel();
        return true;
    }
    bool done() const { return _done; }

    awaitable<void> wait() {
        while (!_done) co_await _timer.async_wait(use_tuple);
    }

  private:
    asio::steady_timer _timer;
    bool _done = false;
};

}  // namespace quillaby::util
