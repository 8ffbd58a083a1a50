/*
 * Keeps the frame number and pacing word of the submission being replayed in object_thread_state,
 * so readers get back what was stamped into that same state.
 */
#include "nx/nvn/queue/replay_stamps.h"

#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/queue/queue.h"

namespace nx::nvn {

void stamp_replay_thread(uint64_t frame, nx::pace::PacingWord word) {
    ObjectThreadState& state = object_thread_state();
    state.replay_frame = frame;
    state.replay_pacing_word = word;
}

uint64_t replay_frame_number() {
    return object_thread_state().replay_frame;
}

nx::pace::PacingWord replay_pacing_word() {
    return object_thread_state().replay_pacing_word;
}

} // namespace nx::nvn
