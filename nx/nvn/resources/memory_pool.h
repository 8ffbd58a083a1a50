// Memory pools and buffers: every pool gets a range in an emulated GPU
// address space, and the pool map turns GPU addresses found in commands back
// into pools and host bytes. Guest memory is identity-mapped, so a pool's
// storage address is both its guest and its host address.
#pragma once

#include "nx/nvn/entry/graphics_object.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace nx::nvn {

// One mapping of a virtual pool: `size` bytes from a virtual offset onto
// another pool's storage.
struct VirtualMapping {
    uint64_t physical_pool = 0; // guest address of that pool's NVN object
    uint64_t physical_offset = 0;
    uint64_t size = 0;
};

class MemoryPool : public Object {
public:
    uint64_t memory = 0; // storage address; 0 for a virtual pool
    uint64_t size = 0;   // bytes
    uint32_t flags = 0;  // NVN memory-pool flags as the builder gave them
    uint64_t gpu_address = 0;
    // Keyed by virtual offset; guarded by the object registry's lock.
    std::map<uint64_t, VirtualMapping> virtual_mappings;
};

class Buffer : public Object {
public:
    uint64_t memory_pool = 0; // guest address of the pool's NVN object
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t host_address = 0; // 0 when the pool or the offset is not mapped
    uint64_t gpu_address = 0;  // 0 when the pool is not found
};

inline constexpr uint64_t kFirstPoolGpuAddress = 0x100000000ull;

// The process's GPU address space: the next free address, the pools by GPU
// base and a generation that every change advances, so that the threads'
// lookup caches all turn stale at once without being touched.
struct PoolMap {
    std::mutex mutex;
    uint64_t next_free = kFirstPoolGpuAddress;
    std::map<uint64_t, MemoryPool*> pools; // not owning: the registry owns pools
    std::atomic<uint64_t> generation{1};
};
PoolMap& pool_map();

// The GPU address for a pool of `size` bytes; 0 (and nothing reserved) when
// the range would run past the end of the address space.
uint64_t allocate_gpu_range(uint64_t size);
// Enters or removes the pool's range; both advance the generation.
void register_pool_gpu_range(MemoryPool* pool);
void unregister_pool_gpu_range(MemoryPool* pool);

// The pool holding the GPU address and, through `offset`, where in it.
MemoryPool* find_pool_by_gpu_address(uint64_t gpu_address, uint64_t* offset = nullptr);
// The host address of the pool's byte `offset`, following a virtual pool's
// mappings one level; 0 when nothing is mapped there.
uint64_t pool_host_address(MemoryPool* pool, uint64_t offset);

// Host bytes behind a pool offset, with how many follow before the pool (or,
// for a virtual pool, the mapping and the physical pool) ends.
struct HostRange {
    uint64_t host = 0; // 0: not mapped
    uint64_t bytes_left = 0;
};
HostRange pool_host_range(MemoryPool* pool, uint64_t offset);
// The same for a GPU address.
HostRange gpu_address_to_host_range(uint64_t gpu_address);
// Both ranges of a draw that needs two (a uniform block and its vertex
// stream) in one call: `second` is looked up only when `first` resolves and
// is not 0; otherwise its range is empty. Each is what
// gpu_address_to_host_range would answer.
struct HostRangePair {
    HostRange first, second;
};
HostRangePair gpu_address_pair_to_host_ranges(uint64_t first, uint64_t second);

Buffer* find_buffer(uint64_t guest_address);
uint64_t buffer_gpu_address(uint64_t guest_address);
// The buffer's host address; with `compare` the lookup is done twice and the
// answers compared, with a line at the first request and every 100,000th.
uint64_t buffer_map_pointer(uint64_t guest_address, bool compare);

struct BufferMapCounters {
    uint64_t requests, comparisons, mismatches, concurrent_skips;
};
BufferMapCounters buffer_map_counters();

} // namespace nx::nvn
