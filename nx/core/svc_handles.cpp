// Memory reached through handles: the time service's shared page and
// transfer memory.
#include "nx/core/svc_memory.h"
#include "nx/core/svc_memory_internal.h"

#include "nx/core/svc_result.h"
#include "nx/core/system_tick.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <windows.h>

namespace nx {
namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kGranule = 0x10000;
constexpr uint64_t kTimeSlots[] = {0x40, 0x60, 0x88, 0xA8};
// 1970-01-01 in FILETIME units (100 ns since 1601-01-01).
constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ULL;

struct HandleMemoryState {
    std::atomic<int32_t> transfer_memory_count{0};
    std::atomic<uint64_t> time_page{0};
};

HandleMemoryState& handle_memory() {
    static HandleMemoryState state;
    return state;
}

void* at(uint64_t address) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

uint64_t unix_seconds_now() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    const uint64_t ticks = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    return (ticks - kUnixEpochInFileTime) / 10'000'000;
}

} // namespace

uint64_t time_shared_page_address() {
    return handle_memory().time_page.load(std::memory_order_acquire);
}

void fill_time_page(void* page, uint64_t unix_seconds, uint64_t system_tick) {
    std::memset(page, 0, kPage);
    const uint64_t base_time = unix_seconds - system_tick / kSystemTickFrequency;
    for (uint64_t slot : kTimeSlots)
        std::memcpy(static_cast<unsigned char*>(page) + slot, &base_time, sizeof base_time);
}

bool svc_map_time_shared_memory(GuestContext& ctx) {
    const uint64_t address = ctx.x[1];
    if (static_cast<uint32_t>(ctx.x[0]) != kTimeSharedMemoryHandle || (address & (kPage - 1)) ||
        ctx.x[2] != kPage || ctx.x[3] != kPermissionRead)
        return false;
    MEMORY_BASIC_INFORMATION host{};
    if (VirtualQuery(at(address), &host, sizeof host) != sizeof host) return false;
    if (host.State == MEM_FREE) {
        const uint64_t granule = address & ~(kGranule - 1);
        if (VirtualAlloc(at(granule), kGranule, MEM_RESERVE, PAGE_NOACCESS) != at(granule))
            return false;
    }
    DWORD old = 0;
    if (VirtualAlloc(at(address), kPage, MEM_COMMIT, PAGE_READWRITE) != at(address) ||
        !VirtualProtect(at(address), kPage, PAGE_READWRITE, &old))
        return false;
    fill_time_page(at(address), unix_seconds_now(), read_system_tick());
    if (!VirtualProtect(at(address), kPage, PAGE_READONLY, &old)) return false;
    handle_memory().time_page.store(address, std::memory_order_release);
    ctx.x[0] = kResultSuccess;
    return true;
}

bool svc_create_transfer_memory(GuestContext& ctx) {
    const uint64_t address = ctx.x[1];
    const uint64_t size = ctx.x[2];
    if ((address & (kPage - 1)) || (size & (kPage - 1)) || address + size < address) {
        ctx.x[0] = kResultInvalidSize;
        return true;
    }
    // No memory is touched: the services read the guest's buffer in place.
    // Handles are never reused, so the count only grows.
    const int32_t previous =
        handle_memory().transfer_memory_count.fetch_add(1, std::memory_order_acq_rel);
    if (previous < 0 || previous >= static_cast<int32_t>(kTransferMemoryHandleCount)) {
        // Keep the count from wrapping back into the handle range.
        handle_memory().transfer_memory_count.store(kTransferMemoryHandleCount,
                                                    std::memory_order_relaxed);
        ctx.x[0] = kResultOutOfResource;
        return true;
    }
    ctx.x[0] = kResultSuccess;
    ctx.x[1] = kFirstTransferMemoryHandle + static_cast<uint32_t>(previous);
    return true;
}

bool svc_close_transfer_memory(GuestContext& ctx) {
    const uint32_t handle = static_cast<uint32_t>(ctx.x[0]);
    const int32_t count = handle_memory().transfer_memory_count.load(std::memory_order_acquire);
    const uint32_t issued =
        count < 0 ? kTransferMemoryHandleCount
                  : std::min<uint32_t>(static_cast<uint32_t>(count), kTransferMemoryHandleCount);
    if (handle < kFirstTransferMemoryHandle || handle >= kFirstTransferMemoryHandle + issued)
        return false;
    ctx.x[0] = kResultSuccess;
    return true;
}

} // namespace nx
