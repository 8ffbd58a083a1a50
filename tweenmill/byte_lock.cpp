#include "tweenmill/byte_lock.h"

#include <windows.h>

namespace tweenmill {

void ByteLock::lock_slow() noexcept {
    // A short spin covers the common case of a lock held for a list operation.
    for (int i = 0; i < 64; ++i) {
        uint8_t expected = 0;
        if (state_.load(std::memory_order_relaxed) == 0 &&
            state_.compare_exchange_weak(expected, 1, std::memory_order_acquire))
            return;
        YieldProcessor();
    }
    while (state_.exchange(2, std::memory_order_acquire) != 0) {
        uint8_t sleeping = 2;
        WaitOnAddress(reinterpret_cast<volatile void*>(&state_), &sleeping, sizeof sleeping,
                      INFINITE);
    }
}

void ByteLock::wake_one() noexcept {
    WakeByAddressSingle(reinterpret_cast<void*>(&state_));
}

void wait_on_word(const std::atomic<uint32_t>& word, uint32_t seen) noexcept {
    // A failed wait is harmless: the caller tests its condition again.
    WaitOnAddress(const_cast<volatile void*>(reinterpret_cast<const volatile void*>(&word)), &seen,
                  sizeof seen, INFINITE);
}

void wake_one_on_word(std::atomic<uint32_t>& word) noexcept {
    WakeByAddressSingle(reinterpret_cast<void*>(&word));
}

void wake_all_on_word(std::atomic<uint32_t>& word) noexcept {
    WakeByAddressAll(reinterpret_cast<void*>(&word));
}

} // namespace tweenmill
