#pragma once
// A sample block: interleaved unsigned 8-bit I/Q bytes, I first, as the dongle sends them.
// It is filled once by the bulk reader and then only handed on, never copied: the pointer
// travels from the USB side through the main thread to the decoder worker.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quillaby::radio {

using SampleBlock = std::vector<std::uint8_t>;
using SampleBlockPtr = std::shared_ptr<const SampleBlock>;

// The bulk reader hands on a block once it holds this many bytes (a little more when a
// transfer came back short before).
inline constexpr std::size_t kSampleBlockBytes = 65536;

// A bounded set of sample blocks that go round between the bulk reader and whoever drops
// the last pointer to them (the decoder worker, or the queue in front of it dropping its
// oldest). A block freed on another thread than the one that made it would otherwise go
// back to the maker's allocator arena, which glibc does not hand back to the system; here
// a block's buffer and its shared pointer's control block are made once and reused, so the
// steady state allocates nothing per block.
// Buffers are made when first needed, up to maxBlocks. Beyond keepIdle, one that has
// waited idleLife for its next use is freed, so that a backlog that has drained leaves no
// memory behind, while blocks that go round at full rate are never made again. Blocks handed out
// stay valid after the pool is gone, whose memory goes with the last of them. Thread safety: every
// member may be called from any thread, and a block may be released on any thread.
class SampleBlockPool {
  public:
    SampleBlockPool(std::size_t maxBlocks, std::size_t blockCapacity, std::size_t keepIdle,
                    std::chrono::steady_clock::duration idleLife);
    ~SampleBlockPool();
    SampleBlockPool(const SampleBlockPool&) = delete;
    SampleBlockPool& operator=(const SampleBlockPool&) = delete;

    // An empty block with room for blockCapacity bytes. When maxBlocks are out, waits up to
    // `wait` for one to come back; null if none did.
    std::shared_ptr<SampleBlock> acquire(std::chrono::milliseconds wait = {});

    std::size_t maxBlocks() const;
    // Buffers in existence, idle or out (at most maxBlocks).
    std::size_t made() const;
    // Buffers back in the pool and waiting for their next use.
    std::size_t idle() const;

    struct State;

  private:
    std::shared_ptr<State> _state;
};

}  // namespace quillaby::radio
