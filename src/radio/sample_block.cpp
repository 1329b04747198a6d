#include "radio/sample_block.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace quillaby::radio {

namespace {

// Room for the shared pointer's control block inside each slot, so that handing a block
// out allocates nothing; the allocator below checks at compile time that it fits.
constexpr std::size_t kControlBytes = 128;

struct Slot {
    SampleBlock block;
    std::chrono::steady_clock::time_point returned;
    alignas(std::max_align_t) std::byte control[kControlBytes];
};

}  // namespace

struct SampleBlockPool::State {
    State(std::size_t maxBlocks, std::size_t capacity, std::size_t idleBlocks,
          std::chrono::steady_clock::duration life)
        : max(maxBlocks), blockCapacity(capacity), keepIdle(idleBlocks), idleLife(life) {
        idle.reserve(maxBlocks);
    }
    // Runs when the last block is back and the pool is gone.
    ~State() {
        for (Slot* slot : idle) delete slot;
    }

    void giveBack(Slot* slot) {
        slot->returned = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex);
            idle.push_back(slot);
        }
        returned.notify_one();
    }

    // Beyond keepIdle, a block that has not been needed for idleLife belonged to a backlog
    // that is gone: its memory goes back. The least recently returned is looked at, one per
    // call. Requires the lock.
    Slot* stale(std::chrono::steady_clock::time_point now) {
        if (idle.size() <= keepIdle || now - idle.front()->returned < idleLife) return nullptr;
        Slot* slot = idle.front();
        idle.erase(idle.begin());
        --made;
        return slot;
    }

    const std::size_t max;
    const std::size_t blockCapacity;
    const std::size_t keepIdle;
    const std::chrono::steady_clock::duration idleLife;
    mutable std::mutex mutex;
    std::condition_variable returned;
    std::size_t made = 0;     // idle or out
    std::vector<Slot*> idle;  // owned; the most recently returned last, its memory the warmest
};

namespace {

// Places a block's control block in its slot. The slot goes back to the pool when the
// control block's memory is given back, which happens after the control block is
// destroyed; the copy of the allocator that does it keeps the pool's state alive until then.
template <typename T>
struct SlotAllocator {
    using value_type = T;

    SlotAllocator(std::shared_ptr<SampleBlockPool::State> s, Slot* sl)
        : state(std::move(s)), slot(sl) {}
    template <typename U>
    SlotAllocator(const SlotAllocator<U>& other) : state(other.state), slot(other.slot) {}

    T* allocate(std::size_t n) {
        static_assert(sizeof(T) <= kControlBytes && alignof(T) <= alignof(std::max_align_t),
                      "the control block does not fit its slot");
        if (n != 1) throw std::bad_alloc();
        return reinterpret_cast<T*>(slot->control);
    }
    void deallocate(T*, std::size_t) noexcept { state->giveBack(slot); }

    template <typename U>
    bool operator==(const SlotAllocator<U>& other) const {
        return slot == other.slot;
    }

    std::shared_ptr<SampleBlockPool::State> state;
    Slot* slot;
};

// The buffer belongs to its slot; the allocator above returns both.
struct KeepBuffer {
    void operator()(SampleBlock*) const noexcept {}
};

}  // namespace

SampleBlockPool::SampleBlockPool(std::size_t maxBlocks, std::size_t blockCapacity,
                                 std::size_t keepIdle, std::chrono::steady_clock::duration idleLife)
    : _state(std::make_shared<State>(maxBlocks, blockCapacity, keepIdle, idleLife)) {}

SampleBlockPool::~SampleBlockPool() = default;

std::shared_ptr<SampleBlock> SampleBlockPool::acquire(std::chrono::milliseconds wait) {
    Slot* slot = nullptr;
    std::unique_ptr<Slot> unused;
    bool drained = false;
    {
        std::unique_lock lock(_state->mutex);
        if (_state->idle.size() > _state->keepIdle) {
            unused.reset(_state->stale(std::chrono::steady_clock::now()));
            drained = unused && _state->idle.size() == _state->keepIdle;
        }
        if (_state->idle.empty() && _state->made < _state->max) {
            ++_state->made;
        } else {
            if (!_state->returned.wait_for(lock, wait, [&] { return !_state->idle.empty(); }))
                return nullptr;
            slot = _state->idle.back();
            _state->idle.pop_back();
        }
    }
    if (drained) {
        // The last block of a drained backlog is gone. Freed blocks lie between live ones
        // in the allocator's heap, which it gives back only from its top: without this the
        // backlog's peak stays resident for good (the benchmark at the real rate showed it).
        unused.reset();
        malloc_trim(0);
    }
    if (slot) {
        slot->block.clear();
    } else {
        try {
            auto made = std::make_unique<Slot>();
            made->block.reserve(_state->blockCapacity);
            slot = made.release();
        } catch (...) {
            std::lock_guard lock(_state->mutex);
            --_state->made;
            throw;
        }
    }
    return std::shared_ptr<SampleBlock>(&slot->block, KeepBuffer{},
                                        SlotAllocator<SampleBlock>(_state, slot));
}

std::size_t SampleBlockPool::maxBlocks() const {
    return _state->max;
}

std::size_t SampleBlockPool::made() const {
    std::lock_guard lock(_state->mutex);
    return _state->made;
}

std::size_t SampleBlockPool::idle() const {
    std::lock_guard lock(_state->mutex);
    return _state->idle.size();
}

}  // namespace quillaby::radio
