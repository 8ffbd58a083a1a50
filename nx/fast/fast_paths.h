// What the native render fast paths offer the graphics layer: the guest-object
// mirror's transform records, the instance capture and the replay pass (the
// puzzle captures are the puzzle-object registry's, puzzle_objects.h; the
// instance handlers behind the match are instance_hooks.h's).
#pragma once

#include <cstdint>

namespace nx::nvn {
struct FastPathCaptures;
}

namespace nx::fast {

inline constexpr uint32_t kTransformRecordSize = 160;
inline constexpr uint32_t kInstanceDescriptionSize = 344;
inline constexpr uint32_t kPuzzleMatricesSize = 1152;
inline constexpr uint32_t kPuzzleDrawRecordSize = 176;

// Clears the record and fills it with the mirror's transform record of the
// uniform range bound for the command buffer's pending draw (mirror_draw.h);
// 1 when the mirror holds one. The pending draw is spent either way.
int mirror_lookup_transform(uint64_t command_buffer, uint64_t address, uint64_t size,
                            uint8_t* record);
// 1 when the range bound at stage 0, slot 0 is a bound upload of the thread's
// latest draw (the description filled, all zero otherwise); address 0 and
// size 0 never match, and take the command buffer out of the matched ones.
int instance_match_uniform_range(uint64_t command_buffer, uint64_t address, uint64_t size,
                                 uint8_t* description);

// The thread's replay pass, 0 outside a replay: begin makes the thread's
// next pass (1, 2, 3, ...) current and returns the previous current one,
// restore makes a value current again.
uint64_t begin_replay_pass();
void restore_replay_pass(uint64_t pass);
uint64_t current_replay_pass();

// The draw path's captures of the calling thread (nx::nvn::fast_path_captures),
// read through the thread's own block.
const nx::nvn::FastPathCaptures& thread_fast_path_captures();
// Both of the above from one look at the thread's block, for a reader that
// asks them on every draw: thread_fast_path_captures and current_replay_pass.
struct ThreadReplayView {
    const nx::nvn::FastPathCaptures* captures;
    uint64_t pass;
};
ThreadReplayView thread_replay_view();

} // namespace nx::fast
