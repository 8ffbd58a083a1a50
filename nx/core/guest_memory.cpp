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

bool try_read_guest(uint64_t address, void* out, size_t length) {
    if (length == 0) return true;
    if (address + length < address) return false;
    // Wine's ReadProcessMemory on the own process reads through no-access
    // pages, so the range's pages are checked first; the copy then goes through
    // ReadProcessMemory, which reports a page released meanwhile as an error
    // instead of raising an access violation.
    for (uint64_t cursor = address; cursor < address + length;) {
        MEMORY_BASIC_INFORMATION info{};
        if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(cursor)), &info,
                         sizeof info) != sizeof info)
            return false;
        constexpr DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY |
                                   PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                                   PAGE_EXECUTE_WRITECOPY;
        if (info.State != MEM_COMMIT || (info.Protect & PAGE_GUARD) || !(info.Protect & readable))
            return false;
        cursor = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    }
    SIZE_T done = 0;
    return ReadProcessMemory(GetCurrentProcess(),
                             reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), out,
                             length, &done) &&
           done == length;
}

} // namespace nx
