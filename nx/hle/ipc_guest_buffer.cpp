/*
 * Checks that a guest range can be written, then fills it with an answer padded with zeros. Guest
 * addresses are used directly as host addresses, so fill_guest_buffer has guest_range_writable
 * walk the host's page regions before it touches a byte.
 */
#include "nx/hle/ipc_guest_buffer.h"

#include <windows.h>

#include <cstring>

namespace nx::hle {

namespace {

bool writable_protection(DWORD protect) {
    if (protect & (PAGE_GUARD | PAGE_NOACCESS)) return false;
    return (protect & (PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE |
                       PAGE_EXECUTE_WRITECOPY)) != 0;
}

void* host_pointer(uint64_t address) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

} // namespace

bool guest_range_writable(uint64_t address, uint64_t size) {
    // Subtracting from the limit instead of adding keeps address + size from wrapping round to a
    // small end.
    if (address == 0 || size == 0 || address > kGuestAddressLimit ||
        size > kGuestAddressLimit - address)
        return false;
    const uint64_t end = address + size;
    uint64_t cursor = address;
    while (cursor < end) {
        MEMORY_BASIC_INFORMATION info{};
        if (VirtualQuery(host_pointer(cursor), &info, sizeof info) != sizeof info) return false;
        if (info.State != MEM_COMMIT || !writable_protection(info.Protect)) return false;
        // VirtualQuery describes a run of pages with equal attributes, so the cursor jumps past
        // the whole run, possibly beyond the range.
        cursor = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
    }
    return true;
}

bool fill_guest_buffer(const GuestBuffer& buffer, const void* head, size_t head_size) {
    if (buffer.size < head_size || !guest_range_writable(buffer.address, buffer.size)) return false;
    auto* bytes = static_cast<unsigned char*>(host_pointer(buffer.address));
    std::memset(bytes, 0, static_cast<size_t>(buffer.size));
    std::memcpy(bytes, head, head_size);
    return true;
}

} // namespace nx::hle
