#include "nx/core/guest_memory.h"

#include "nx/core/guest_layout.h"

#include <windows.h>

namespace nx {

GuestMemoryState& guest_memory() {
    static GuestMemoryState state;
    return state;
}

bool heap_write_watch_enabled() {
    return guest_memory().write_watch.load(std::memory_order_acquire);
}

bool begin_guarded_heap_read(uint64_t address, uint64_t length, uint64_t* generation) {
    if (!heap_write_watch_enabled()) return false;
    GuestMemoryState& memory = guest_memory();
    memory.heap_lock.lock_shared();
    uint64_t size = memory.heap_size.load(std::memory_order_acquire);
    if (address < layout::kHeapBase || address - layout::kHeapBase > size ||
        length > size - (address - layout::kHeapBase)) {
        memory.heap_lock.unlock_shared();
        return false;
    }
    if (generation) *generation = memory.heap_generation.load(std::memory_order_acquire);
    return true;
}

void end_guarded_heap_read() {
    guest_memory().heap_lock.unlock_shared();
}

} // namespace nx
