#pragma once
// Error lines that a client or a faulty environment can trigger many times a second (a
// request that always fails, a full disk) would bury everything else on the console. The
// first of a kind is written in full; the same line again within the window is only counted,
// and the count is written as one line "<line> (repeated N times)" once the window has passed.
// Thread safety: every member may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quillaby::util {

class RepeatedLines {
  public:
    using Clock = std::chrono::steady_clock;
    // Receives whole lines, each ending in a newline.
    using Sink = std::function<void(std::string_view)>;

    static constexpr Clock::duration kWindow = std::chrono::seconds(10);
    // Distinct lines followed at once; beyond that a line is written without being counted,
    // so that a stream of ever-different texts cannot grow the table.
    static constexpr std::size_t kMaxTracked = 1024;

    explicit RepeatedLines(Sink sink, Clock::duration window = kWindow);
    RepeatedLines(const RepeatedLines&) = delete;
    RepeatedLines& operator=(const RepeatedLines&) = delete;

    // `line` (no newline) names the event and is what repeats are compared by; `detail`
    // (further lines, may be empty) is written only with the first.
    void report(std::string_view line, std::string_view detail = {},
                Clock::time_point now = Clock::now());
    // Writes the counts of the lines whose window has passed; call it now and then so that
    // the count of a burst appears even when nothing follows it.
    void flushDue(Clock::time_point now = Clock::now());
    // Writes every pending count (at shutdown).
    void flushAll();

  private:
    struct Seen {
        Clock::time_point since;
        std::uint64_t repeats = 0;
    };
    void _flush(Clock::time_point now, bool all);

    Sink _sink;
    Clock::duration _window;
    std::mutex _mutex;
    std::map<std::string, Seen, std::less<>> _seen;
};

// The process's standard error, shared by every subsystem.
RepeatedLines& stderrLines();

}  // namespace quillaby::util
