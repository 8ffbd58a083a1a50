// The replay side of a present: the game's window texture into the next
// swapchain image (drawn by the present pass or blitted), submitted, and
// handed to the present thread or presented inline; headless runs only count
// the frame. Runs on the replay thread under the Vulkan mutex.
#pragma once

#include "nx/nvn/queue/window.h"

#include <cstdint>

namespace nx::nvn {

void present_frame(uint64_t texture, CropRect crop);

// Tests replace the platform's answers; null members take the real ones.
struct PresentFrameSeams {
    bool (*headless)() = nullptr;  // NX_HEADLESS
    bool (*minimized)() = nullptr; // the game window is iconic
};
void set_present_frame_seams(const PresentFrameSeams& seams);

} // namespace nx::nvn
