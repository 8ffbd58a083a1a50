#include "nx/nvn/queue/replay_stamps.h"

#include "nx/nvn/queue/queue.h"

#include <type_traits>

namespace nx::nvn {

namespace {
thread_local uint64_t thread_frame_number = 0;
thread_local nx::pace::PacingWord thread_pacing_word{};
static_assert(std::is_trivially_destructible_v<decltype(thread_frame_number)>);
static_assert(std::is_trivially_destructible_v<decltype(thread_pacing_word)>);
} // namespace

void stamp_replay_thread(uint64_t frame, nx::pace::PacingWord word) {
    thread_frame_number = frame;
    thread_pacing_word = word;
}

uint64_t replay_frame_number() {
    return thread_frame_number;
}

nx::pace::PacingWord replay_pacing_word() {
    return thread_pacing_word;
}

} // namespace nx::nvn
