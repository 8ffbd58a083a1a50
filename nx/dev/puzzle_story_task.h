// The story puzzle checks: at the checkpoint commit, whether the restored
// record fits the destination's verified profile and the game's story task
// would start at its time (then the puzzle entry is armed); and, at the start
// of the game's puzzle story task, whether the task is the armed floor's, on
// a verified script, and where its play begins.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx::dev {

inline constexpr uint64_t kPuzzleStoryTaskFunction = 0x7000272b10;
inline constexpr uint64_t kCurrentStoryTaskWord = 0x7003195c88;
inline constexpr uint64_t kStoryProbeFirst = 0x70000779e0;
inline constexpr uint64_t kStoryProbeSecond = 0x7000077a20;

inline constexpr int32_t kPuzzleChecksFailed = -41;
inline constexpr int32_t kPuzzleProbeFailed = -42;
inline constexpr int32_t kPuzzleNotArmed = -43;
inline constexpr int32_t kPuzzleTaskRejected = -44;

// At the commit, for the request `serial` reporting destination `id`, with
// the game record the commit works on: 0 when armed, else the failure code.
// The probe runs on a scratch context below the caller's stack.
int32_t arm_puzzle_destination(const GuestContext& caller, uint64_t record, uint32_t serial,
                               uint32_t id);

// The island at the start of the game's puzzle story task (X0 = the task),
// only while a puzzle entry is armed; the task then continues as the game's.
void puzzle_story_task(GuestContext* ctx);

} // namespace nx::dev
