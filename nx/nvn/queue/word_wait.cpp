#include "nx/nvn/queue/word_wait.h"

#include "nx/core/os.h"

#include <immintrin.h>
#include <windows.h>

namespace nx::nvn {

namespace {

// Long enough to cover a replay thread turning round an empty submission on
// the software driver, short enough not to matter to a frame.
constexpr uint64_t kSpinNs = 60'000;

void* address_of(const std::atomic<uint64_t>& word) {
    return const_cast<std::atomic<uint64_t>*>(&word);
}

// Spins until `done(value)` or the spin time is up; the last value seen.
template <typename Done> uint64_t spin(const std::atomic<uint64_t>& word, Done done) {
    uint64_t value = word.load(std::memory_order_acquire);
    if (done(value)) return value;
    const uint64_t until = nx::os::monotonic_ns() + kSpinNs;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            _mm_pause();
            value = word.load(std::memory_order_acquire);
            if (done(value)) return value;
        }
        if (nx::os::monotonic_ns() >= until) return value;
    }
}

} // namespace

uint64_t wait_word_changed(const std::atomic<uint64_t>& word, uint64_t seen) {
    uint64_t value = spin(word, [seen](uint64_t v) { return v != seen; });
    if (value != seen) return value;
    WaitOnAddress(address_of(word), &seen, sizeof seen, INFINITE);
    return word.load(std::memory_order_acquire);
}

uint64_t wait_word_reaches(const std::atomic<uint64_t>& word, uint64_t target,
                           uint64_t deadline_ns) {
    uint64_t value = spin(word, [target](uint64_t v) { return v >= target; });
    // The word only grows, so sleeping while it still holds the value last
    // seen misses no change; a wake or a time-out re-checks.
    while (value < target) {
        DWORD ms = INFINITE;
        if (deadline_ns) {
            const uint64_t now = nx::os::monotonic_ns();
            if (now >= deadline_ns) break;
            ms = static_cast<DWORD>((deadline_ns - now + 999'999) / 1'000'000);
        }
        WaitOnAddress(address_of(word), &value, sizeof value, ms);
        value = word.load(std::memory_order_acquire);
    }
    return value;
}

void sleep_while_word_is(const std::atomic<uint64_t>& word, uint64_t seen) {
    WaitOnAddress(address_of(word), &seen, sizeof seen, INFINITE);
}

void wake_word_waiters(std::atomic<uint64_t>& word) {
    WakeByAddressAll(&word);
}

void wake_one_word_waiter(std::atomic<uint64_t>& word) {
    WakeByAddressSingle(&word);
}

} // namespace nx::nvn
