// What the native render fast paths offer the graphics layer: the guest-object
// mirror's transform records, the instance capture and the replay pass (the
// puzzle captures are the puzzle-object registry's, puzzle_objects.h). The
// mirror and the instance capture answer "none" until their paths are built;
// tests install the answers a capture would give.
#pragma once

#include <cstdint>

namespace nx::fast {

inline constexpr uint32_t kTransformRecordSize = 160;
inline constexpr uint32_t kInstanceDescriptionSize = 344;
inline constexpr uint32_t kPuzzleMatricesSize = 1152;
inline constexpr uint32_t kPuzzleDrawRecordSize = 176;

// Clears the record and fills it with the mirror's transform record of the
// uniform range (address 0, size 0: the mirror's state alone); non-zero when
// the mirror holds one.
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

// Answers standing in for the captures; null restores "none".
using TransformAnswer = int (*)(uint64_t command_buffer, uint64_t address, uint64_t size,
                                uint8_t* record);
using InstanceAnswer = int (*)(uint64_t command_buffer, uint64_t address, uint64_t size,
                               uint8_t* description);
void install_transform_answer(TransformAnswer answer);
void install_instance_answer(InstanceAnswer answer);

} // namespace nx::fast
