/*
 * Asks VirtualQuery about the region that holds an address, which is used unchanged as a host
 * pointer. The range check walks from region to region and guards the copy, while the byte count
 * looks at the first region alone.
 */
#include "nx/core/quiet_read.h"

#include <windows.h>

#include <cstring>

namespace nx {

namespace {

bool readable_protection(DWORD protect) {
    // PAGE_GUARD comes combined with a protection that may itself be readable, so it must be ruled
    // out first.
    if (protect & (PAGE_GUARD | PAGE_NOACCESS)) return false;
    return (protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                       PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

// Bytes readable from address to the end of its region, 0 when unreadable.
uint64_t readable_region_bytes(uint64_t address) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) == 0) return 0;
    if (info.State != MEM_COMMIT || !readable_protection(info.Protect)) return 0;
    // BaseAddress is the start of the page, not the address asked about: 0x10234 in a region of
    // 0x3000 bytes from 0x10000 leaves 0x2dcc.
    const uint64_t end = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
    return end > address ? end - address : 0;
}

} // namespace

bool guest_range_readable(uint64_t address, uint64_t size) {
    if (size == 0) return true;
    if (address + size < address) return false;
    uint64_t cursor = address;
    const uint64_t end = address + size;
    while (cursor < end) {
        const uint64_t available = readable_region_bytes(cursor);
        if (available == 0) return false;
        // Comparing with what is left keeps the cursor from passing the end when the last region
        // reaches beyond it.
        cursor = available >= end - cursor ? end : cursor + available;
    }
    return true;
}

bool read_guest_quietly(uint64_t address, void* out, size_t size) {
    if (size == 0) return true;
    if (!guest_range_readable(address, size)) return false;
    std::memcpy(out, reinterpret_cast<const void*>(address), size);
    return true;
}

size_t readable_guest_bytes(uint64_t address, size_t max) {
    const uint64_t available = readable_region_bytes(address);
    return available < max ? static_cast<size_t>(available) : max;
}

} // namespace nx
