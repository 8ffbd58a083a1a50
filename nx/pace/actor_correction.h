// The arithmetic of translation smoothing's render side: where between its
// last two tick positions a character is shown this frame, and the shift of
// its matrices to that place. Pure functions over values the caller has
// already read from guest memory, and the one pass that shifts a palette as it
// reads it.
#pragma once

#include "nx/core/pacing_word.h"
#include "nx/pace/position_tracker.h"

#include <cstddef>
#include <cstdint>

namespace nx::pace {

// One slot's translation (and facing) correction for one frame.
struct SlotCorrection {
    uint64_t owner; // lifetime id
    float delta[3]; // interpolated minus current
    float position[3];
    uint8_t has_delta;
    float represented_position[3]; // the transform node's matrix translation
    PacingWord word;
    uint64_t table_entry;
    uint64_t history_sequence;
    uint8_t valid;
    double yaw_delta;
    float pivot[3];
    uint8_t has_yaw;
};

// Where the character stands at `now` on the path of `tracker`, given that
// its matrix shows it at `observed`: owner, delta, position and has_delta of
// the answer are filled. Anything that does not fit the path (another
// lifetime, a stale or foreign word, a matrix elsewhere, a whole tick or more
// elapsed) answers no delta at `observed`.
SlotCorrection interpolate_position(const PositionTracker& tracker, uint64_t lifetime,
                                    const float observed[3], PacingWord now);

enum class MatrixLayout : uint8_t {
    row_major,    // palettes: translation in elements 3, 7, 11
    column_major, // rigid matrices: translation in elements 12, 13, 14
};

// `destination` receives `source` (count matrices of 16 floats, `bytes` long)
// with the correction's delta added to every translation, each sum formed in
// double precision; with a yaw part, each matrix is first turned by the yaw
// delta about the vertical line through the pivot (the fourth row or column
// kept). All or nothing: a foreign lifetime, a size that is not 64 x count,
// a non-finite delta or any result outside the float range writes nothing
// and answers false. The two may be the same buffer, but not overlap
// otherwise.
bool correct_matrices(const SlotCorrection& correction, uint64_t lifetime, const float* source,
                      float* destination, size_t bytes, uint32_t count, MatrixLayout layout);

// A correction without yaw applied to the guest's matrices as they are read:
// the `count` matrices at guest `source` are loaded under the fault guard,
// shifted as correct_matrices shifts them (the same sums, the same checks, the
// same bits) and stored in `scratch`, one pass in all. `basis_kept` tells
// whether every element but the translation's three came out as read.
// Unreadable when a load faults or the range is null or wraps; refused for
// what correct_matrices refuses, or a correction with yaw. Either leaves
// `scratch` holding anything.
enum class GuestShift : uint8_t { refused, unreadable, shifted };
GuestShift shift_guest_matrices(const SlotCorrection& correction, uint64_t lifetime,
                                uint64_t source, float* scratch, size_t bytes, uint32_t count,
                                MatrixLayout layout, bool* basis_kept);

} // namespace nx::pace
