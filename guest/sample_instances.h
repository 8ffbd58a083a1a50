// The built-in sample's background instances: the fake game's instance group
// drawn through the game's own draw functions (guest/instance_game.h) over the
// program's real hooks, so that the instance handlers, the uniform match and
// the draw's substitution of a smoothed transform have the program as their
// caller until the game's translated draw code exists.
#pragma once

#include <cstdint>

namespace nx::sample {

// One pass of the sample's loop, after its frame is submitted: the game's
// background instance drawn into the window on a list of its own (nothing
// unless NX_SAMPLE_INSTANCES is set). Registered where the sample is linked.
inline constexpr uint64_t kSampleInstances = 0x7000001D00;

} // namespace nx::sample
