#include "nx/core/svc_memory.h"
#include "nx/core/svc_memory_internal.h"

#include "nx/core/guest_layout.h"
#include "nx/core/guest_memory.h"
#include "nx/core/process_exit.h"
#include "nx/core/svc_result.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "nx/core/console.h"
#include <windows.h>

namespace nx {
namespace {

enum class RangeState { Matches, Differs, QueryFailed };

// Walks the host regions of [address, address + size) and checks that every
// one of them is in the given state with the given protection (any protection
// when 0). The host may report a run of like pages as several regions (Wine
// does after a decommit), so no single region is taken for the whole range.
RangeState range_state(uint64_t address, uint64_t size, DWORD state, DWORD protection) {
    if (address + size < address) return RangeState::Differs;
    for (uint64_t cursor = address; cursor < address + size;) {
        MEMORY_BASIC_INFORMATION info{};
        if (!query_host_region(cursor, info)) return RangeState::QueryFailed;
        if (info.State != state || (protection != 0 && info.Protect != protection))
            return RangeState::Differs;
        cursor = host_region_end(info);
    }
    return RangeState::Matches;
}

// The ranges MapMemory and UnmapMemory accept on their face: whole pages, and a
// destination range inside the stack alias window.
bool window_request_valid(uint64_t destination, uint64_t source, uint64_t size) {
    return size != 0 && page_aligned(destination) && page_aligned(source) && page_aligned(size) &&
           destination >= layout::kStackAliasBegin && destination < layout::kStackAliasEnd &&
           size <= layout::kStackAliasEnd - destination;
}

// The live MapMemory mappings. The host state alone cannot tell which hidden
// source belongs to which window range, and an unmap against the wrong one
// would copy one mapping's data over another's source.
struct WindowMapping {
    uint64_t destination;
    uint64_t source;
    uint64_t size;
};

struct WindowMappings {
    std::mutex lock; // held across each map and unmap
    std::vector<WindowMapping> live;
};

WindowMappings& window_mappings() {
    static WindowMappings mappings;
    return mappings;
}

// The live mapping that [destination, destination + size) lies in with source
// at the same offset, or null.
WindowMapping* find_window_mapping(std::vector<WindowMapping>& live, uint64_t destination,
                                   uint64_t source, uint64_t size) {
    for (WindowMapping& mapping : live) {
        const uint64_t offset = destination - mapping.destination;
        if (destination >= mapping.destination && offset < mapping.size &&
            size <= mapping.size - offset && source == mapping.source + offset)
            return &mapping;
    }
    return nullptr;
}

// Drops [destination, destination + size) from its mapping, keeping the
// parts on either side as mappings of their own.
void remove_window_range(std::vector<WindowMapping>& live, WindowMapping& mapping,
                         uint64_t destination, uint64_t size) {
    const WindowMapping whole = mapping;
    live.erase(live.begin() + (&mapping - live.data()));
    const uint64_t head = destination - whole.destination;
    const uint64_t tail = whole.size - head - size;
    if (head != 0) live.push_back({whole.destination, whole.source, head});
    if (tail != 0) live.push_back({destination + size, whole.source + head + size, tail});
}

[[noreturn]] void alias_mapping_failed() {
    nx::print(stderr, "Alias mapping failed %lu\n", GetLastError());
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
    std::unique_lock<HeapLock> lock(memory.heap_lock, std::defer_lock);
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
    WindowMappings& mappings = window_mappings();
    std::lock_guard<std::mutex> lock(mappings.lock);
    const RangeState target = range_state(destination, size, MEM_RESERVE, 0);
    const RangeState origin = range_state(source, size, MEM_COMMIT, PAGE_READWRITE);
    if (target == RangeState::QueryFailed || origin == RangeState::QueryFailed) return false;
    if (target != RangeState::Matches || origin != RangeState::Matches) {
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
    mappings.live.push_back({destination, source, size});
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
    // Only a range of a live mapping, against its own source, can be undone;
    // anything else would fault the copy below or overwrite guest data. The
    // host state is checked too: a heap shrink may have taken the source, and
    // the window range may itself be hidden as the source of a later mapping.
    WindowMappings& mappings = window_mappings();
    std::lock_guard<std::mutex> lock(mappings.lock);
    WindowMapping* mapping = find_window_mapping(mappings.live, destination, source, size);
    // A failed host query is the guest's error here as well: nothing has been
    // changed yet.
    if (mapping == nullptr ||
        range_state(destination, size, MEM_COMMIT, PAGE_READWRITE) != RangeState::Matches ||
        range_state(source, size, MEM_COMMIT, PAGE_NOACCESS) != RangeState::Matches) {
        ctx.x[0] = kResultInvalidMemory;
        return true;
    }
    DWORD old = 0;
    if (!VirtualProtect(host_pointer(source), size, PAGE_READWRITE, &old)) return false;
    std::memcpy(host_pointer(source), host_pointer(destination), size);
    if (!VirtualFree(host_pointer(destination), size, MEM_DECOMMIT)) return false;
    remove_window_range(mappings.live, *mapping, destination, size);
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
