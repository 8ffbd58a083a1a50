// The stamps of the submission the calling thread replays, kept apart from
// the queue so that the draw path's smoothing can read them without linking
// the queue's host entries.
#pragma once

#include "nx/core/pacing_word.h"

#include <cstdint>

namespace nx::nvn {

// Before a submission's replay, on the replay thread.
void stamp_replay_thread(uint64_t frame, nx::pace::PacingWord word);

} // namespace nx::nvn
