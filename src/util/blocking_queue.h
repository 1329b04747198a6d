#pragma once
// A small unbounded queue that hands work to a worker thread.
// Thread safety: push, close and pop may be called from any thread.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace quillaby::util {

template <typename T>
class BlockingQueue {
public:
    // Returns false when the queue is closed; the value is then dropped.
    bool push(T value) {
        {
            std::lock_guard lock(_mutex);
            if (_closed) return false;
            _items.push_back(std::move(value));
        }
        _ready.notify_one();
        return true;
    }

    // Waits for the next value; empty once the queue is closed and drained.
    std::optional<T> pop() {
        std::unique_lock lock(_mutex);
        _ready.wait(lock, [this] { return _closed || !_items.empty(); });
        if (_items.empty()) return std::nullopt;
        T value = std::move(_items.front());
        _items.pop_front();
        return value;
    }

    // With discard, values still waiting are dropped and pop() ends at once.
    void close(bool discard = false) {
        {
            std::lock_guard lock(_mutex);
            _closed = true;
            if (discard) _items.clear();
        }
        _ready.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<T> _items;
    bool _closed = false;
};

}  // namespace quillaby::util
