// Registered from a static object: linked whole, never from a static library.
#include "nx/nvn/resources/pool_entries.h"

#include "nx/core/quiet_read.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/resources_switches.h"
#include "nx/nvn/resources/texture_storage.h"
#include "nx/nvn/resources/textures.h"

#include <atomic>
#include <cstring>

namespace nx::nvn {

namespace {

// Builder getter kinds of pools and buffers.
enum : uint32_t {
    // These values are passed to call_texture_builder_getter as its kind argument, so they must
    // agree with its numbering.
    kPoolMemory = 12,
    kPoolSize = 13,
    kPoolFlags = 14,
    kBufferPool = 15,
    kBufferOffset = 16,
    kBufferSize = 17,
};

// Counts requests over the whole process, not per pool; only the first four are logged.
std::atomic<uint64_t> virtual_requests_logged{0};

void wait_for_gpu(PoolWaitKind kind) {
    // The hook is fetched at each call; while none is set there is no wait.
    if (PoolGpuWait wait = pool_gpu_wait_hook()) wait(kind);
}

void forget_buffer(uint64_t buffer) {
    if (BufferForget forget = buffer_forget_hook()) forget(buffer);
}

// The guest's request array entry, 40 bytes.
struct MapVirtualRequest {
    // Copied byte for byte from guest memory, so the field order and widths are fixed; the asserts
    // below pin them. Entry 2 of an array starts 80 bytes in. A physical pool of 0 asks for the
    // virtual offset to be unmapped.
    uint64_t physical_pool;
    uint64_t physical_offset;
    uint64_t virtual_offset;
    uint64_t size;
    uint32_t storage_class;
    uint32_t padding;
};
static_assert(sizeof(MapVirtualRequest) == 40);
static_assert(offsetof(MapVirtualRequest, virtual_offset) == 16);
static_assert(offsetof(MapVirtualRequest, storage_class) == 32);

} // namespace

// The entry points take their arguments from x0 upwards and leave their answer in x0, so the
// arguments are copied out before the builder getters are handed the cpu.
void MemoryPoolInitialize(CPU& cpu) {
    const uint64_t object = cpu.x[0];
    const uint64_t builder = cpu.x[1];
    // A pool initialised again without a finalise gives up its old range
    // first, as finalising would, so that no lookup is led to the object
    // that create-or-replace retires. The pool is still live here; the lock
    // order keeps the pool-map mutex apart from the registry's lock.
    if (MemoryPool* old = find_memory_pool(object)) unregister_pool_gpu_range(old);
    MemoryPool* pool = initialize_object<MemoryPool>(object);
    pool->memory = call_texture_builder_getter(cpu, kPoolMemory, builder);
    pool->size = call_texture_builder_getter(cpu, kPoolSize, builder);
    pool->flags = static_cast<uint32_t>(call_texture_builder_getter(cpu, kPoolFlags, builder));
    // The size must be known before the range is reserved, and the address before the pool is
    // registered, since the map is keyed by it. A first pool of 0x5000 bytes gets 0x100000000 and
    // moves the next free address to 0x100020000, so an unused gap follows each pool. When no
    // range fits, the address is 0 and registering does nothing.
    pool->gpu_address = allocate_gpu_range(pool->size);
    register_pool_gpu_range(pool);
    cpu.x[0] = 1;
}

void MemoryPoolFinalize(CPU& cpu) {
    const uint64_t object = cpu.x[0];
    // Waits before anything is taken down, since submitted work may still use the pool's storage.
    wait_for_gpu(PoolWaitKind::finalize);
    if (MemoryPool* pool = find_memory_pool(object)) {
        const uint64_t gpu = pool->gpu_address;
        const uint64_t size = pool->size;
        // The range leaves the map before the object is destroyed. This advances the generation,
        // so the threads' cached ranges stop leading to the pool.
        unregister_pool_gpu_range(pool);
        // Address 0 means no range was ever reserved, so there is nothing for the hook to drop.
        if (gpu != 0)
            if (PoolListDrop drop = pool_list_drop_hook()) drop(gpu, size);
    }
    destroy_object(object);
}

void MemoryPoolMap(CPU& cpu) {
    const MemoryPool* pool = find_memory_pool(cpu.x[0]);
    // Storage is identity-mapped, so the guest can use this address as it is. A virtual pool
    // answers 0, just like an unknown one.
    cpu.x[0] = pool ? pool->memory : 0;
}

void MemoryPoolMapVirtual(CPU& cpu) {
    const uint64_t object = cpu.x[0];
    const uint32_t count = static_cast<uint32_t>(cpu.x[1]);
    const uint64_t requests = cpu.x[2];
    MemoryPool* pool = find_memory_pool(object);
    // Requests are applied one by one: those before an unreadable entry stay in force, and the
    // answer is 1 all the same.
    for (uint32_t k = 0; k < count; ++k) {
        MapVirtualRequest r;
        // The array is the game's: a bad pointer or count ends the run of
        // requests instead of faulting.
        if (!read_guest_quietly(requests + uint64_t{k} * sizeof r, r)) {
            render_log("nvn: map virtual %llx: request %u unreadable at %llx, %u requests skipped",
                       static_cast<unsigned long long>(object), k,
                       static_cast<unsigned long long>(requests + uint64_t{k} * sizeof r),
                       count - k);
            break;
        }
        if (virtual_requests_logged.fetch_add(1, std::memory_order_relaxed) < 4)
            render_log("nvn: map virtual %llx: phys pool %llx +%llx -> virtual +%llx size %llx "
                       "(class %x)",
                       static_cast<unsigned long long>(object),
                       static_cast<unsigned long long>(r.physical_pool),
                       static_cast<unsigned long long>(r.physical_offset),
                       static_cast<unsigned long long>(r.virtual_offset),
                       static_cast<unsigned long long>(r.size), r.storage_class);
        // For an unknown pool the requests are still read and logged, but none is applied.
        if (!pool) continue;
        // Taken for one request at a time, after the guest read and the log line, so that lookups
        // can run between requests. The map's generation need not advance:
        // gpu_address_pair_to_host_ranges notes no result that went through a virtual pool.
        ExclusiveRegistryLock lock;
        if (r.physical_pool != 0)
            pool->virtual_mappings[r.virtual_offset] = {r.physical_pool, r.physical_offset, r.size};
        else
            pool->virtual_mappings.erase(r.virtual_offset);
    }
    cpu.x[0] = 1;
}

void MemoryPoolGetBufferAddress(CPU& cpu) {
    const MemoryPool* pool = find_memory_pool(cpu.x[0]);
    // The base that register_pool_gpu_range entered; 0 also when no range could be reserved.
    cpu.x[0] = pool ? pool->gpu_address : 0;
}

void MemoryPoolGetSize(CPU& cpu) {
    const MemoryPool* pool = find_memory_pool(cpu.x[0]);
    cpu.x[0] = pool ? pool->size : 0;
}

void MemoryPoolGetFlags(CPU& cpu) {
    const MemoryPool* pool = find_memory_pool(cpu.x[0]);
    cpu.x[0] = pool ? pool->flags : 0;
}

void MemoryPoolFlushMappedRange(CPU& cpu) {
    const uint64_t object = cpu.x[0];
    const uint64_t offset = cpu.x[1];
    const uint64_t size = cpu.x[2];
    auto& index = textures_by_pool();
    // With this switch on, a pool without textures is dealt with under the shared lock, so such
    // flushes do not hold up other readers.
    if (parallel_flush_check()) {
        SharedRegistryLock lock;
        if (index.find(object) == index.end()) {
            count_flush_without_textures();
            return;
        }
    }
    ExclusiveRegistryLock lock;
    // Looked up again because the shared lock was released before this one was taken, and the
    // index may have changed in between.
    auto it = index.find(object);
    if (it == index.end()) return;
    for (uint64_t key : it->second) {
        // The cast gives null when the key now holds nothing or an object of another type.
        auto* texture = dynamic_cast<Texture*>(current_object(key));
        if (!texture || !texture->image) continue;
        // One overlap marks the whole texture: flushing 0x100 bytes at 0x2000 marks a texture that
        // occupies 0x4000 bytes from 0x1000.
        if (ranges_overlap(texture->memory_offset, texture->storage_size, offset, size))
            texture->written_by_cpu.store(1, std::memory_order_release);
    }
}

void MemoryPoolInvalidateMappedRange(CPU&) {
    // The range in the registers is ignored; the wait is the same whichever bytes the guest wants
    // to read.
    wait_for_gpu(PoolWaitKind::invalidate);
}

void BufferInitialize(CPU& cpu) {
    const uint64_t object = cpu.x[0];
    const uint64_t builder = cpu.x[1];
    // Runs before the new object takes the address, so that what the hook's owner keeps for the
    // old buffer is not applied to the new one.
    forget_buffer(object);
    Buffer* buffer = initialize_object<Buffer>(object);
    buffer->memory_pool = call_texture_builder_getter(cpu, kBufferPool, builder);
    buffer->offset = call_texture_builder_getter(cpu, kBufferOffset, builder);
    buffer->size = call_texture_builder_getter(cpu, kBufferSize, builder);
    // Both addresses stay 0 when the pool is unknown. In a virtual pool the host address is 0
    // unless the offset is mapped by now, while the GPU address is still set: a base of
    // 0x100020000 and offset 0x300 give 0x100020300.
    if (MemoryPool* pool = find_memory_pool(buffer->memory_pool)) {
        buffer->host_address = pool_host_address(pool, buffer->offset);
        buffer->gpu_address = pool->gpu_address + buffer->offset;
    }
    cpu.x[0] = 1;
}

void BufferFinalize(CPU& cpu) {
    // Forgotten first, while the buffer still exists at the address.
    forget_buffer(cpu.x[0]);
    destroy_object(cpu.x[0]);
}

namespace {

// The buffer getters answer one recorded field, 0 for an unknown buffer.
template <uint64_t Buffer::*Field> void answer_buffer_field(CPU& cpu) {
    // The field is a template argument, so each getter below is its own instantiation. x0 is read
    // as the buffer's address before the answer overwrites it.
    const Buffer* buffer = find_buffer(cpu.x[0]);
    cpu.x[0] = buffer ? buffer->*Field : 0;
}

} // namespace

void BufferMap(CPU& cpu) {
    // Answers what BufferInitialize worked out; the pool's mappings are not walked again.
    answer_buffer_field<&Buffer::host_address>(cpu);
}
void BufferGetAddress(CPU& cpu) {
    // An address in the pool map's space, which gpu_address_to_host_range can turn back into host
    // bytes.
    answer_buffer_field<&Buffer::gpu_address>(cpu);
}
void BufferGetSize(CPU& cpu) {
    answer_buffer_field<&Buffer::size>(cpu);
}
void BufferGetMemoryPool(CPU& cpu) {
    answer_buffer_field<&Buffer::memory_pool>(cpu);
}
void BufferGetMemoryOffset(CPU& cpu) {
    // Relative to the start of the pool, as the builder gave it.
    answer_buffer_field<&Buffer::offset>(cpu);
}

// Buffers are host memory the GPU reads directly: nothing to flush or wait for.
void BufferFlushMappedRange(CPU&) {}
void BufferInvalidateMappedRange(CPU&) {}

namespace {

// In the order of the guest interface's memory-pool and buffer tables.
const GraphicsEntryRegistration register_pool_entries{
    {"nvnMemoryPoolInitialize", &MemoryPoolInitialize},
    {"nvnMemoryPoolFinalize", &MemoryPoolFinalize},
    {"nvnMemoryPoolMap", &MemoryPoolMap},
    {"nvnMemoryPoolMapVirtual", &MemoryPoolMapVirtual},
    {"nvnMemoryPoolGetBufferAddress", &MemoryPoolGetBufferAddress},
    {"nvnMemoryPoolGetSize", &MemoryPoolGetSize},
    {"nvnMemoryPoolGetFlags", &MemoryPoolGetFlags},
    {"nvnMemoryPoolFlushMappedRange", &MemoryPoolFlushMappedRange},
    {"nvnMemoryPoolInvalidateMappedRange", &MemoryPoolInvalidateMappedRange},
    {"nvnBufferInitialize", &BufferInitialize},
    {"nvnBufferFinalize", &BufferFinalize},
    {"nvnBufferMap", &BufferMap},
    {"nvnBufferGetAddress", &BufferGetAddress},
    {"nvnBufferGetSize", &BufferGetSize},
    {"nvnBufferGetMemoryPool", &BufferGetMemoryPool},
    {"nvnBufferGetMemoryOffset", &BufferGetMemoryOffset},
    {"nvnBufferFlushMappedRange", &BufferFlushMappedRange},
    {"nvnBufferInvalidateMappedRange", &BufferInvalidateMappedRange},
};

} // namespace

} // namespace nx::nvn
