// The ring's seam over the real system: WaitOnAddress and WakeByAddressAll,
// the processor's pause and its time-stamp counter.
#pragma once

#include "nx/vkdefer/ring.h"

namespace nx::vkdefer {

RingSeam system_seam();

} // namespace nx::vkdefer
