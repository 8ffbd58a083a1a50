// Process-wide state of the guest's heap and alias region, shared by the boot
// and the memory kernel calls, and the guarded view host readers take of the
// heap while it is write-watched.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nx {

// The heap's reader-writer lock: the system's slim lock. Readers take it on
// every guarded read, often once a draw, and the slim lock's shared take and
// release cost about half those of std::shared_mutex here.
class HeapLock {
public:
    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    void* state_ = nullptr; // the slim lock itself: one pointer, zero when free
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
