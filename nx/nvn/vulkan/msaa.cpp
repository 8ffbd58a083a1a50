/*
 * Works out which multisample counts the device can use and publishes them as one atomic mask. The
 * query runs once the physical device is known and the function table is filled; readers then load
 * the mask from any thread without touching Vulkan. Until the query has run, the mask reads 0.
 */
#include "nx/nvn/vulkan/msaa.h"

#include <atomic>

#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/switches.h"
#include "nx/plat/display_options.h"

namespace nx::nvn {
namespace {
std::atomic<uint32_t> sample_counts{0};
}

void query_msaa_sample_counts() {
    // Stays 0, meaning no multisampling, when any condition below fails.
    uint32_t mask = 0;
    const VulkanContext& c = vulkan_context();
    if (vkGetPhysicalDeviceProperties2 && vkCmdBeginRendering && !render_pass_objects_mode()) {
        auto resolve = vk_struct<VkPhysicalDeviceDepthStencilResolveProperties>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_STENCIL_RESOLVE_PROPERTIES);
        auto properties =
            vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
        properties.pNext = &resolve;
        vkGetPhysicalDeviceProperties2(c.physical_device, &properties);
        const VkPhysicalDeviceLimits& limits = properties.properties.limits;
        // Depth and stencil must both offer sample zero; one alone leaves the mask at 0.
        if ((resolve.supportedDepthResolveModes & VK_RESOLVE_MODE_SAMPLE_ZERO_BIT) &&
            (resolve.supportedStencilResolveModes & VK_RESOLVE_MODE_SAMPLE_ZERO_BIT))
            mask = limits.framebufferColorSampleCounts & limits.framebufferDepthSampleCounts &
                   limits.framebufferStencilSampleCounts & 0xE;
    }
    sample_counts.store(mask, std::memory_order_relaxed);
    // The anti-aliasing option offers only what the device can do.
    nx::plat::set_sample_count_source(msaa_sample_counts);
}

uint32_t msaa_sample_counts() {
    return sample_counts.load(std::memory_order_relaxed);
}

} // namespace nx::nvn
