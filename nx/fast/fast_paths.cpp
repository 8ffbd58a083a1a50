#include "nx/fast/fast_paths.h"

#include "nx/fast/front_end_state.h"

#include <atomic>

namespace nx::fast {

namespace {

std::atomic<InstanceAnswer> instance_answer{nullptr};

} // namespace

int instance_match_uniform_range(uint64_t command_buffer, uint64_t address, uint64_t size,
                                 uint8_t* description) {
    const InstanceAnswer answer = instance_answer.load(std::memory_order_acquire);
    if (!answer || (address == 0 && size == 0)) return 0;
    return answer(command_buffer, address, size, description);
}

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

void install_instance_answer(InstanceAnswer answer) {
    instance_answer.store(answer, std::memory_order_release);
}

} // namespace nx::fast
