#include "nx/fast/fast_paths.h"

#include "nx/fast/front_end_state.h"
#include "nx/nvn/draw/replay_state.h"

namespace nx::fast {

// Passes count 1, 2, 3 on each thread, so a capture taken in one replay is
// never current in the next, and 0 never counts as a pass.
uint64_t begin_replay_pass() {
    FrontEndThreadState& state = front_end_thread_state();
    const uint64_t previous = state.replay_pass;
    // A counter that ran out leaves every later pass at 0: nothing captured
    // then is taken for current.
    if (state.replay_pass_counter == ~uint64_t{0})
        state.replay_pass = 0;
    else
        state.replay_pass = ++state.replay_pass_counter;
    return previous;
}

void restore_replay_pass(uint64_t pass) {
    front_end_thread_state().replay_pass = pass;
}

uint64_t current_replay_pass() {
    const HostThreadState& host = host_thread_state();
    return host.front_end ? host.front_end->replay_pass : 0;
}

const nx::nvn::FastPathCaptures& thread_fast_path_captures() {
    HostThreadState* host = host_thread_state_if_made();
    FrontEndThreadState* state = host ? host->front_end : nullptr;
    // A thread without the block has never begun a replay pass; it gets the
    // captures without one being made for it.
    if (!state) [[unlikely]]
        return nx::nvn::fast_path_captures();
    if (!state->draw_captures) [[unlikely]]
        state->draw_captures = &nx::nvn::fast_path_captures();
    return *state->draw_captures;
}

ThreadReplayView thread_replay_view() {
    return inline_thread_replay_view();
}

} // namespace nx::fast
