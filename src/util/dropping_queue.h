#pragma once
// A queue to a worker thread that holds at most a fixed weight (bytes, say). When a new item
// would go over it, the oldest droppable items go instead, and what was dropped is counted.
// Drops come in episodes: one begins with the first drop and ends when the worker has
// emptied the queue again; a report of it is handed out once, at its end, or every
// `reportEvery` while it lasts, so that a consumer that never catches up is still heard of.
// Thread safety: every member may be called from any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace quillaby::util {

template <typename T>
class DroppingQueue {
  public:
    using Clock = std::chrono::steady_clock;
    // Weight 0: the item is never dropped (commands).
    using Weigh = std::function<std::size_t(const T&)>;

    struct DropReport {
        std::uint64_t items = 0;
        std::uint64_t weight = 0;
        bool ongoing = false;  // the queue had not run empty yet when this was reported
    };

    DroppingQueue(std::size_t maxWeight, Weigh weigh, Clock::duration reportEvery)
        : _maxWeight(maxWeight), _weigh(std::move(weigh)), _reportEvery(reportEvery) {}

    // Returns false when the queue is closed; the value is then dropped (and not counted).
    bool push(T value, Clock::time_point now = Clock::now()) {
        const std::size_t weight = _weigh(value);
        {
            std::lock_guard lock(_mutex);
            if (_closed) return false;
            for (auto it = _items.begin(); _weight + weight > _maxWeight && it != _items.end();) {
                if (it->weight == 0) {
                    ++it;
                    continue;
                }
                if (!_episode) _episode = Episode{now};
                ++_episode->items;
                _episode->weight += it->weight;
                _droppedItems.fetch_add(1, std::memory_order_relaxed);
                _droppedWeight.fetch_add(it->weight, std::memory_order_relaxed);
                _weight -= it->weight;
                it = _items.erase(it);
            }
            _items.push_back(Entry{std::move(value), weight});
            _weight += weight;
        }
        _ready.notify_one();
        return true;
    }

    // Waits for the next value; empty once the queue is closed and drained.
    std::optional<T> pop() {
        std::unique_lock lock(_mutex);
        _ready.wait(lock, [this] { return _closed || !_items.empty(); });
        if (_items.empty()) return std::nullopt;
        Entry entry = std::move(_items.front());
        _items.pop_front();
        _weight -= entry.weight;
        return std::move(entry.value);
    }

    // The report of an episode that has ended (nothing is waiting any more) or that has
    // gone on for reportEvery since it began or was last reported; otherwise nothing.
    std::optional<DropReport> takeDropReport(Clock::time_point now = Clock::now()) {
        std::lock_guard lock(_mutex);
        if (!_episode || _episode->items == 0) return std::nullopt;
        const bool ended = _weight == 0;
        if (!ended && now - _episode->since < _reportEvery) return std::nullopt;
        const DropReport report{_episode->items, _episode->weight, !ended};
        if (ended) {
            _episode.reset();
        } else {
            _episode = Episode{now};
        }
        return report;
    }

    // With discard, values still waiting are dropped and pop() ends at once.
    void close(bool discard = false) {
        {
            std::lock_guard lock(_mutex);
            _closed = true;
            if (discard) {
                _items.clear();
                _weight = 0;
            }
        }
        _ready.notify_all();
    }

    // Items waiting now.
    std::size_t size() const {
        std::lock_guard lock(_mutex);
        return _items.size();
    }
    std::uint64_t droppedItems() const { return _droppedItems.load(std::memory_order_relaxed); }
    std::uint64_t droppedWeight() const { return _droppedWeight.load(std::memory_order_relaxed); }

  private:
    struct Entry {
        T value;
        std::size_t weight;
    };
    struct Episode {
        Clock::time_point since;
        std::uint64_t items = 0;
        std::uint64_t weight = 0;
    };

    const std::size_t _maxWeight;
    const Weigh _weigh;
    const Clock::duration _reportEvery;
    mutable std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<Entry> _items;
    std::size_t _weight = 0;
    bool _closed = false;
    std::optional<Episode> _episode;
    std::atomic<std::uint64_t> _droppedItems{0};
    std::atomic<std::uint64_t> _droppedWeight{0};
};

}  // namespace quillaby::util
