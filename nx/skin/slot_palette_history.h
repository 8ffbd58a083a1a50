// Smoothing of recognised small palettes between 30 Hz ticks, by slot: the
// slot table follows one drawn instance from frame to frame by its root
// matrix (matrix 0), and the slot history keeps the palettes of the last two
// ticks of each slot and blends their rows at the frame's fraction. Shared
// by the recognised skins whose instances carry no identity of their own.
// Replay thread only, unlocked.
#pragma once

#include "nx/core/motion_tables.h"
#include "nx/core/pacing_word.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace nx::nvn::replay {

// 0 is no slot.
struct MotionSlot {
    uint64_t id = 0;
    uint64_t frame = 0;
    nx::fast::ModelTransform matrix{}; // the last root matrix observed
};

class MotionSlotTable {
public:
    // The slot of the instance whose root matrix is `matrix` (64 bytes) in
    // `frame`: the one seen with it this frame, else the nearest seen one or
    // two frames ago within 75 units, else a new one.
    uint64_t observe(uint64_t key, const void* matrix, uint64_t frame);
    void clear();

    std::unordered_map<uint64_t, std::vector<MotionSlot>, nx::fast::Fnv1aU64Hash> slots;
    uint64_t next_id = 1;
    uint64_t last_prune_frame = 0;
};

class SlotPaletteHistory {
public:
    // The palette to use for `palette` (`size` bytes, 64 to 16 KiB in whole
    // matrices) of `slot` in `frame`: the input, or the history's output,
    // valid until the next call.
    const void* interpolate(bool enabled, uint64_t slot, const void* palette, uint64_t size,
                            uint64_t frame, nx::pace::PacingWord word);
    void clear();

    nx::fast::MotionHistoryMap map;
};

// Squared distance of two translations (floats 3, 7 and 11 of a matrix).
float translation_distance(const float* a, const float* b);
// Floats 0 to 11 of each of `count` matrices are finite.
bool palette_rows_finite(const void* palette, uint64_t count);

} // namespace nx::nvn::replay
