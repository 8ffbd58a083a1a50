/*
 * Reads the Windows performance counter and scales it to nanoseconds, asking for the counter
 * frequency once.
 */
#include "nx/nvn/vulkan/monotonic_clock.h"

#include <windows.h>

namespace nx::nvn {

uint64_t counter_ticks_to_ns(uint64_t t, uint64_t f) {
    // One tick is 41 2/3 ns, so 3 ticks give 123 + 2 = 125.
    if (f == 24000000) return t * 41 + (2 * t) / 3;
    if (f == 10000000) return t * 100;
    if (f == 0) return 0;
    // Whole seconds and the remainder are scaled apart, keeping each product small.
    return (t / f) * 1000000000ull + ((t % f) * 1000000000ull) / f;
}

uint64_t monotonic_ns() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return counter_ticks_to_ns(static_cast<uint64_t>(c.QuadPart), frequency);
}

} // namespace nx::nvn
