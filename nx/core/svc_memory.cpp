#include "nx/core/svc_memory.h"
#include "nx/core/svc_memory_internal.h"

#include "nx/core/guest_layout.h"
#include "nx/core/guest_memory.h"
#include "nx/core/process_exit.h"
#include "nx/core/svc_result.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <windows.h>

namespace nx {
namespace {

// Walks the host regions of [address, address + size) and checks that every
// one of them is committed with the given protection (any protection when 0).
// A failed host query also answers false: the caller reports it as the
// guest's error, since nothing has been changed yet.
bool range_committed(uint64_t address, uint64_t size, DWORD protection) {
    for (uint64_t cursor = address; cursor < address + size;) {
        MEMORY_BASIC_INFORMATION info{};
        if (!query_host_region(cursor, info) || info.State != MEM_COMMIT) return false;
        if (protection != 0 && info.Protect != protection) return false;
        cursor = host_region_end(info);
    }
    return true;
}

// The ranges MapMemory and UnmapMemory accept on their face: whole pages, and a
// destination range inside the stack alias window.
bool window_request_valid(uint64_t destination, uint64_t source, uint64_t size) {
    return size != 0 && page_aligned(destination) && page_aligned(source) && page_aligned(size) &&
           destination >= layout::kStackAliasBegin && destination < layout::kStackAliasEnd &&
           size <= layout::kStackAliasEnd - destination;
}

[[noreturn]] void alias_mapping_failed() {
    std::fprintf(stderr, "Alias mapping failed %lu\n", GetLastError());
    end_process(kExitRuntime);
}

// Shared checks of MapPhysicalMemory and UnmapPhysicalMemory; false when X0
// already holds the guest's error.
bool alias_range_valid(GuestContext& ctx) {
    const uint64_t address = ctx.x[0];
    const uint64_t size = ctx.x[1];
    if (size == 0 || !page_aligned(size)) {
        ctx.x[0] = kResultInvalidSize;
        return false;
    }
    const uint64_t base = guest_memory().alias_base;
    if (!page_aligned(address) || address < base || size > layout::kAliasSize ||
        address - base > layout::kAliasSize - size) {
        ctx.x[0] = kResultInvalidAddress;
        return false;
    }
    return true;
}

} // namespace

bool svc_set_heap_size(GuestContext& ctx) {
    const uint64_t size = ctx.x[1];
    if (size > layout::kHeapReserveSize || size % layout::kHeapGranule != 0) {
        ctx.x[0] = kResultInvalidSize;
        return true;
    }
    GuestMemoryState& memory = guest_memory();
    const bool watched = heap_write_watch_enabled();
    std::unique_lock<std::shared_mutex> lock(memory.heap_lock, std::defer_lock);
    if (watched) lock.lock();

    const uint64_t base = memory.heap_base;
    const uint64_t current = memory.heap_size.load(std::memory_order_acquire);
    if (size > current) {
        if (VirtualAlloc(host_pointer(base + current), size - current, MEM_COMMIT,
                         PAGE_READWRITE) != host_pointer(base + current))
            return false;
    } else if (size < current) {
        if (!VirtualFree(host_pointer(base + size), current - size, MEM_DECOMMIT)) return false;
    }
    if (watched && size != current) memory.heap_generation.fetch_add(1, std::memory_order_acq_rel);
    memory.heap_size.store(size, std::memory_order_release);
    ctx.x[0] = kResultSuccess;
    ctx.x[1] = base;
    return true;
}

bool svc_map_memory(GuestContext& ctx) {
    const uint64_t destination = ctx.x[0];
    const uint64_t source = ctx.x[1];
    const uint64_t size = ctx.x[2];
    if (!window_request_valid(destination, source, size)) {
        ctx.x[0] = kResultInvalidMemory;
        return true;
    }
    MEMORY_BASIC_INFORMATION target{};
    if (!query_host_region(destination, target)) return false;
    if (target.State != MEM_RESERVE || host_region_end(target) - destination < size) {
        ctx.x[0] = kResultInvalidMemory;
        return true;
    }
    MEMORY_BASIC_INFORMATION origin{};
    if (!query_host_region(source, origin)) return false;
    if (origin.State != MEM_COMMIT || origin.Protect != PAGE_READWRITE ||
        host_region_end(origin) - source < size) {
        ctx.x[0] = kResultInvalidMemory;
        return true;
    }
    // Host pages cannot be given a second address here, so the window gets a
    // copy and the source is hidden until the unmap copies it back.
    if (VirtualAlloc(host_pointer(destination), size, MEM_COMMIT, PAGE_READWRITE) !=
        host_pointer(destination))
        return false;
    std::memcpy(host_pointer(destination), host_pointer(source), size);
    DWORD old = 0;
    if (!VirtualProtect(host_pointer(source), size, PAGE_NOACCESS, &old)) return false;
    ctx.x[0] = kResultSuccess;
    return true;
}

bool svc_unmap_memory(GuestContext& ctx) {
    const uint64_t destination = ctx.x[0];
    const uint64_t source = ctx.x[1];
    const uint64_t size = ctx.x[2];
    if (!window_request_valid(destination, source, size)) {
        ctx.x[0] = kResultInvalidMemory;
        return true;
    }
    // Only a live mapping has a committed window range and a hidden source;
    // anything else would fault the copy below or overwrite guest data.
    if (source + size < source || !range_committed(destination, size, 0) ||
        !range_committed(source, size, PAGE_NOACCESS)) {
        ctx.x[0] = kResultInvalidMemory;
        return true;
    }
    DWORD old = 0;
    if (!VirtualProtect(host_pointer(source), size, PAGE_READWRITE, &old)) return false;
    std::memcpy(host_pointer(source), host_pointer(destination), size);
    if (!VirtualFree(host_pointer(destination), size, MEM_DECOMMIT)) return false;
    ctx.x[0] = kResultSuccess;
    return true;
}

bool svc_map_physical_memory(GuestContext& ctx) {
    if (!alias_range_valid(ctx)) return true;
    if (VirtualAlloc(host_pointer(ctx.x[0]), ctx.x[1], MEM_COMMIT, PAGE_READWRITE) !=
        host_pointer(ctx.x[0]))
        alias_mapping_failed();
    ctx.x[0] = kResultSuccess;
    return true;
}

bool svc_unmap_physical_memory(GuestContext& ctx) {
    if (!alias_range_valid(ctx)) return true;
    if (!VirtualFree(host_pointer(ctx.x[0]), ctx.x[1], MEM_DECOMMIT)) alias_mapping_failed();
    ctx.x[0] = kResultSuccess;
    return true;
}

} // namespace nx
