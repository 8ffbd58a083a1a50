// The 192-byte palette of the one recognised skin of 2,989 vertices: smoothed
// between ticks by the slot table and slot history, once its 239,120-byte
// source is known to be the game's.
#pragma once

#include "nx/skin/slot_palette_history.h"
#include "nx/skin/source_watch.h"

#include <cstdint>
#include <vector>

namespace nx::nvn::replay {

struct Palette192Smoother {
    std::vector<uint8_t> source; // the last recognised source bytes
    SourceWatch source_watch;    // whether the guest wrote them since
    MotionSlotTable slots;
    SlotPaletteHistory history;
};
// Made on first use, for the process.
Palette192Smoother& palette_192_smoother();

inline constexpr uint64_t kPalette192MotionKey = 0x0C001016;
inline constexpr uint32_t kPalette192Vertices = 2989;
inline constexpr uint64_t kPalette192SourceBytes = 239120;

// The source is the recognised one: equal to the last recognised bytes, or
// (only then digested) of the known digest, which it then replaces.
bool recognise_palette_192_source(const void* src, uint64_t bytes);

} // namespace nx::nvn::replay
