// Facing smoothing's arithmetic: the heading a character had before and after
// the game's last turn of it, and how far back along that turn its matrices
// are shown in an in-between frame. Angles are differences taken with the
// IEEE remainder by a full turn, so a turn always goes the shorter way.
#pragma once

#include "nx/core/pacing_word.h"

#include <cstdint>

namespace nx::pace {

inline constexpr double kFullTurn = 6.283185307179586;

// One character's heading across its last turn, under the instance lock.
struct YawTracker {
    uint64_t owner;         // lifetime id; 0 = none
    PacingWord seen_word;   // of the last rotation write examined
    PacingWord change_word; // of the last write that changed the heading
    double previous_yaw;
    double current_yaw;
    uint8_t changed; // a turn was recorded since the last restart
};
static_assert(sizeof(YawTracker) == 48);

// The signed difference a - b, in [-pi, pi].
double yaw_difference(double a, double b);

// The game turned the character of lifetime `owner` from `before` to `after`
// in the frame of `word`. A write that does not continue the tracked heading
// restarts the tracker at `after`; a second turn within one tick keeps the
// heading the tick started from.
void update_yaw(YawTracker& tracker, uint64_t owner, double before, double after, PacingWord word);

// The yaw part of a slot's correction.
struct YawPart {
    double delta; // radians to turn the matrices by
    float pivot[3];
    uint8_t has_yaw;
};

// For a character whose matrix shows heading `observed` at `now`: the turn
// that brings it back to where it is shown between its previous and current
// heading, about the vertical line through `pivot`. No turn unless the
// matrix shows the newest heading within a tick of the change.
YawPart yaw_correction(const YawTracker& tracker, uint64_t owner, double observed, PacingWord now,
                       const float pivot[3]);

} // namespace nx::pace
