// The process-wide frame cache: one frame slot per (node, frame number) in
// flight or finished, bounded by bytes and evicted least recently requested
// first, never evicting a frame someone still holds.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "tweenmill/byte_lock.h"
#include "tweenmill/ref.h"

namespace tweenmill {

struct Node;
struct FrameSlot;
void ref_acquire(const FrameSlot* slot) noexcept;
void ref_release(const FrameSlot* slot) noexcept;

struct CacheKey {
    const Node* node;
    int32_t n;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CacheKeyHash {
    size_t operator()(const CacheKey& k) const noexcept {
        uint64_t h = reinterpret_cast<uintptr_t>(k.node) * 0x9E3779B97F4A7C15ull;
        return size_t(h ^ (uint64_t(uint32_t(k.n)) * 0xC2B2AE3D27D4EB4Full));
    }
};

struct CacheEntry {
    Ref<FrameSlot> slot;
    uint64_t bytes = 0; // 0 until the frame is finished
    uint64_t last_use = 0;
};

struct FrameCache {
    ByteLock lock;
    std::unordered_map<CacheKey, CacheEntry, CacheKeyHash> entries;
    uint64_t total = 0; // bytes of all entries
    uint64_t uses = 0;  // +1 per lookup; the new value stamps the entry
};

FrameCache& frame_cache();

// Physical memory / 16 held to 256 MiB .. 1 GiB (1 GiB when the query fails),
// computed once.
uint64_t cache_limit();
// Replaces the computed limit (0 restores it), so small tests can reach it.
void override_cache_limit(uint64_t bytes);

// With the cache lock held: evicts while the total is above the limit. Slots
// of evicted entries are moved to `dropped`; the caller releases them after
// unlocking, because a released frame may tear down nodes, which takes the
// cache lock.
void evict_locked(FrameCache& cache, std::vector<Ref<FrameSlot>>& dropped);

// Bytes of the entries whose slot is held by more than the cache.
uint64_t referenced_bytes();

struct CacheState {
    uint64_t entries;
    uint64_t total;
};
CacheState cache_state();
// True when the cache has an entry for the frame (finished or in flight).
bool cache_has(const Node* node, int32_t n);

} // namespace tweenmill
