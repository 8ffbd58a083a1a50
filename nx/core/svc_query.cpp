// QueryMemory: the guest's view of the fixed address space. Every answer
// contains the queried address, and a free answer never reaches into committed
// guest memory (images, stacks, TLS pages, the heap, alias commits, the time
// page or the input shared memory), whichever alias base boot obtained.
#include "nx/core/svc_memory.h"
#include "nx/core/svc_memory_internal.h"

#include "nx/core/guest_layout.h"
#include "nx/core/guest_memory.h"
#include "nx/core/svc_result.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <windows.h>

namespace nx {
namespace {

constexpr uint64_t kInaccessibleBegin = 0x8000000000;
constexpr uint64_t kTlsPageCount = 1 + layout::kGuestThreadRecords;

// An area of the address space the guest sees as one kind of memory. Areas
// described by the host take the host region around the address, clipped to
// the area; the others answer the whole area.
struct Area {
    uint64_t begin;
    uint64_t end;
    uint32_t type;
    bool host_described;
    uint32_t permission = kPermissionReadWrite; // of areas not described by the host
};

uint32_t permission_of(DWORD protect) {
    if (protect & (PAGE_NOACCESS | PAGE_GUARD)) return kPermissionNone;
    if (protect & (PAGE_READWRITE | PAGE_EXECUTE_READWRITE)) return kPermissionReadWrite;
    if (protect & (PAGE_READONLY | PAGE_EXECUTE_READ)) return kPermissionRead;
    return kPermissionNone;
}

// What the guest can tell apart in a host region: committed or not, and the
// permission of committed pages.
struct HostKind {
    bool committed;
    uint32_t permission;
    bool operator==(const HostKind&) const = default;
};

HostKind kind_of(const MEMORY_BASIC_INFORMATION& host) {
    if (host.State != MEM_COMMIT) return {false, kPermissionNone};
    return {true, permission_of(host.Protect)};
}

// The host answers a query with a run of like pages from the queried page
// onwards, and may split one run into several (Wine does after a decommit);
// the guest expects the whole block around the address. So the walk starts at
// the area's beginning and joins neighbouring regions of one kind.
bool answer_host_area(const Area& area, uint64_t address, MemoryInfo& info) {
    MEMORY_BASIC_INFORMATION host{};
    uint64_t cursor = area.begin;
    uint64_t block_begin = area.begin;
    HostKind block{};
    uint64_t end = 0;
    for (bool first = true;; first = false) {
        if (!query_host_region(cursor, host)) return false;
        const HostKind kind = kind_of(host);
        if (first || !(kind == block)) {
            block_begin = cursor;
            block = kind;
        }
        end = std::min(area.end, host_region_end(host));
        if (end > address || end <= cursor) break;
        cursor = end;
    }
    while (end < area.end) {
        if (!query_host_region(end, host)) return false;
        const uint64_t next = std::min(area.end, host_region_end(host));
        if (!(kind_of(host) == block) || next <= end) break;
        end = next;
    }
    info.base = block_begin;
    info.size = end - block_begin;
    info.type = block.committed ? area.type : kMemoryTypeFree;
    info.permission = block.permission;
    return true;
}

// The areas of guest memory that matter to an answer at address; false when a
// host query fails. The first area holding the address answers.
bool collect_areas(uint64_t address, Area* areas, size_t& count) {
    const GuestMemoryState& memory = guest_memory();
    count = 0;
    // The guest places the time page wherever it found free space, inside the
    // alias region or between the images too, so it goes first.
    const uint64_t time_page = time_shared_page_address();
    if (time_page != 0)
        areas[count++] = {time_page, time_page + kGuestPageSize, kMemoryTypeShared, true};
    // The feeder writes the input memory, so the host keeps it writable; the
    // guest mapped it for reading.
    uint64_t input_size = 0;
    if (const void* input = input_shared_memory_base(&input_size)) {
        const uint64_t base = reinterpret_cast<uint64_t>(input);
        areas[count++] = {base, base + input_size, kMemoryTypeShared, false, kPermissionRead};
    }
    for (const layout::ModuleImage& image : layout::kModuleImages)
        areas[count++] = {image.address, image.address + image.size, kMemoryTypeImage, false};
    // Everything else lies below the images, and the first image bounds every
    // answer above it: module-space queries need none of the host queries below.
    if (address >= kModuleSpaceBegin) return true;
    const uint64_t heap_size = memory.heap_size.load(std::memory_order_acquire);
    if (heap_size != 0)
        areas[count++] = {memory.heap_base, memory.heap_base + heap_size, kMemoryTypeHeap, true};
    if (memory.alias_base != 0)
        areas[count++] = {memory.alias_base, memory.alias_base + layout::kAliasSize,
                          kMemoryTypeHeap, true};
    areas[count++] = {layout::kStackRegionBase, layout::kStackAliasBegin, kMemoryTypeStack, false};
    areas[count++] = {layout::kStackAliasBegin, layout::kStackAliasEnd, kMemoryTypeStack, true};
    for (uint64_t i = 0; i < kTlsPageCount; ++i) {
        const uint64_t page = i == 0 ? layout::kMainTlsPage : layout::thread_tls_page(i - 1);
        MEMORY_BASIC_INFORMATION host{};
        if (!query_host_region(page, host)) return false;
        if (host.State == MEM_COMMIT)
            areas[count++] = {page, page + layout::kTlsPageSize, kMemoryTypeThreadLocal, true};
    }
    return true;
}

void answer(MemoryInfo& info, uint64_t base, uint64_t end, uint32_t type, uint32_t permission) {
    info.base = base;
    info.size = end - base;
    info.type = type;
    info.permission = permission;
}

} // namespace

bool query_guest_memory(uint64_t address, MemoryInfo& info) {
    std::memset(&info, 0, sizeof info);
    if (address >= kInaccessibleBegin) {
        // Up to the end of the 64-bit space: the size wraps to exactly that.
        answer(info, kInaccessibleBegin, 0, kMemoryTypeInaccessible, kPermissionNone);
        return true;
    }
    if (address < layout::kNeverMappedEnd) {
        answer(info, 0, layout::kNeverMappedEnd, kMemoryTypeFree, kPermissionNone);
        return true;
    }
    std::array<Area, 2 + layout::kModuleImages.size() + 4 + kTlsPageCount> areas{};
    size_t count = 0;
    if (!collect_areas(address, areas.data(), count)) return false;
    uint64_t gap_begin = layout::kNeverMappedEnd;
    uint64_t gap_end = kInaccessibleBegin;
    for (size_t i = 0; i < count; ++i) {
        const Area& area = areas[i];
        if (address >= area.begin && address < area.end) {
            if (area.host_described) return answer_host_area(area, address, info);
            answer(info, area.begin, area.end, area.type, area.permission);
            return true;
        }
        if (area.end <= address) gap_begin = std::max(gap_begin, area.end);
        if (area.begin > address) gap_end = std::min(gap_end, area.begin);
    }
    answer(info, gap_begin, gap_end, kMemoryTypeFree, kPermissionNone);
    return true;
}

bool svc_query_memory(GuestContext& ctx) {
    MemoryInfo info{};
    if (!query_guest_memory(ctx.x[2], info)) return false;
    std::memcpy(host_pointer(ctx.x[0]), &info, sizeof info);
    ctx.x[0] = kResultSuccess;
    ctx.x[1] = 0;
    return true;
}

} // namespace nx
