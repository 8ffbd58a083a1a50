// A process-wide recursive lock that costs one compare-and-swap to take and
// one exchange to give back when nobody waits: the standard recursive mutex
// here is a pthread mutex behind two calls, with its own checks of kind and
// owner, and the character-model mirror's handlers take it several times an
// upload. Re-entry by the owner only counts. A thread that finds it held
// spins briefly, then sleeps on the lock's word until an unlock wakes it.
// Meets Lockable, for std::lock_guard and std::unique_lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace nx {

class RecursiveLock {
public:
    constexpr RecursiveLock() = default;
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    [[gnu::always_inline]] void lock() {
        const uint64_t me = owner_tag();
        // The owner is told by a plain load: a compare-and-swap that fails
        // still takes the word's line from every thread spinning on it.
        uint64_t seen = word_.load(std::memory_order_relaxed);
        if ((seen & ~kWaiters) == me) {
            ++depth_;
            return;
        }
        seen = 0;
        if (!word_.compare_exchange_strong(seen, me, std::memory_order_acquire,
                                           std::memory_order_relaxed)) [[unlikely]]
            lock_contended(me);
        depth_ = 1;
    }

    bool try_lock() {
        const uint64_t me = owner_tag();
        uint64_t seen = word_.load(std::memory_order_relaxed);
        if ((seen & ~kWaiters) == me) {
            ++depth_;
            return true;
        }
        seen = 0;
        if (!word_.compare_exchange_strong(seen, me, std::memory_order_acquire,
                                           std::memory_order_relaxed))
            return false;
        depth_ = 1;
        return true;
    }

    // Only by the owner, once for each lock or successful try_lock.
    [[gnu::always_inline]] void unlock() {
        if (--depth_ != 0) return;
        if (word_.exchange(0, std::memory_order_release) & kWaiters) wake_one();
    }

    // Whether the calling thread holds it (for checks, not for deciding to
    // take it: a lock taken again only counts).
    bool held_by_this_thread() const {
        return (word_.load(std::memory_order_relaxed) & ~kWaiters) == owner_tag();
    }

    // Whether a thread has gone to sleep waiting since the lock was last
    // free (for checks: the waiter it names may have woken since).
    bool sleepers_marked() const { return word_.load(std::memory_order_relaxed) & kWaiters; }

    // The system's id of the calling thread, never 0.
    static uint64_t current_thread_id() {
#if defined(_WIN64)
        // The thread id in the thread's environment block, as
        // GetCurrentThreadId returns it without the call.
        uint32_t id;
        asm("movl %%gs:0x48, %0" : "=r"(id));
        return id;
#else
        return native_thread_id();
#endif
    }

private:
    // The word: 0 free, else the owner's thread id above bit 0 and, once a
    // thread has gone to sleep waiting, the waiters bit (bit 0), so a sleep
    // on the word's low 32 bits sees that bit change too. The owner's own
    // field (the depth) is guarded by the word's acquire and release.
    static constexpr uint64_t kWaiters = 1;
    static uint64_t owner_tag() {
        return current_thread_id() << 1;
    }

    void lock_contended(uint64_t me);
    void wake_one();
#if !defined(_WIN64)
    static uint64_t native_thread_id();
#endif

    // Each in a line of its own: waiters spin on the word while the owner
    // counts its depth.
    alignas(64) std::atomic<uint64_t> word_{0};
    alignas(64) uint32_t depth_ = 0;
};

} // namespace nx
