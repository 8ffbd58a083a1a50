// The library's locks and sleeping waits: one-byte locks and 32-bit wake words,
// both sleeping through WaitOnAddress so idle threads cost nothing.
#pragma once

#include <atomic>
#include <cstdint>

namespace tweenmill {

// A one-byte mutual-exclusion lock (usable with std::lock_guard). States:
// 0 free, 1 held, 2 held with sleepers.
class ByteLock {
public:
    void lock() noexcept {
        uint8_t expected = 0;
        if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
        lock_slow();
    }
    bool try_lock() noexcept {
        uint8_t expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
    }
    void unlock() noexcept {
        if (state_.exchange(0, std::memory_order_release) == 2) wake_one();
    }

private:
    void lock_slow() noexcept;
    void wake_one() noexcept;
    std::atomic<uint8_t> state_{0};
};

// Sleeps while the word still holds `seen` (spurious returns are possible;
// callers test their condition again).
void wait_on_word(const std::atomic<uint32_t>& word, uint32_t seen) noexcept;
// The same after watching the word for a few tens of microseconds, for a
// reader whose result is usually that close: a sleep and its wake cost about
// as much under Wine on a loaded machine. Idle workers do not watch, so they
// cost nothing.
void watch_then_wait_on_word(const std::atomic<uint32_t>& word, uint32_t seen) noexcept;
void wake_one_on_word(std::atomic<uint32_t>& word) noexcept;
void wake_all_on_word(std::atomic<uint32_t>& word) noexcept;

} // namespace tweenmill
