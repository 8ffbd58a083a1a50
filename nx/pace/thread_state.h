// What frame pacing keeps per host thread: the game-tick clock's frame counter
// and accumulator (only the thread that runs the game's main loop feeds them)
// and the motion subject of the actor update running on the thread.
#pragma once

#include <cstdint>

namespace nx::pace {

struct PaceThreadState {
    uint32_t frame_counter;  // never 0 once fed: it skips 0 when it wraps
    double accumulator;      // seconds of frame time not yet taken by a tick, in [0, 1/30)
    uint64_t motion_subject; // guest address of the actor being updated, 0 when none
};

// The calling thread's block, made on first use and never freed.
PaceThreadState& pace_thread_state();

} // namespace nx::pace
