// A rigid captured object's 1,280-byte palette moved along its trajectory:
// every matrix's translation plus (smoothed − position), the sum taken in
// double and rounded back to float, every other lane as it was.
#pragma once

#include <cstdint>

namespace nx::nvn::replay {

inline constexpr uint32_t kShiftedMatrices = 20;

// Writes the moved palette (20 row-major 4x4 float matrices) to `out`, which
// must not overlap `palette`. True when rows 0 to 2 of every matrix are
// finite; when not, `out` holds no meaningful palette.
bool shift_palette_translations(float* out, const void* palette, const float smoothed[3],
                                const float position[3]);

} // namespace nx::nvn::replay
