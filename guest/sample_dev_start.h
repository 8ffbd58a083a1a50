// The built-in sample's walk through a developer start inside the fake game:
// the game's title flow and title wait, scene request, scene manager step and
// story sequence at the game's addresses, each calling the developer start's
// islands where the translated game calls them, over the game's words. With
// a start asked for on the command line (--dev-level ID) the walk takes it
// from the title to its destination and, for a cutscene, back to the main
// menu; without one it goes from the title to the main menu on its own wait.
// At the main menu the scene manager goes on stepping, so a start submitted
// there (through the in-game overlay) begins from its step.
#pragma once

#include <cstdint>

namespace nx::sample {

// One pass of the sample's loop, where the game's frame steps its scene
// manager and then its scene: X0 out 0 while the main menu is the scene,
// else 1.
inline constexpr uint64_t kSampleDevStart = 0x7000001F40;

} // namespace nx::sample
