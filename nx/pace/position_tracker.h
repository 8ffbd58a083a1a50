// The last two tick positions of one smoothed character, and the rule that
// decides what each new position write means for them: the start of a new
// path, no move, a move to the next tick, or a second write within the same
// tick that revises the newest position.
#pragma once

#include "nx/core/pacing_word.h"

#include <cstdint>

namespace nx::pace {

struct PositionTracker {
    uint64_t owner;          // lifetime id; 0: none
    PacingWord current_word; // of the publication that set `current`
    PacingWord seen_word;    // of the last publication examined
    float previous[3];
    float current[3];
    uint8_t valid;
    uint8_t moved;                // previous differs from current (NaN counts as different)
    double max_step;              // largest distance between consecutive positions
    double max_age;               // largest age between publications, in ticks
    double max_interpolation_age; // bound of the interpolation, in ticks
};

inline constexpr double kMaxStep = 256.0;
inline constexpr double kMaxAge = 2.0;
inline constexpr double kMaxInterpolationAge = 2.0;

// An empty tracker with its bounds.
PositionTracker fresh_position_tracker();

// One entry of a character's publication history, newest first.
struct PublishedState {
    PositionTracker tracker;
    float position[3]; // read from the model at publication
    PacingWord word;
    uint64_t sequence; // from the instance's sequence
    uint8_t valid;
};

enum PublicationResult : int {
    kPublicationRestarted = 0,
    kPublicationInvalid = 1,
    kPublicationUnchanged = 2,
    kPublicationAdvanced = 3,
    kPublicationRevised = 4,
};

// Judges the write of `next` over `old` (the model's position before it)
// for lifetime `owner` at `word`, and updates the tracker accordingly.
PublicationResult compare_publication(PositionTracker& tracker, uint64_t owner, const float old[3],
                                      const float next[3], PacingWord word);

// Whether `later` lies at most `bound` ticks after `earlier`, on the same
// kind of frame, counting the in-between fractions.
bool ticks_between(PacingWord earlier, PacingWord later, double bound);

} // namespace nx::pace
