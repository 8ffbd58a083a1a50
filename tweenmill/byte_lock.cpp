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

namespace {

// How long a reader watches its word before it sleeps. A frame that is
// nearly done, or one whose jobs are short, lands within tens of
// microseconds, while a sleep and its wake cost about as much again: a short
// watch saves that round trip, and a reader with nothing coming soon still
// sleeps.
constexpr int64_t spin_microseconds = 50;

int64_t spin_ticks() noexcept {
    static const int64_t ticks = [] {
        LARGE_INTEGER frequency{};
        QueryPerformanceFrequency(&frequency);
        return frequency.QuadPart * spin_microseconds / 1'000'000;
    }();
    return ticks;
}

int64_t ticks_now() noexcept {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// True once the word no longer holds `seen`; false when the watch ran out.
bool watch_word(const std::atomic<uint32_t>& word, uint32_t seen) noexcept {
    const int64_t end = ticks_now() + spin_ticks();
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (word.load(std::memory_order_acquire) != seen) return true;
            YieldProcessor();
        }
        if (ticks_now() >= end) return false;
    }
}

} // namespace

void watch_then_wait_on_word(const std::atomic<uint32_t>& word, uint32_t seen) noexcept {
    if (!watch_word(word, seen)) wait_on_word(word, seen);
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
