/*
 * Reads the host performance counter and scales it to guest ticks, asking for the counter's
 * frequency once, since it stays fixed while the system runs.
 */
#include "nx/core/system_tick.h"

#include <windows.h>

namespace nx {

namespace {

uint64_t counter_frequency() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return static_cast<uint64_t>(value.QuadPart);
    }();
    return frequency;
}

} // namespace

uint64_t read_system_tick() {
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return system_tick_from_counter(static_cast<uint64_t>(count.QuadPart), counter_frequency());
}

} // namespace nx
