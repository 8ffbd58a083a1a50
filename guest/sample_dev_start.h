// The built-in sample's walk through a developer start inside the fake game:
// the game's title flow and title wait, scene request, scene manager step and
// story sequence at the game's addresses, each calling the developer start's
// islands where the translated game calls them, over the game's words. With
// a start asked for on the command line (--dev-level ID) the walk takes it
// from the title to its destination and, for a cutscene, back to the main
// menu; without one it goes from the title to the main menu on its own wait.
#pragma once

#include <cstdint>

namespace nx::sample {

// One pass of the sample's loop, where the game's frame steps its scene
// manager and then its scene: X0 out 1 while the walk has not yet reached
// the main menu, else 0.
inline constexpr uint64_t kSampleDevStart = 0x7000001E40;

} // namespace nx::sample
