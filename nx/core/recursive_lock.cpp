#include "nx/core/recursive_lock.h"

#include <immintrin.h>

#if defined(_WIN64)
#include <windows.h>
#else
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace nx {

namespace {

// A short spin catches a hold that is about to end. A longer one keeps more
// threads running between holds, and the holder then meets the guarded data
// in other cores' caches: with the mirror's handlers, a spin of 1000 pauses
// doubled the median hold of 4 and 8 threads, where 20 to 32 left it as a
// lock that sleeps at once has it, without that lock's extra sleeps.
constexpr int kSpins = 32;

void sleep_while(std::atomic<uint64_t>& word, uint64_t seen) {
#if defined(_WIN64)
    WaitOnAddress(&word, &seen, sizeof seen, INFINITE);
#else
    // The futex compares the low 32 bits: the waiters bit and most of the
    // owner's id.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE,
            static_cast<uint32_t>(seen), nullptr, nullptr, 0);
#endif
}

} // namespace

void RecursiveLock::lock_contended(uint64_t me) {
    for (int i = 0; i < kSpins; ++i) {
        _mm_pause();
        uint64_t seen = word_.load(std::memory_order_relaxed);
        if (seen == 0 && word_.compare_exchange_weak(seen, me, std::memory_order_acquire,
                                                     std::memory_order_relaxed))
            return;
    }
    // From here on the lock is taken with the waiters bit set: others may
    // sleep behind this thread, and its unlock then wakes one of them.
    uint64_t seen = word_.load(std::memory_order_relaxed);
    for (;;) {
        if (seen == 0) {
            if (word_.compare_exchange_weak(seen, me | kWaiters, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return;
            continue;
        }
        if (!(seen & kWaiters)) {
            if (!word_.compare_exchange_weak(seen, seen | kWaiters, std::memory_order_relaxed,
                                             std::memory_order_relaxed))
                continue;
            seen |= kWaiters;
        }
        sleep_while(word_, seen);
        seen = word_.load(std::memory_order_relaxed);
    }
}

void RecursiveLock::wake_one() {
#if defined(_WIN64)
    WakeByAddressSingle(&word_);
#else
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
#endif
}

#if !defined(_WIN64)
uint64_t RecursiveLock::native_thread_id() {
    return static_cast<uint32_t>(gettid());
}
#endif

} // namespace nx
