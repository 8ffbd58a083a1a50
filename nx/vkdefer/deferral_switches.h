// The deferral layer's switches, read once.
#pragma once

#include "nx/vkdefer/ring.h"

namespace nx::vkdefer {

// The ring's settings from the environment, read at the first call.
const RingSettings& ring_settings();

} // namespace nx::vkdefer
