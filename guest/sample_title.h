// The built-in sample's title sequence: the fake game's title functions
// (guest/options_fake_title.h) played as the game plays its title task, a
// coroutine on a guest fiber that yields at each frame wait, over the
// program's own window, controls and pacing.
#pragma once

#include <cstdint>

namespace nx::sample {

// One pass of the sample's loop, where the game's title task would run its
// frame: X0 out 1 while the title sequence runs (the sample keeps
// presenting), else 0. Registered only where the fake game is linked.
inline constexpr uint64_t kSampleTitle = 0x7000001F00;
// The title task's fiber function, which runs the title sequence's main
// function to its end.
inline constexpr uint64_t kSampleTitleTask = 0x7000001F10;

} // namespace nx::sample
