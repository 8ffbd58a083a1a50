// The present pass: a full-screen draw in place of the present's blit when
// the frame must keep its aspect ratio (black bars), follow a turned display,
// go through the edge filter or carry the host overlay (the developer
// picker's menu, rasterised with GDI into a 1920x1080 canvas).
#pragma once

#include "nx/nvn/queue/window.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <vector>

namespace nx::nvn {

class GpuImage;

// Whether the pass is wanted for this present: NX_PRESENT_PASS, the edge
// filter setting (anti-aliasing 1) or the open picker overlay. While the
// overlay is open each call lets the picker draw again and redraws the
// canvas when its items changed.
bool prepare_present_pass();
bool present_pass_failed();

// Makes the pass for these targets (the objects once per format, the views
// and framebuffers per target set). False when it is not wanted or failed;
// a setup failure marks it failed for the rest of the run.
bool ensure_present_pass(VkFormat format, const std::vector<VkImage>& images, VkExtent2D extent,
                         VkSurfaceTransformFlagBitsKHR transform);
// Records the pass drawing `source` into target `index`, which is left in
// PRESENT_SRC. False when nothing was drawn (the caller blits).
bool draw_present_pass(VkCommandBuffer cb, GpuImage& source, const CropRect* crop, uint32_t index);
void destroy_present_pass_targets();
// A whole-image colour layout change between any writes and any later use,
// as the present path records it around its blits and copies.
void present_image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to);

// The overlay's drawing callbacks, handed to the picker; the context is
// ignored. Coordinates in canvas pixels, colours 0xRRGGBBAA, text UTF-8.
void overlay_rect(void* context, float x, float y, float width, float height, uint32_t colour);
void overlay_text(void* context, float x, float y, float size, const char* text, uint32_t colour);

// The offscreen target of headless runs (NX_PRESENT_TEST, or the open
// overlay): made once, null when there is none.
struct PresentTestTarget {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    uint32_t width = 0;
    uint32_t height = 0;
    VkSurfaceTransformFlagBitsKHR transform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
};
const PresentTestTarget* present_test_target();

} // namespace nx::nvn
