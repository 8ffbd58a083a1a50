// The swapchain of the game window: made at the first present, made again
// when the surface goes out of date, moves or turns, and once more without
// the present pass when the pass cannot be set up.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <vector>

namespace nx::nvn {

struct PresentSwapchain {
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    std::vector<VkImage> images;
    std::vector<VkSemaphore> present_semaphores; // one per image: submit to present
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkExtent2D extent{};
    VkExtent2D surface_extent{}; // the surface's current extent at creation
    uint32_t image_count = 0;    // asked for; the driver may give more
    VkExtent2D client{};         // the window's client size at creation
    VkSurfaceTransformFlagBitsKHR transform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    uint64_t frame_counter = 0; // presents that reached the swapchain
};
// Touch it only under the Vulkan mutex.
PresentSwapchain& present_swapchain();

// What the swapchain is made from, and what it is made with.
struct SwapchainFacts {
    VkSurfaceCapabilitiesKHR capabilities{};
    std::vector<VkPresentModeKHR> modes;
    uint32_t client_width = 0; // the window's client area
    uint32_t client_height = 0;
    bool pass_wanted = false;
    bool pass_failed = false;
    bool fifo_forced = false;
};
struct SwapchainPlan {
    bool made = false; // false: a zero-sized window, no swapchain this time
    VkExtent2D extent{};
    uint32_t image_count = 0;
    VkSurfaceTransformFlagBitsKHR transform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    VkCompositeAlphaFlagBitsKHR composite_alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
    bool pass_applies = false; // the pass is wanted and has not failed
};
SwapchainPlan plan_swapchain(const SwapchainFacts& facts);
const char* present_mode_name(VkPresentModeKHR mode);

// Destroys any swapchain first. False (logged) when none could be made; the
// next present tries again.
bool create_swapchain();
void destroy_swapchain();

// After a suboptimal present: made again when the surface's extent moved
// since creation, or its transform did while the pass draws.
void check_suboptimal_swapchain();
// Before each acquire: a window whose client size changed since creation
// gets the same check. Some drivers (lavapipe behind Wine) report neither
// out-of-date nor suboptimal after a resize and keep stretching the old
// extent.
void check_window_resized();

} // namespace nx::nvn
