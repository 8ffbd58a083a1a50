/*
 * Makes, replaces and destroys the swapchain the presents go to. create_swapchain runs an attempt
 * that gathers surface and window facts, lets plan_swapchain choose from them without a Vulkan
 * call, then creates the swapchain, takes its images and makes a semaphore for each. An attempt
 * that ends with the present pass marked failed is repeated once for the blit. The two checks
 * compare the surface and window as they are now with what was recorded at creation. Everything
 * works on the one PresentSwapchain, so callers hold the Vulkan mutex.
 */
#include "nx/nvn/queue/swapchain.h"

#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/queue/async_submit.h"
#include "nx/nvn/queue/present_pass.h"
#include "nx/nvn/queue/present_switches.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "nx/plat/window.h"

#include <algorithm>

namespace nx::nvn {
namespace {

// Only the quarter turns, mirrored or not: these exchange width and height, while a half turn
// leaves the extent's shape alone.
constexpr uint32_t kRotations = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR |
                                VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR |
                                VK_SURFACE_TRANSFORM_HORIZONTAL_MIRROR_ROTATE_90_BIT_KHR |
                                VK_SURFACE_TRANSFORM_HORIZONTAL_MIRROR_ROTATE_270_BIT_KHR;

bool read_capabilities(VkSurfaceCapabilitiesKHR& caps) {
    const VulkanContext& c = vulkan_context();
    return vk_check(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(c.physical_device, c.surface, &caps),
                    "vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
}

// Asks for the count, then for the modes. Only negative results count as errors, so a partial list
// (VK_INCOMPLETE) is kept. A failure gives an empty list, which the plan answers with FIFO.
std::vector<VkPresentModeKHR> read_modes() {
    const VulkanContext& c = vulkan_context();
    uint32_t count = 0;
    std::vector<VkPresentModeKHR> modes;
    if (vkGetPhysicalDeviceSurfacePresentModesKHR(c.physical_device, c.surface, &count, nullptr) <
        0)
        return modes;
    modes.resize(count);
    if (vkGetPhysicalDeviceSurfacePresentModesKHR(c.physical_device, c.surface, &count,
                                                  modes.data()) < 0)
        count = 0;
    modes.resize(count);
    return modes;
}

bool offered(const std::vector<VkPresentModeKHR>& modes, VkPresentModeKHR mode) {
    return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

// One attempt. retry_without_pass becomes true only when a swapchain was made but the present pass
// then failed; any other false return is final for this call.
bool create_swapchain_once(bool& retry_without_pass) {
    retry_without_pass = false;
    // The old swapchain goes before anything is read, since a surface takes one live swapchain and
    // no oldSwapchain is passed. A failure further down therefore leaves the window without one.
    destroy_swapchain();
    VulkanContext& c = vulkan_context();
    PresentSwapchain& s = present_swapchain();
    SwapchainFacts facts;
    if (!read_capabilities(facts.capabilities)) return false;
    facts.modes = read_modes();
    nx::plat::window_client_size(facts.client_width, facts.client_height);
    facts.pass_wanted = prepare_present_pass();
    facts.pass_failed = present_pass_failed();
    facts.fifo_forced = fifo_forced();
    const SwapchainPlan plan = plan_swapchain(facts);
    if (!plan.made) return false;
    const VkSurfaceCapabilitiesKHR& caps = facts.capabilities;
    render_log("nvn/vk: surface %ux%u (current %ux%u), transform %u of %#x, composite alpha %#x "
               "of %#x, usage %#x",
               plan.extent.width, plan.extent.height, caps.currentExtent.width,
               caps.currentExtent.height, static_cast<unsigned>(caps.currentTransform),
               static_cast<unsigned>(caps.supportedTransforms),
               static_cast<unsigned>(plan.composite_alpha),
               static_cast<unsigned>(caps.supportedCompositeAlpha),
               static_cast<unsigned>(caps.supportedUsageFlags));
    render_log("nvn/vk: present mode %s (%u modes offered)", present_mode_name(plan.present_mode),
               static_cast<unsigned>(facts.modes.size()));

    auto info = vk_struct<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
    info.surface = c.surface;
    info.minImageCount = plan.image_count;
    info.imageFormat = c.surface_format;
    info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    info.imageExtent = plan.extent;
    info.imageArrayLayers = 1;
    // Both usages are asked for, so the images can be a render target for the present pass or the
    // destination of a blit.
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = plan.transform;
    info.compositeAlpha = plan.composite_alpha;
    info.presentMode = plan.present_mode;
    info.clipped = VK_TRUE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    if (!vk_check(vkCreateSwapchainKHR(c.device, &info, nullptr, &swapchain),
                  "vkCreateSwapchainKHR"))
        return false;
    // Stored before the images are fetched: destroy_swapchain does nothing while this handle is
    // null, and the failure paths below count on it to free what exists so far.
    s.swapchain = swapchain;

    uint32_t count = 0;
    if (!vk_check(vkGetSwapchainImagesKHR(c.device, swapchain, &count, nullptr),
                  "vkGetSwapchainImagesKHR")) {
        destroy_swapchain();
        return false;
    }
    s.images.resize(count);
    if (!vk_check(vkGetSwapchainImagesKHR(c.device, swapchain, &count, s.images.data()),
                  "vkGetSwapchainImagesKHR")) {
        destroy_swapchain();
        return false;
    }
    s.images.resize(count);
    s.format = c.surface_format;
    s.extent = plan.extent;
    // The surface's own extent is kept beside plan.extent, which may be swapped or clamped.
    // Comparing later readings with the planned one would report a move on a surface that never
    // changed.
    s.surface_extent = caps.currentExtent;
    s.transform = plan.transform;
    s.image_count = plan.image_count;
    s.client = {facts.client_width, facts.client_height};
    // Runs over the images the driver gave, not the number asked for. Each semaphore is stored as
    // soon as it is made, so a failure midway destroys exactly those that exist.
    for (uint32_t i = 0; i < count; ++i) {
        auto semaphore_info =
            vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
        VkSemaphore semaphore = VK_NULL_HANDLE;
        if (!vk_check(vkCreateSemaphore(c.device, &semaphore_info, nullptr, &semaphore),
                      "present semaphore")) {
            destroy_swapchain();
            return false;
        }
        s.present_semaphores.push_back(semaphore);
    }

    const char* label = "blitted";
    if (plan.pass_applies) {
        // When this is false and the pass is not marked failed, the swapchain is kept and logged
        // as blitted.
        if (ensure_present_pass(s.format, s.images, s.extent, s.transform)) {
            label = "drawn by the present pass";
        } else if (present_pass_failed()) {
            render_log("nvn/vk: present pass failed: swapchain made again for the blit");
            // The swapchain just made stays in place here; the second attempt destroys it as its
            // first step.
            retry_without_pass = true;
            return false;
        }
    }
    render_log("nvn/vk: swapchain %ux%u, %u images, transform %u, %s", s.extent.width,
               s.extent.height, plan.image_count, static_cast<unsigned>(s.transform), label);
    return true;
}

} // namespace

// Allocated once and not deleted, so no destructor runs at process exit and the reference stays
// valid until the end.
PresentSwapchain& present_swapchain() {
    static PresentSwapchain* const instance = new PresentSwapchain;
    return *instance;
}

const char* present_mode_name(VkPresentModeKHR mode) {
    switch (mode) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR:
        return "IMMEDIATE";
    case VK_PRESENT_MODE_MAILBOX_KHR:
        return "MAILBOX";
    case VK_PRESENT_MODE_FIFO_KHR:
        return "FIFO";
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR:
        return "FIFO_RELAXED";
    default:
        return "?";
    }
}

SwapchainPlan plan_swapchain(const SwapchainFacts& facts) {
    const VkSurfaceCapabilitiesKHR& caps = facts.capabilities;
    SwapchainPlan plan;
    VkExtent2D extent = caps.currentExtent;
    // A width of UINT32_MAX means the surface leaves its size to the swapchain, so the client area
    // is used. Each side falls back on its own: a client of 0x600 gives 1280x600.
    if (extent.width == UINT32_MAX) {
        extent.width = facts.client_width ? facts.client_width : 1280;
        extent.height = facts.client_height ? facts.client_height : 720;
    }
    if (extent.width == 0 || extent.height == 0) return plan;

    // At least three images, within the surface's limits, where a maximum of 0 means none. A
    // minimum of 2 gives 3 and a minimum of 4 gives 4, but a maximum of 2 brings the result down
    // to 2.
    plan.image_count = std::max(3u, caps.minImageCount);
    if (caps.maxImageCount != 0) plan.image_count = std::min(plan.image_count, caps.maxImageCount);

    const bool identity_supported =
        (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) != 0;
    // With the pass drawing, the current transform is kept and the pass is given it to draw by.
    // Otherwise identity is preferred, which leaves any turning to the presentation engine; the
    // current transform stays where identity is not supported.
    plan.transform = caps.currentTransform;
    if (facts.pass_wanted) {
        if (!facts.pass_failed) {
            plan.pass_applies = true;
            // A landscape extent under a quarter turn is swapped, 1920x1080 becoming 1080x1920.
            // One that is already portrait is left as it is.
            if ((caps.currentTransform & kRotations) && extent.width > extent.height)
                std::swap(extent.width, extent.height);
        } else if (identity_supported) {
            plan.transform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        }
    } else if (identity_supported) {
        plan.transform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    }

    // Both sides are held to the larger maximum because the extent may have been swapped. With a
    // maximum of 1920x1080, a swapped 1080x1920 stays whole, where a limit per axis would cut its
    // height to 1080.
    const uint32_t limit = std::max(caps.maxImageExtent.width, caps.maxImageExtent.height);
    if (limit != 0) {
        extent.width = std::min(extent.width, limit);
        extent.height = std::min(extent.height, limit);
    }
    plan.extent = extent;

    plan.composite_alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // The first supported mode in this order wins, opaque before those that may blend with what
    // lies behind the window.
    for (VkCompositeAlphaFlagBitsKHR alpha :
         {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR,
          VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR, VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR})
        if (caps.supportedCompositeAlpha & alpha) {
            plan.composite_alpha = alpha;
            break;
        }

    // MAILBOX shows whole frames without queueing them up, IMMEDIATE may tear, and FIFO is the
    // mode every Vulkan surface has to support, so it needs no look at the list.
    if (facts.fifo_forced)
        plan.present_mode = VK_PRESENT_MODE_FIFO_KHR;
    else if (offered(facts.modes, VK_PRESENT_MODE_MAILBOX_KHR))
        plan.present_mode = VK_PRESENT_MODE_MAILBOX_KHR;
    else if (offered(facts.modes, VK_PRESENT_MODE_IMMEDIATE_KHR))
        plan.present_mode = VK_PRESENT_MODE_IMMEDIATE_KHR;
    else
        plan.present_mode = VK_PRESENT_MODE_FIFO_KHR;
    plan.made = true;
    return plan;
}

bool create_swapchain() {
    bool retry = false;
    if (create_swapchain_once(retry)) return true;
    // The pass is now marked failed, so this one is made for the blit.
    return retry && create_swapchain_once(retry);
}

// Does nothing without a swapchain, so it can be called again. Extents and format keep their old
// values until the next creation, and frame_counter runs on across swapchains.
void destroy_swapchain() {
    PresentSwapchain& s = present_swapchain();
    if (!s.swapchain) return;
    VulkanContext& c = vulkan_context();
    // Asynchronous submits are drained before the idle wait, and nothing is destroyed until both
    // are over, since the GPU may still use the images and semaphores. The pass targets go before
    // the swapchain that owns the images they were set up with.
    if (asynchronous_submits()) drain_async_submits();
    device_wait_idle(c.device);
    destroy_present_pass_targets();
    vkDestroySwapchainKHR(c.device, s.swapchain, nullptr);
    s.swapchain = VK_NULL_HANDLE;
    for (VkSemaphore semaphore : s.present_semaphores)
        vkDestroySemaphore(c.device, semaphore, nullptr);
    s.present_semaphores.clear();
    s.images.clear();
}

void check_suboptimal_swapchain() {
    VkSurfaceCapabilitiesKHR caps{};
    if (!read_capabilities(caps)) return;
    const PresentSwapchain& s = present_swapchain();
    const bool moved = caps.currentExtent.width != s.surface_extent.width ||
                       caps.currentExtent.height != s.surface_extent.height;
    // The transform counts only while the pass draws. A blitted swapchain on a turned surface is
    // usually made with identity, so it would differ at every check and be made again each time.
    const bool turned =
        prepare_present_pass() && !present_pass_failed() && caps.currentTransform != s.transform;
    if (moved || turned) create_swapchain();
}

// Compares client sizes first, so an unchanged window costs no surface query. A zero size, as when
// minimized, keeps the present swapchain.
void check_window_resized() {
    const PresentSwapchain& s = present_swapchain();
    if (!s.swapchain) return;
    uint32_t width = 0, height = 0;
    nx::plat::window_client_size(width, height);
    if (width == 0 || height == 0) return;
    if (width == s.client.width && height == s.client.height) return;
    VkSurfaceCapabilitiesKHR caps{};
    if (!read_capabilities(caps)) return;
    // A window-defined extent follows the client area, so it moved too.
    if (caps.currentExtent.width == UINT32_MAX ||
        caps.currentExtent.width != s.surface_extent.width ||
        caps.currentExtent.height != s.surface_extent.height)
        create_swapchain();
}

} // namespace nx::nvn
