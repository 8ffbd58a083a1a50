/*
 * Sets the cache's byte limit, picks entries to evict and answers queries about what is held.
 * Entries, totals and use stamps are guarded by the cache lock, which the query functions take
 * themselves and evict_locked expects to be held already.
 */
#include "tweenmill/frame_cache.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <windows.h>

#include "tweenmill/scheduler.h"

namespace tweenmill {
namespace {

constexpr uint64_t kMinLimit = 256ull << 20;
constexpr uint64_t kMaxLimit = 1ull << 30;

std::atomic<uint64_t> g_limit_override{0};

uint64_t computed_limit() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return kMaxLimit;
    // 8 GiB of memory gives 512 MiB; 2 GiB would give 128 MiB and is raised to 256 MiB; 32 GiB is
    // cut to 1 GiB.
    return std::clamp<uint64_t>(status.ullTotalPhys / 16, kMinLimit, kMaxLimit);
}

} // namespace

FrameCache& frame_cache() {
    // Never destroyed: frames and nodes released during exit still reach it.
    static FrameCache* cache = new FrameCache;
    return *cache;
}

uint64_t cache_limit() {
    static const uint64_t limit = computed_limit();
    uint64_t forced = g_limit_override.load(std::memory_order_acquire);
    return forced ? forced : limit;
}

void override_cache_limit(uint64_t bytes) {
    g_limit_override.store(bytes, std::memory_order_release);
}

void evict_locked(FrameCache& cache, std::vector<Ref<FrameSlot>>& dropped) {
    uint64_t limit = cache_limit();
    while (cache.total > limit) {
        auto victim = cache.entries.end();
        for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
            const CacheEntry& e = it->second;
            // Zero bytes marks a frame still being made, and a count above 1 means someone besides
            // the cache holds the slot; neither may be evicted.
            if (e.bytes == 0 || e.slot->ref_count() != 1) continue;
            if (victim == cache.entries.end() || e.last_use < victim->second.last_use) victim = it;
        }
        // With no entry left to evict, the total stays above the limit until a later call.
        if (victim == cache.entries.end()) return;
        cache.total -= victim->second.bytes;
        dropped.push_back(std::move(victim->second.slot));
        cache.entries.erase(victim);
    }
}

// Unfinished frames add nothing here, as their bytes are still 0. Clips stop prefetching once this
// sum passes half the limit.
uint64_t referenced_bytes() {
    FrameCache& cache = frame_cache();
    std::lock_guard guard(cache.lock);
    uint64_t sum = 0;
    for (const auto& [key, e] : cache.entries)
        if (e.slot->ref_count() > 1) sum += e.bytes;
    return sum;
}

CacheState cache_state() {
    FrameCache& cache = frame_cache();
    std::lock_guard guard(cache.lock);
    return {cache.entries.size(), cache.total};
}

bool cache_has(const Node* node, int32_t n) {
    FrameCache& cache = frame_cache();
    std::lock_guard guard(cache.lock);
    return cache.entries.count({node, n}) != 0;
}

} // namespace tweenmill
