// The skinning-palette entry: between 30 Hz ticks the game re-submits the
// same palettes, so before a palette reaches the GPU or the CPU skinning the
// replay hands it to the fast paths' chain-uniform memo, with the frame
// number and pacing word stamped on the submission being replayed, and uses
// the palette the memo answers. The calls are also shown to an observer, so
// that the callers' order can be checked.
#pragma once

#include "nx/core/pacing_word.h"

#include <cstdint>

namespace nx::nvn {

// The palette to upload in place of `palette` (`size` bytes); the keys are
// the raw GPU addresses bound to compute storage slots 1 and 0 (the first is
// not used). Replay thread only.
const void* smooth_skin_palette(const void* palette, uint64_t size, uint64_t first_key,
                                uint64_t second_key);

using SkinPaletteObserver = void (*)(const void* palette, uint64_t size, uint64_t second_key);
void set_skin_palette_observer(SkinPaletteObserver observer);

// The fast paths' memo, above this folder: `make` builds it once, on the
// first palette (it is kept for the life of the process, since the replay
// thread may still smooth palettes while the process ends), and `lookup`
// answers the block to use. The program's wiring sets them; unset, every
// palette comes back unchanged.
struct ChainUniformMemoHooks {
    void* (*make)();
    const void* (*lookup)(void* memo, const void* block, uint64_t size, uint64_t frame,
                          nx::pace::PacingWord word, uint64_t chain_key);
};
void set_chain_uniform_memo_hooks(const ChainUniformMemoHooks& hooks);

} // namespace nx::nvn
