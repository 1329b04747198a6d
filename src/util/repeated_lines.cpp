/*
 * Suppresses repeated console lines. report writes a line the first time and afterwards only
 * counts it in a map keyed by the line text. _flush runs at the start of every report and in
 * flushDue and flushAll, writing the count of each entry whose window has passed and then
 * forgetting it. Every public member holds the one mutex, and the sink is called with that mutex
 * held.
 */
#include "util/repeated_lines.h"

#include <iostream>

namespace quillaby::util {

RepeatedLines::RepeatedLines(Sink sink, Clock::duration window)
    : _sink(std::move(sink)), _window(window) {}

void RepeatedLines::report(std::string_view line, std::string_view detail, Clock::time_point now) {
    std::lock_guard lock(_mutex);
    // Flushing before the lookup means a line whose window has ended is forgotten first, so it is
    // written in full again rather than counted.
    _flush(now, false);
    if (auto it = _seen.find(line); it != _seen.end()) {
        ++it->second.repeats;
        return;
    }
    // When the table is full, the line is written but not recorded, so its repeats are not
    // suppressed.
    if (_seen.size() < kMaxTracked) _seen.emplace(std::string(line), Seen{now, 0});
    std::string text(line);
    text += '\n';
    if (!detail.empty()) {
        text += detail;
        if (text.back() != '\n') text += '\n';
    }
    _sink(text);
}

void RepeatedLines::flushDue(Clock::time_point now) {
    std::lock_guard lock(_mutex);
    _flush(now, false);
}

void RepeatedLines::flushAll() {
    std::lock_guard lock(_mutex);
    _flush(Clock::time_point::max(), true);
}

void RepeatedLines::_flush(Clock::time_point now, bool all) {
    for (auto it = _seen.begin(); it != _seen.end();) {
        if (!all && now - it->second.since < _window) {
            ++it;
            continue;
        }
        // An entry with no repeats is dropped without writing anything.
        if (it->second.repeats > 0) {
            _sink(it->first + " (repeated " + std::to_string(it->second.repeats) + " times)\n");
        }
        it = _seen.erase(it);
    }
}

RepeatedLines& stderrLines() {
    // Never destroyed: a worker thread may still report while static objects are torn down.
    static RepeatedLines* lines =
        new RepeatedLines([](std::string_view text) { std::cerr << text << std::flush; });
    return *lines;
}

}  // namespace quillaby::util
