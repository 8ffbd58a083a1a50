// The performance counter that movie interpolation measures its deadlines
// with: the recorder, the backend and the present side must read one clock.
#pragma once

#include <cstdint>

namespace nx::movie {

// The counter now (0 when it cannot be read).
uint64_t movie_clock_now();
// Counts per second, read once per process.
uint64_t qpc_frequency();

// Replaces the counter (null: the system's). Tests reach it through the
// movie-frame seam.
using MovieClock = uint64_t (*)();
void movie_clock_override(MovieClock clock);

} // namespace nx::movie
