// Presentation pacing: each present of the game becomes a replay job (the
// Vulkan work), at most two of them in flight, and the game thread sleeps to
// the deadline of the chosen rate. The high-frame-rate flag tells the game's
// 30 Hz logic whether presents now come faster than its ticks.
#pragma once

#include "nx/nvn/queue/replay_queue.h"
#include "nx/nvn/queue/window.h"

#include <atomic>
#include <cstdint>

namespace nx::nvn {

// What one present hands the replay thread.
struct PresentJob {
    uint64_t texture; // guest address of the texture shown
    CropRect crop;    // the window's crop at present time
};

// Raised once per QueuePresentTexture: submissions are stamped with
// present_count + 1, and presented_frames is the frame number traces, dumps
// and log lines print (the game's own Vulkan swapchain stores into it too).
std::atomic<uint64_t>& present_count();
std::atomic<uint64_t>& presented_frames();

namespace detail {
// Written by the present alone; the gates read it inline, every frame.
extern std::atomic<uint8_t> high_frame_rate_flag;
} // namespace detail

// 1 while presentation runs above 30 Hz (or uncapped); read lock-free by the
// game's frame-rate gates, so a reader may see the previous frame's value.
inline int is_high_frame_rate_presentation() {
    return detail::high_frame_rate_flag.load(std::memory_order_relaxed) & 1;
}

// The present's rate inputs, clock and queue. Tests replace any member; an
// unset member takes the real one.
struct PresentPacingHooks {
    int32_t (*target_frame_rate)() = nullptr;        // 0 uncapped
    int (*story_movie_or_ui_busy)() = nullptr;       // "movie"
    int32_t (*movie_interpolation_rate)() = nullptr; // 0 off
    int32_t (*fmv_override_rate)() = nullptr;        // 0 none
    uint64_t (*now_ns)() = nullptr;                  // monotonic
    void (*sleep_ns)(int64_t ns) = nullptr;
    ReplayTicket (*enqueue)(const PresentJob& job) = nullptr; // default: present_frame as a job
    void (*wait)(ReplayTicket ticket) = nullptr;
};
void set_present_pacing_hooks(const PresentPacingHooks& hooks);

// The pacing state as the present leaves it (tests, diagnostics).
struct PresentPacingView {
    int32_t rate; // -1 none chosen yet, 0 uncapped
    bool movie;
    uint64_t deadline; // 0 none
    ReplayTicket tickets[2];
    uint32_t ring_index;
};
PresentPacingView present_pacing_view();
// Back to the state at start (tests): no rate, no deadline, empty ring,
// statistics and both counters at 0.
void reset_present_pacing();

} // namespace nx::nvn
