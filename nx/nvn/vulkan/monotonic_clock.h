// The graphics layer's monotonic clock, from the performance counter.
#pragma once

#include <cstdint>

namespace nx::nvn {

uint64_t monotonic_ns();
// Counter ticks to nanoseconds at a counter frequency; exact for the two
// frequencies Windows uses (24 MHz and 10 MHz), otherwise split so that the
// product cannot overflow.
uint64_t counter_ticks_to_ns(uint64_t ticks, uint64_t frequency);

} // namespace nx::nvn
