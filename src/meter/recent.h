#pragma once
// The recent list: the latest readings held in memory, newest first, written by the
// reading hand-off and served by the API. Main thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "meter/meter.h"

namespace quillaby::meter {

struct RecentEntry {
    std::int64_t ertId;
    Protocol protocol;  // served as both "msg_type" and "protocol"
    std::int64_t consumption;
    std::string timestamp;  // local time text
};

inline constexpr std::size_t kRecentLimit = 200;

// Counts its changes, so that a reader can keep what it made of the list until the next
// reading instead of remaking it for every request.
class RecentList {
  public:
    using const_iterator = std::deque<RecentEntry>::const_iterator;

    // A new reading; the oldest beyond kRecentLimit leaves.
    void push_front(RecentEntry entry) {
        _entries.push_front(std::move(entry));
        if (_entries.size() > kRecentLimit) _entries.pop_back();
        ++_changes;
    }
    // An older entry behind the others (filling a list oldest last).
    void push_back(RecentEntry entry) {
        if (_entries.size() >= kRecentLimit) return;
        _entries.push_back(std::move(entry));
        ++_changes;
    }
    void clear() {
        _entries.clear();
        ++_changes;
    }

    std::size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    const RecentEntry& operator[](std::size_t i) const { return _entries[i]; }
    const RecentEntry& front() const { return _entries.front(); }
    const RecentEntry& back() const { return _entries.back(); }
    const_iterator begin() const { return _entries.begin(); }
    const_iterator end() const { return _entries.end(); }

    // Grows with every change; equal counts mean an equal list.
    std::uint64_t changes() const { return _changes; }

  private:
    std::deque<RecentEntry> _entries;
    std::uint64_t _changes = 0;
};

}  // namespace quillaby::meter
