/*
 * Runs the named shutdown steps in order and keeps the deadline thread that ends a hung shutdown.
 * _next advances under the mutex only after a step finishes, so unfinished(), called from another
 * thread, lists the running step first. The deadline thread waits until disarm() or the limit and
 * calls onOverrun only on time-out.
 */
#include "server/shutdown.h"

#include <ostream>

namespace quillaby::server {

ShutdownSequence::ShutdownSequence(std::vector<ShutdownStep> steps) : _steps(std::move(steps)) {}

awaitable<void> ShutdownSequence::run(std::ostream& err) {
    for (;;) {
        std::size_t index;
        {
            // The lock covers only the index read, never the co_await, so unfinished() cannot
            // block behind a running step.
            std::lock_guard lock(_mutex);
            if (_next >= _steps.size()) break;
            index = _next;
        }
        const ShutdownStep& step = _steps[index];
        std::string failure;
        try {
            // Every exception is caught so that later steps still run.
            co_await step.run();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
        if (!failure.empty() && !step.quiet) {
            err << "Shutdown: " << step.name << " failed: " << failure << '\n' << std::flush;
        }
        std::lock_guard lock(_mutex);
        // Moving on only after the step returns means a hung step stays first in unfinished().
        ++_next;
    }
}

std::string ShutdownSequence::unfinished() const {
    std::lock_guard lock(_mutex);
    std::string text;
    for (std::size_t i = _next; i < _steps.size(); ++i) {
        if (!text.empty()) text += ", ";
        text += _steps[i].name;
    }
    return text;
}

Deadline::Deadline(std::chrono::steady_clock::duration limit, std::function<void()> onOverrun) {
    // Started last, so the thread sees every member initialised.
    _thread = std::thread([this, limit, onOverrun = std::move(onOverrun)] {
        std::unique_lock lock(_mutex);
        // The predicate covers spurious wake-ups and a disarm() made before the wait began; true
        // means disarmed.
        if (_wake.wait_for(lock, limit, [this] { return _disarmed; })) return;
        // Unlocked first, so a disarm() during onOverrun does not block on the lock.
        lock.unlock();
        onOverrun();
    });
}

Deadline::~Deadline() {
    disarm();
    if (_thread.joinable()) _thread.join();
}

void Deadline::disarm() {
    {
        std::lock_guard lock(_mutex);
        _disarmed = true;
    }
    _wake.notify_all();
}

std::string overrunLine(std::chrono::seconds limit, const std::string& unfinished) {
    // With a 10 s limit and nothing left, this gives "Shutdown did not finish within 10 s; exiting
    // without: (nothing)".
    return "Shutdown did not finish within " + std::to_string(limit.count()) +
           " s; exiting without: " + (unfinished.empty() ? std::string("(nothing)") : unfinished);
}

}  // namespace quillaby::server
