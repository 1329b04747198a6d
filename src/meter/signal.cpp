#include "meter/signal.h"

#include <algorithm>

namespace quillaby::meter {

void SignalBook::add(std::int64_t ertId, float db) {
    auto it = _entries.find(ertId);
    if (it == _entries.end()) {
        if (_entries.size() >= _maxMeters) _forgetOldest();
        it = _entries.emplace(ertId, Entry{}).first;
    }
    Entry& e = it->second;
    e.values[e.next] = db;
    e.next = (e.next + 1) % kWindow;
    e.count = std::min(e.count + 1, kWindow);
    e.heard = ++_clock;
}

std::optional<SignalFigures> SignalBook::figures(std::int64_t ertId) const {
    const auto it = _entries.find(ertId);
    if (it == _entries.end()) return std::nullopt;
    const Entry& e = it->second;
    std::array<float, kWindow> sorted = e.values;
    // Until the window is full the values sit at its start.
    const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(e.count);
    std::sort(sorted.begin(), end);
    const std::size_t n = e.count;
    const float median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    return SignalFigures{e.values[(e.next + kWindow - 1) % kWindow], median, n};
}

// A linear search, but only when a new meter arrives with the book full: a flood of made-up
// ids costs a few microseconds each, and households never come near the bound.
void SignalBook::_forgetOldest() {
    const auto oldest = std::min_element(
        _entries.begin(), _entries.end(),
        [](const auto& a, const auto& b) { return a.second.heard < b.second.heard; });
    if (oldest != _entries.end()) _entries.erase(oldest);
}

}  // namespace quillaby::meter
