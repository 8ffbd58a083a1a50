#include "nx/dev/puzzle_entry.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace nx::dev {
namespace {

// Nothing arms the entry in this build: the story-task checks that claim it
// come with the commit of a checkpoint into the game. Its mutex is kept so
// that the request state already follows the lock order it will need.
struct PuzzleEntry {
    std::mutex lock;
    std::atomic<uint32_t> armed{0};
};

PuzzleEntry& entry() {
    static PuzzleEntry e;
    return e;
}

} // namespace

void check_puzzle_entry_timeout() {
    // The quick test without the mutex: unarmed is the common case.
    if (entry().armed.load(std::memory_order_acquire) == 0) return;
}

void clear_puzzle_entry() {
    PuzzleEntry& e = entry();
    std::lock_guard hold(e.lock);
    e.armed.store(0, std::memory_order_release);
}

int puzzle_entry_armed() {
    return entry().armed.load(std::memory_order_acquire) != 0 ? 1 : 0;
}

} // namespace nx::dev
