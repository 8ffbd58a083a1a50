// The pacing word stamped on each submission (the renderer's type,
// nx/nvn/queue/subsystem_hooks.h, which the queue takes from here through
// its hooks). Pacing does not run yet, so the renderer's word is zero: tick
// 0, no fraction, no flags.
#pragma once

#include "nx/nvn/queue/subsystem_hooks.h"

namespace nx::pace {

inline PacingWord pacing_word_for_renderer() {
    return {};
}

} // namespace nx::pace
