#include "nx/core/guest_memory.h"

#include "nx/core/guest_layout.h"

#include <windows.h>

namespace nx {

static_assert(sizeof(SRWLOCK) == sizeof(void*));

namespace {
PSRWLOCK slim(void*& state) {
    return reinterpret_cast<PSRWLOCK>(&state);
}
} // namespace

void HeapLock::lock() {
    AcquireSRWLockExclusive(slim(state_));
}
bool HeapLock::try_lock() {
    return TryAcquireSRWLockExclusive(slim(state_)) != 0;
}
void HeapLock::unlock() {
    ReleaseSRWLockExclusive(slim(state_));
}
void HeapLock::lock_shared() {
    AcquireSRWLockShared(slim(state_));
}
void HeapLock::unlock_shared() {
    ReleaseSRWLockShared(slim(state_));
}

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
