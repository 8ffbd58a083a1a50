// Process-wide state of the guest's heap and alias region, shared by the boot
// and the memory kernel calls, and the guarded view host readers take of the
// heap while it is write-watched.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nx {

// The heap's reader-writer lock. Readers take it on every guarded read, often
// once a draw, while the heap's size changes a few times a run: a shared take
// and release are one atomic add each (about 10 ns together here, where the
// system's slim lock costs about 28 ns and std::shared_mutex about 73 ns).
// A writer waiting keeps new readers out, so resizes are not starved.
class HeapLock {
public:
    void lock();
    bool try_lock();
    void unlock();
    void lock_shared() {
        if (!(word_.fetch_add(1, std::memory_order_acquire) & kWriter)) [[likely]]
            return;
        wait_for_writer();
    }
    void unlock_shared() {
        // The last reader out lets a waiting writer in.
        if (word_.fetch_sub(1, std::memory_order_release) == kWriter + 1) [[unlikely]]
            wake();
    }

private:
    static constexpr uint64_t kWriter = uint64_t{1} << 63;
    void wait_for_writer();
    void wake();
    // The readers inside (and those backing out) in the low bits; the top
    // bit while a writer holds the lock or waits for the readers to leave.
    std::atomic<uint64_t> word_{0};
};

struct GuestMemoryState {
    uint64_t heap_base = 0;
    std::atomic<uint64_t> heap_size{0};       // a multiple of 2 MiB
    std::atomic<uint64_t> heap_generation{0}; // bumped on every size change while write-watched
    HeapLock heap_lock;                       // taken only while write-watched
    std::atomic<bool> write_watch{false};
    uint64_t alias_base = 0;
};

GuestMemoryState& guest_memory();

bool heap_write_watch_enabled();

// On true the heap lock is held shared until end_guarded_heap_read; the heap
// cannot shrink under the reader meanwhile.
bool begin_guarded_heap_read(uint64_t address, uint64_t length, uint64_t* generation);
void end_guarded_heap_read();

} // namespace nx
