// The skinning-palette entry of the paced chain-uniform memo. Until the memo
// exists every palette comes back unchanged; the calls are shown to an
// observer so the callers' order can be checked.
#pragma once

#include <cstdint>

namespace nx::nvn {

// The palette to upload in place of `palette` (`size` bytes); the keys are
// the raw GPU addresses bound to compute storage slots 1 and 0.
const void* smooth_skin_palette(const void* palette, uint64_t size, uint64_t first_key,
                                uint64_t second_key);

using SkinPaletteObserver = void (*)(const void* palette, uint64_t size, uint64_t second_key);
void set_skin_palette_observer(SkinPaletteObserver observer);

} // namespace nx::nvn
