#pragma once
// The ordered ways out of the server: a list of named steps run one after the other on the
// event loop, and a deadline kept by a thread of its own, so that a step that hangs (or
// blocks the event loop outright, as a wedged USB device can) cannot keep the process alive.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/asio.h"

namespace quillaby::server {

struct ShutdownStep {
    // Names the step in the lines on standard error: "stop the HTTP API".
    std::string name;
    std::function<awaitable<void>()> run;
    // A step whose failure changes nothing (releasing a dongle that is already gone) says
    // nothing when it fails.
    bool quiet = false;
};

// Thread safety: run() on the event loop; unfinished() from any thread.
class ShutdownSequence {
  public:
    explicit ShutdownSequence(std::vector<ShutdownStep> steps);

    // Runs every step in order. A failing step is reported on `err` as one line
    // ("Shutdown: <name> failed: <reason>") unless it is quiet, and the next step runs.
    awaitable<void> run(std::ostream& err);

    // The steps that have not finished, the running one first, joined by ", "; empty once
    // all have run.
    std::string unfinished() const;

  private:
    std::vector<ShutdownStep> _steps;
    mutable std::mutex _mutex;
    std::size_t _next = 0;  // the step running now, or the one that runs next
};

// Calls `onOverrun` on a thread of its own when `limit` passes before disarm(). The call
// may come while the event loop is blocked, so it must not touch anything of the loop.
// Thread safety: disarm() from any thread; the destructor disarms and joins.
class Deadline {
  public:
    Deadline(std::chrono::steady_clock::duration limit, std::function<void()> onOverrun);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void disarm();

  private:
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _disarmed = false;
    std::thread _thread;
};

// The line written when a shutdown overruns its time, naming what did not finish.
std::string overrunLine(std::chrono::seconds limit, const std::string& unfinished);

}  // namespace quillaby::server
