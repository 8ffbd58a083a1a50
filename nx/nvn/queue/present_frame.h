// The replay side of a present: the game's window texture into the next
// swapchain image (drawn by the present pass or blitted), submitted, and
// handed to the present thread or presented inline; headless runs only count
// the frame. Runs on the replay thread under the Vulkan mutex.
#pragma once

#include "nx/nvn/queue/window.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>

namespace nx::nvn {

void present_frame(uint64_t texture, CropRect crop);

// Tests replace the platform's answers; null members take the real ones.
struct PresentFrameSeams {
    bool (*headless)() = nullptr;  // NX_HEADLESS
    bool (*minimized)() = nullptr; // the game window is iconic
};
void set_present_frame_seams(const PresentFrameSeams& seams);

class GpuImage;

// The diagnostics of a windowed present, with its present number: a dump
// frame copies the presented image and writes it once the submit is done,
// then dumps the listed textures; the frame signature ends its frame. Unset
// members do nothing.
struct PresentDiagnosticsHooks {
    bool (*frame_dump_due)(uint64_t present) = nullptr;
    bool (*copy_to_capture_buffer)(VkCommandBuffer cb, const GpuImage& image) = nullptr;
    void (*write_capture_frame)(const GpuImage& image, uint64_t present) = nullptr;
    void (*dump_textures)(uint64_t present) = nullptr;
    void (*frame_signature_end)(uint64_t present) = nullptr;
};
void set_present_diagnostics_hooks(const PresentDiagnosticsHooks& hooks);

} // namespace nx::nvn
