// Memory reached through handles: the time service's shared page, the input
// shared memory's place and transfer memory.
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

constexpr uint64_t kGranule = 0x10000;
constexpr uint64_t kTimeSlots[] = {0x40, 0x60, 0x88, 0xA8};
// 1970-01-01 in FILETIME units (100 ns since 1601-01-01).
constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ULL;

struct HandleMemoryState {
    std::atomic<int32_t> transfer_memory_count{0};
    std::atomic<uint64_t> time_page{0};
    // The size is stored before the base that publishes it.
    std::atomic<const void*> input_base{nullptr};
    std::atomic<uint64_t> input_size{0};
};

HandleMemoryState& handle_memory() {
    static HandleMemoryState state;
    return state;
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

void note_input_shared_memory(const void* base, uint64_t size) {
    handle_memory().input_size.store(size, std::memory_order_relaxed);
    handle_memory().input_base.store(base, std::memory_order_release);
}

const void* input_shared_memory_base(uint64_t* size) {
    const void* base = handle_memory().input_base.load(std::memory_order_acquire);
    *size = handle_memory().input_size.load(std::memory_order_relaxed);
    return base;
}

void fill_time_page(void* page, uint64_t unix_seconds, uint64_t system_tick) {
    std::memset(page, 0, kGuestPageSize);
    const uint64_t base_time = unix_seconds - system_tick / kSystemTickFrequency;
    for (uint64_t slot : kTimeSlots)
        std::memcpy(static_cast<unsigned char*>(page) + slot, &base_time, sizeof base_time);
}

bool svc_map_time_shared_memory(GuestContext& ctx) {
    const uint64_t address = ctx.x[1];
    if (static_cast<uint32_t>(ctx.x[0]) != kTimeSharedMemoryHandle || !page_aligned(address) ||
        ctx.x[2] != kGuestPageSize || ctx.x[3] != kPermissionRead)
        return false;
    MEMORY_BASIC_INFORMATION host{};
    if (!query_host_region(address, host)) return false;
    // Committing again would succeed on memory already in use, guest's or
    // host's, and the fill would overwrite it; the guest gets the kernel's
    // answer for memory that is not free instead.
    if (host.State == MEM_COMMIT) {
        ctx.x[0] = kResultInvalidMemory;
        return true;
    }
    if (host.State == MEM_FREE) {
        const uint64_t granule = address & ~(kGranule - 1);
        if (VirtualAlloc(host_pointer(granule), kGranule, MEM_RESERVE, PAGE_NOACCESS) !=
            host_pointer(granule))
            return false;
    }
    if (VirtualAlloc(host_pointer(address), kGuestPageSize, MEM_COMMIT, PAGE_READWRITE) !=
        host_pointer(address))
        return false;
    fill_time_page(host_pointer(address), unix_seconds_now(), read_system_tick());
    DWORD old = 0;
    if (!VirtualProtect(host_pointer(address), kGuestPageSize, PAGE_READONLY, &old)) return false;
    handle_memory().time_page.store(address, std::memory_order_release);
    ctx.x[0] = kResultSuccess;
    return true;
}

bool svc_create_transfer_memory(GuestContext& ctx) {
    const uint64_t address = ctx.x[1];
    const uint64_t size = ctx.x[2];
    if (!page_aligned(address) || !page_aligned(size) || address + size < address) {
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
