// What the units of the memory kernel calls share: guest addresses as host
// pointers, page alignment, host region queries and the time page's address.
#pragma once

#include <cstdint>

#include <windows.h>

namespace nx {

inline constexpr uint64_t kGuestPageSize = 0x1000;

inline void* host_pointer(uint64_t address) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

inline bool page_aligned(uint64_t value) {
    return (value & (kGuestPageSize - 1)) == 0;
}

// The host's run of like pages from the page holding address onwards.
inline bool query_host_region(uint64_t address, MEMORY_BASIC_INFORMATION& info) {
    return VirtualQuery(host_pointer(address), &info, sizeof info) == sizeof info;
}

inline uint64_t host_region_end(const MEMORY_BASIC_INFORMATION& info) {
    return reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
}

// The page MapSharedMemory gave the time service's shared memory, or 0.
uint64_t time_shared_page_address();

// The input shared memory as its service last noted it, with its size; null
// before the first mapping.
const void* input_shared_memory_base(uint64_t* size);

} // namespace nx
