/*
 * Keeps one actor address in the calling thread's pacing state; an exchange's answer goes back
 * through the setter.
 */
#include "nx/pace/motion_subject.h"

#include "nx/pace/thread_state.h"

namespace nx::pace {

uint64_t exchange_motion_subject(uint64_t actor) {
    PaceThreadState& state = pace_thread_state();
    const uint64_t previous = state.motion_subject;
    state.motion_subject = actor;
    return previous;
}

void set_motion_subject(uint64_t actor) {
    pace_thread_state().motion_subject = actor;
}

uint32_t is_motion_subject(uint64_t actor) {
    // A zero actor answers 0 even while the stored subject is zero too.
    return actor != 0 && actor == pace_thread_state().motion_subject ? 1 : 0;
}

uint64_t current_motion_subject() {
    return pace_thread_state().motion_subject;
}

} // namespace nx::pace
