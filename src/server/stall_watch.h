#pragma once
// Notices a sample stream that has gone quiet. A dongle can stay attached and answer
// control transfers while its bulk endpoint delivers nothing; nothing in libusb reports
// that, so the only sign is time passing without a block.
// Thread safety: main thread only.
#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/steady_timer.hpp>

#include "util/asio.h"

namespace quillaby::server {

class StallWatch {
  public:
    using Clock = std::chrono::steady_clock;

    StallWatch(asio::any_io_executor executor, Clock::duration limit,
               std::function<void()> onStall);

    // Starts counting from now; onStall runs once when `limit` passes without a block.
    void start();
    // One clock read per block: the watch itself costs the stream nothing worth measuring.
    void blockArrived();
    void stop();
    bool running() const { return _running; }

    // Whether a block arrived since the previous call (the service watchdog asks).
    bool takeProgress();

  private:
    void _wait(Clock::time_point until);

    asio::steady_timer _timer;
    Clock::duration _limit;
    std::function<void()> _onStall;
    Clock::time_point _last{};
    std::uint64_t _blocks = 0;
    std::uint64_t _blocksSeen = 0;
    bool _running = false;
};

}  // namespace quillaby::server
