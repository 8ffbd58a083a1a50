#include "nx/nvn/resources/memory_pool.h"

#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/resource_objects.h"

namespace nx::nvn {

namespace {

struct BufferMapStatistics {
    std::atomic<uint64_t> requests{0}, comparisons{0}, mismatches{0}, concurrent_skips{0};
};
BufferMapStatistics& buffer_map_statistics() {
    static BufferMapStatistics statistics;
    return statistics;
}

// The range left from `offset` in a pool with real storage.
HostRange physical_range(const MemoryPool& pool, uint64_t offset) {
    return {pool.memory + offset, offset < pool.size ? pool.size - offset : 0};
}

[[gnu::noinline]] PoolMap* new_pool_map() {
    return new PoolMap; // lookups may run while the process exits
}

// Inline here: every draw's uniform and stream lookups start with it.
[[gnu::always_inline]] inline PoolMap& the_pool_map() {
    static PoolMap* const map = new_pool_map();
    return *map;
}

// The thread's remembered range holding `address`, or null.
[[gnu::always_inline]] inline const GpuRangeCacheEntry* cached_gpu_range(uint64_t address,
                                                                         uint64_t generation) {
    const ObjectThreadState& ts = object_thread_state();
    for (const GpuRangeCacheEntry& e : ts.gpu_ranges)
        if (e.generation == generation && address - e.base < e.size) return &e;
    return nullptr;
}

// The map searched under its lock, the range found remembered for the thread.
[[gnu::noinline]] MemoryPool* searched_pool(PoolMap& map, uint64_t address, uint64_t* offset) {
    ObjectThreadState& ts = object_thread_state();
    std::lock_guard<std::mutex> lock(map.mutex);
    auto it = map.pools.upper_bound(address);
    if (it == map.pools.begin()) return nullptr;
    --it;
    MemoryPool* pool = it->second;
    if (address - pool->gpu_address >= pool->size) return nullptr;
    ts.gpu_ranges[ts.gpu_ranges_inserted++ & (kGpuRangeCacheEntries - 1)] = {
        map.generation.load(std::memory_order_acquire), pool->gpu_address, pool->size, pool};
    if (offset) *offset = address - pool->gpu_address;
    return pool;
}

// A pool without storage of its own: the range through its virtual mappings.
[[gnu::noinline]] HostRange mapped_range(MemoryPool* pool, uint64_t offset) {
    // The mappings change only under the registry's lock, exclusively; a
    // reader needs it shared.
    SharedRegistryLock lock;
    auto it = pool->virtual_mappings.upper_bound(offset);
    if (it == pool->virtual_mappings.begin()) return {};
    --it;
    const uint64_t delta = offset - it->first;
    const VirtualMapping& mapping = it->second;
    if (delta >= mapping.size) return {};
    auto* physical = dynamic_cast<MemoryPool*>(current_object(mapping.physical_pool));
    if (!physical || physical->memory == 0) return {};
    HostRange range = physical_range(*physical, mapping.physical_offset + delta);
    if (mapping.physical_offset + delta < mapping.physical_offset) range.bytes_left = 0;
    const uint64_t in_mapping = mapping.size - delta;
    if (range.bytes_left > in_mapping) range.bytes_left = in_mapping;
    return range;
}

[[gnu::always_inline]] inline MemoryPool* find_pool(uint64_t address, uint64_t* offset) {
    PoolMap& map = the_pool_map();
    const uint64_t generation = map.generation.load(std::memory_order_acquire);
    // The thread's last ranges found; an entry counts only while its
    // generation is current, so any change empties every thread's cache.
    if (const GpuRangeCacheEntry* e = cached_gpu_range(address, generation)) {
        if (offset) *offset = address - e->base;
        return e->pool;
    }
    return searched_pool(map, address, offset);
}

[[gnu::always_inline]] inline HostRange host_range(MemoryPool* pool, uint64_t offset) {
    if (!pool) return {};
    if (pool->memory != 0) return physical_range(*pool, offset);
    return mapped_range(pool, offset);
}

} // namespace

PoolMap& pool_map() {
    return the_pool_map();
}

uint64_t allocate_gpu_range(uint64_t size) {
    PoolMap& map = pool_map();
    std::lock_guard<std::mutex> lock(map.mutex);
    const uint64_t base = map.next_free;
    // A size near 2^64 would wrap the next address back over earlier pools.
    if (size > ~uint64_t{0} - base - 0x1FFFF) return 0;
    map.next_free = (base + size + 0x1FFFF) & ~uint64_t{0xFFFF};
    return base;
}

void register_pool_gpu_range(MemoryPool* pool) {
    if (!pool || pool->gpu_address == 0) return;
    PoolMap& map = pool_map();
    std::lock_guard<std::mutex> lock(map.mutex);
    map.pools[pool->gpu_address] = pool;
    map.generation.fetch_add(1, std::memory_order_acq_rel);
}

void unregister_pool_gpu_range(MemoryPool* pool) {
    if (!pool || pool->gpu_address == 0) return;
    PoolMap& map = pool_map();
    std::lock_guard<std::mutex> lock(map.mutex);
    auto it = map.pools.find(pool->gpu_address);
    // Only this pool's own entry: a range is never shared, but an entry of
    // the address made by someone else must stay.
    if (it == map.pools.end() || it->second != pool) return;
    map.pools.erase(it);
    map.generation.fetch_add(1, std::memory_order_acq_rel);
}

MemoryPool* find_pool_by_gpu_address(uint64_t address, uint64_t* offset) {
    return find_pool(address, offset);
}

HostRange pool_host_range(MemoryPool* pool, uint64_t offset) {
    return host_range(pool, offset);
}

uint64_t pool_host_address(MemoryPool* pool, uint64_t offset) {
    return host_range(pool, offset).host;
}

HostRange gpu_address_to_host_range(uint64_t gpu_address) {
    uint64_t offset = 0;
    MemoryPool* pool = find_pool(gpu_address, &offset);
    if (!pool) return {};
    return host_range(pool, offset);
}

namespace {

// The pair looked up pool by pool, and noted for the thread when no virtual
// pool took part: a virtual pool's mappings change without the generation.
[[gnu::noinline]] HostRangePair looked_up_pair(uint64_t generation, uint64_t first,
                                               uint64_t second) {
    HostRangePair r;
    uint64_t offset = 0;
    MemoryPool* pool = find_pool(first, &offset);
    bool physical = true;
    if (pool) {
        physical = pool->memory != 0;
        r.first = host_range(pool, offset);
        if (r.first.host && second) {
            pool = find_pool(second, &offset);
            if (pool) {
                physical = physical && pool->memory != 0;
                r.second = host_range(pool, offset);
            }
        }
    }
    if (physical)
        object_thread_state().gpu_range_pair = {
            generation,         first, second, r.first.host, r.first.bytes_left, r.second.host,
            r.second.bytes_left};
    return r;
}

} // namespace

HostRangePair gpu_address_pair_to_host_ranges(uint64_t first, uint64_t second) {
    // The generation is read before the lookups it notes: a pool entered or
    // removed meanwhile leaves the note stale at once.
    const uint64_t generation = the_pool_map().generation.load(std::memory_order_acquire);
    const GpuRangePairNote& n = object_thread_state().gpu_range_pair;
    if (n.generation == generation && n.first == first && n.second == second) [[likely]]
        return {{n.first_host, n.first_left}, {n.second_host, n.second_left}};
    return looked_up_pair(generation, first, second);
}

Buffer* find_buffer(uint64_t a) {
    return find_object<Buffer, ObjectKind::buffer>(a);
}

uint64_t buffer_gpu_address(uint64_t a) {
    const Buffer* buffer = find_buffer(a);
    return buffer ? buffer->gpu_address : 0;
}

uint64_t buffer_map_pointer(uint64_t a, bool compare) {
    if (!compare) {
        const Buffer* buffer = find_buffer(a);
        return buffer ? buffer->host_address : 0;
    }
    std::atomic<uint64_t>& modifications = object_registry_lock().modifications;
    const uint64_t before = modifications.load(std::memory_order_acquire);
    const Buffer* first = find_buffer(a);
    const uint64_t first_host = first ? first->host_address : 0;
    const Buffer* second = find_buffer(a);
    const uint64_t second_host = second ? second->host_address : 0;
    const uint64_t after = modifications.load(std::memory_order_acquire);

    BufferMapStatistics& s = buffer_map_statistics();
    const uint64_t request = s.requests.fetch_add(1, std::memory_order_relaxed) + 1;
    if (before == after) {
        s.comparisons.fetch_add(1, std::memory_order_relaxed);
        if (first_host != second_host) s.mismatches.fetch_add(1, std::memory_order_relaxed);
    } else {
        s.concurrent_skips.fetch_add(1, std::memory_order_relaxed);
    }
    if (request == 1 || request % 100000 == 0) {
        const BufferMapCounters c = buffer_map_counters();
        render_log("Native shared buffer-map requests: %llu comparisons: %llu mismatches: %llu "
                   "concurrent-change skips: %llu",
                   static_cast<unsigned long long>(request),
                   static_cast<unsigned long long>(c.comparisons),
                   static_cast<unsigned long long>(c.mismatches),
                   static_cast<unsigned long long>(c.concurrent_skips));
    }
    return first_host;
}

BufferMapCounters buffer_map_counters() {
    BufferMapStatistics& s = buffer_map_statistics();
    return {s.requests.load(std::memory_order_relaxed),
            s.comparisons.load(std::memory_order_relaxed),
            s.mismatches.load(std::memory_order_relaxed),
            s.concurrent_skips.load(std::memory_order_relaxed)};
}

} // namespace nx::nvn
