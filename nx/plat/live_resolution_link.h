// Live render-resolution requests as the window and the display options make
// them: the requests are served by frame pacing, above this layer, and the
// program's wiring hands its answers here. Until it does, every request is
// refused (generation 0) and the current height reads 0.
#pragma once

#include <cstdint>

namespace nx::plat {

struct LiveResolutionHooks {
    // Records a request for the height and returns its generation (from 1),
    // or 0 when the height is not one of 720, 1080, 1440, 2160.
    uint64_t (*request)(int32_t height);
    // The generation of the last request that finished, applied or rejected.
    uint64_t (*completed_generation)();
    // The applied height, or the settings' height while none was applied.
    uint32_t (*current_height)();
    // True when the last request that finished was rejected.
    bool (*rejected)();
};
void set_live_resolution_hooks(const LiveResolutionHooks& hooks);

uint64_t request_live_resolution(int32_t height);
uint64_t live_resolution_completed_generation();
uint32_t live_resolution_current_height();
bool live_resolution_rejected();

} // namespace nx::plat
