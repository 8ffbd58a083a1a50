/*
 * Backs the ring's seam with Win32 address waits, the pause instruction and the time-stamp
 * counter, needing no context.
 */
#include "nx/vkdefer/system_seam.h"

#include <immintrin.h>
#include <windows.h>
#include <x86intrin.h>

namespace nx::vkdefer {
namespace {

void wake_all(void*, const std::atomic<uint64_t>* word) {
    WakeByAddressAll(const_cast<std::atomic<uint64_t>*>(word));
}

void wait_on_word(void*, const std::atomic<uint64_t>* word, uint64_t seen, uint32_t timeout_ms) {
    // The result is dropped: the ring rereads the position after a wake, a timeout or an early
    // return alike.
    WaitOnAddress(const_cast<std::atomic<uint64_t>*>(word), &seen, sizeof seen, timeout_ms);
}

void cpu_pause(void*) {
    _mm_pause();
}

uint64_t time_stamp(void*) {
    return __rdtsc();
}

} // namespace

RingSeam system_seam() {
    return {nullptr, wake_all, wait_on_word, cpu_pause, time_stamp};
}

} // namespace nx::vkdefer
