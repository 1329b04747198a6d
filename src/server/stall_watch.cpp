#include "server/stall_watch.h"

namespace quillaby::server {

StallWatch::StallWatch(asio::any_io_executor executor, Clock::duration limit,
                       std::function<void()> onStall)
    : _timer(executor), _limit(limit), _onStall(std::move(onStall)) {}

void StallWatch::start() {
    _running = true;
    _last = Clock::now();
    _wait(_last + _limit);
}

void StallWatch::blockArrived() {
    _last = Clock::now();
    ++_blocks;
}

void StallWatch::stop() {
    _running = false;
    _timer.cancel();
}

bool StallWatch::takeProgress() {
    const bool progressed = _blocks != _blocksSeen;
    _blocksSeen = _blocks;
    return progressed;
}

// The timer is not moved per block (that would be a cancel and a handler 72 times a
// second); it wakes at the earliest moment a stall is possible and looks at the last block.
void StallWatch::_wait(Clock::time_point until) {
    _timer.expires_at(until);
    _timer.async_wait([this](const boost::system::error_code& ec) {
        if (ec || !_running) return;
        const auto due = _last + _limit;
        if (Clock::now() < due) {
            _wait(due);
            return;
        }
        _running = false;
        _onStall();
    });
}

}  // namespace quillaby::server
