#include "nx/nvn/vulkan/msaa.h"

#include <atomic>

#include "nx/nvn/vulkan/context.h"
#include "nx/plat/display_options.h"

namespace nx::nvn {
namespace {
std::atomic<uint32_t> sample_counts{VK_SAMPLE_COUNT_1_BIT};
}

void query_msaa_sample_counts() {
    const VkPhysicalDeviceLimits& limits = vulkan_context().properties.limits;
    sample_counts.store(limits.framebufferColorSampleCounts & limits.framebufferDepthSampleCounts &
                            limits.framebufferStencilSampleCounts,
                        std::memory_order_relaxed);
    // The anti-aliasing option offers only what the device can do.
    nx::plat::set_sample_count_source(msaa_sample_counts);
}

uint32_t msaa_sample_counts() {
    return sample_counts.load(std::memory_order_relaxed);
}

} // namespace nx::nvn
