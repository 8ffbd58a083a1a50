// The sample's pad record for the fake game's menus. The game makes player
// 1's record each frame from its controller state; the sample, which has no
// game code for it, makes it the same way from player 1's newest whole state
// in the input shared memory, so a bench pad or a real controller drives the
// fake page and its dialog.
#pragma once

#include "nx/options/pad.h"

#include <cstdint>

namespace nx::options::fake {

// What one frame of the record carries over to the next.
struct SamplePadMemory {
    uint32_t held = 0;
    uint32_t repeat_frames = 0; // frames the same directions have been held
};

// The game's repeat: a direction fires when pressed, again after this many
// frames held, then every kNextRepeatFrames.
inline constexpr uint32_t kFirstRepeatFrames = 18;
inline constexpr uint32_t kNextRepeatFrames = 6;

// One frame of the record from the console's button bits (nx/plat/pad.h
// order) and left stick (-32767..32767, up positive).
PadRecord sample_pad_frame(SamplePadMemory& memory, uint64_t buttons, int32_t stick_x,
                           int32_t stick_y);

// Points the game's pad word at the sample's record and fills it from player
// 1's newest whole state; false (and no record) while the input shared memory
// is not mapped or the pad word cannot be had.
bool update_sample_pad();

} // namespace nx::options::fake
