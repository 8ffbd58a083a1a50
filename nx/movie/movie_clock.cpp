/*
 * Gives movie interpolation one time source that can be replaced: an installed override answers
 * first, otherwise the Windows performance counter does. The frequency is always the system's,
 * whatever clock is installed.
 */
#include "nx/movie/movie_clock.h"

#include <windows.h>

#include <atomic>

namespace nx::movie {

namespace {
std::atomic<MovieClock> g_clock{nullptr};
} // namespace

uint64_t movie_clock_now() {
    if (const MovieClock clock = g_clock.load(std::memory_order_acquire)) return clock();
    LARGE_INTEGER now;
    return QueryPerformanceCounter(&now) ? static_cast<uint64_t>(now.QuadPart) : 0;
}

uint64_t qpc_frequency() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER f;
        // The fallback of 1 keeps a caller's division by the frequency from dividing by zero.
        return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? static_cast<uint64_t>(f.QuadPart)
                                                               : uint64_t{1};
    }();
    return frequency;
}

void movie_clock_override(MovieClock clock) {
    g_clock.store(clock, std::memory_order_release);
}

} // namespace nx::movie
