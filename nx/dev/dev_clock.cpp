/*
 * Reads the time from a test's function when one is set and from the system tick count otherwise,
 * through an atomic pointer.
 */
#include "nx/dev/dev_clock.h"

#include <windows.h>

#include <atomic>

namespace nx::dev {
namespace {

std::atomic<uint64_t (*)()> test_clock{nullptr};

} // namespace

uint64_t dev_now_ms() {
    if (uint64_t(*clock)() = test_clock.load(std::memory_order_acquire)) return clock();
    return GetTickCount64();
}

void set_dev_clock_for_test(uint64_t (*now_ms)()) {
    test_clock.store(now_ms, std::memory_order_release);
}

} // namespace nx::dev
