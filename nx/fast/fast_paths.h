// What the native render fast paths offer the graphics layer: the guest-object
// mirror's transform records, the instance capture and the replay pass (the
// puzzle captures are the puzzle-object registry's, puzzle_objects.h). The
// instance capture answers "none" until its path is built; tests install the
// answer a capture would give.
#pragma once

#include <cstdint>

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
// 1 when the range bound at stage 0, slot 0 matches the thread's instance
// capture (the description filled); address 0 and size 0 only reset it.
int instance_match_uniform_range(uint64_t command_buffer, uint64_t address, uint64_t size,
                                 uint8_t* description);

// The thread's replay pass, 0 outside a replay: begin makes the thread's
// next pass (1, 2, 3, ...) current and returns the previous current one,
// restore makes a value current again.
uint64_t begin_replay_pass();
void restore_replay_pass(uint64_t pass);
uint64_t current_replay_pass();

// An answer standing in for the instance capture; null restores "none".
using InstanceAnswer = int (*)(uint64_t command_buffer, uint64_t address, uint64_t size,
                               uint8_t* description);
void install_instance_answer(InstanceAnswer answer);

} // namespace nx::fast
