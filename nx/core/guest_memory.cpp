/*
 * Implements the slow paths of a reader-writer lock held in one 64-bit word, and the guarded heap
 * reads built on it. Waiters sleep on that word through WaitOnAddress, so the last reader out and
 * a leaving writer both wake them. A guarded read takes the lock shared, then checks its range,
 * and leaves the lock held only when it returns true.
 */
#include "nx/core/guest_memory.h"

#include "nx/core/guest_layout.h"

#include <windows.h>

namespace nx {

void HeapLock::wait_for_writer() {
    for (;;) {
        // Out again, waking the writer when this was the last reader it
        // waits for; back in once the writer has gone.
        if (word_.fetch_sub(1, std::memory_order_relaxed) == kWriter + 1) wake();
        uint64_t seen = word_.load(std::memory_order_relaxed);
        // WaitOnAddress can return while the writer is still there, so the bit is tested again.
        while (seen & kWriter) {
            WaitOnAddress(&word_, &seen, sizeof seen, INFINITE);
            seen = word_.load(std::memory_order_relaxed);
        }
        // A writer may arrive between the load and this add; the loop then takes the count back.
        if (!(word_.fetch_add(1, std::memory_order_acquire) & kWriter)) return;
    }
}

void HeapLock::wake() {
    WakeByAddressAll(&word_);
}

void HeapLock::lock() {
    uint64_t seen = word_.load(std::memory_order_relaxed);
    for (;;) {
        if (seen & kWriter) {
            WaitOnAddress(&word_, &seen, sizeof seen, INFINITE);
            seen = word_.load(std::memory_order_relaxed);
        } else if (word_.compare_exchange_weak(seen, seen | kWriter, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
            break;
        }
    }
    // New readers now back out; those inside leave in their own time.
    seen = word_.load(std::memory_order_acquire);
    // With two readers inside, the word goes from kWriter + 2 to kWriter + 1 to kWriter.
    while (seen != kWriter) {
        WaitOnAddress(&word_, &seen, sizeof seen, INFINITE);
        seen = word_.load(std::memory_order_acquire);
    }
}

bool HeapLock::try_lock() {
    uint64_t free = 0;
    return word_.compare_exchange_strong(free, kWriter, std::memory_order_acquire,
                                         std::memory_order_relaxed);
}

void HeapLock::unlock() {
    word_.fetch_sub(kWriter, std::memory_order_release);
    wake();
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
    // Checking the offset first keeps the subtraction from wrapping. At size 0x200000 and offset
    // 0x1ff000, length 0x1000 fits and 0x1001 does not.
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
