#pragma once
// The pause between attempts at something that keeps failing: the first pause, doubled after
// each further failure up to the longest, and the first again once an attempt succeeds.
#include <algorithm>

namespace quillaby::util {

template <typename Duration>
class Backoff {
  public:
    Backoff(Duration first, Duration longest) : _first(first), _longest(longest), _next(first) {}

    // The pause to take now; the next one is twice as long, up to the longest.
    Duration next() {
        const Duration pause = _next;
        _next = std::min(_next * 2, _longest);
        return pause;
    }
    // What next() would return, without taking it.
    Duration peek() const { return _next; }
    // After a success: the next failure waits the first pause again.
    void reset() { _next = _first; }

  private:
    Duration _first;
    Duration _longest;
    Duration _next;
};

}  // namespace quillaby::util
