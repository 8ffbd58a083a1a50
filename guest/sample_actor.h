// The built-in sample's moving characters: player 1, a climber of the tower
// mode and the companion, laid out at the game's own addresses and stepped
// by the game's actor update on 30 Hz ticks, then drawn each pass the way
// the game draws them (skinning palettes, rigid matrices, a matrix followed
// into constant memory and bound for the draw), so that the motion smoothing
// woven into those functions has the program as its caller until the game's
// translated code takes the same addresses.
#pragma once

#include <cstdint>

namespace nx::sample {

// One pass of the sample's loop, after its logic and before the frame is
// submitted: on a tick pass the game's actor update, then the characters'
// draw. X0 out: the failed NVN calls.
inline constexpr uint64_t kSampleActor = 0x7000002A00;

// Whether the sample runs its characters at all (off unless asked).
bool sample_actor_on();

} // namespace nx::sample
