// Guest memory for the skin benchmarks' sources, where the program keeps
// them: the game's memory pools lie in the guest heap, which the program's
// default switches (NX_WATCHED_GEOMETRY "2") reserve write-watched. Call
// before anything reads the watch's switches.
#pragma once

#include "nx/core/address_space.h"
#include "nx/core/guest_layout.h"
#include "nx/core/guest_memory.h"

#include <windows.h>

#include <cstdint>

namespace nx::bench {

// The first `bytes` of the write-watched guest heap, committed; null when
// the heap cannot be had at its address.
inline uint8_t* watched_guest_heap(uint64_t bytes) {
    if (GetEnvironmentVariableA("NX_WATCHED_GEOMETRY", nullptr, 0) == 0)
        SetEnvironmentVariableA("NX_WATCHED_GEOMETRY", "2");
    const uint64_t committed = (bytes + 0x1fffff) & ~uint64_t{0x1fffff};
    unsigned long error = 0;
    if (!nx::reserve_heap(true, &error) || !nx::commit_guest_range(layout::kHeapBase, committed))
        return nullptr;
    GuestMemoryState& memory = nx::guest_memory();
    memory.heap_base = layout::kHeapBase;
    memory.heap_size = committed;
    memory.heap_generation = 1;
    memory.write_watch = true;
    return reinterpret_cast<uint8_t*>(layout::kHeapBase);
}

} // namespace nx::bench
