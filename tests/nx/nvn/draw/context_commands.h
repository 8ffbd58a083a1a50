// Recording and running the renderer context's own command buffer from tests
// and benches that drive the draw path by hand, outside the submission path.
#pragma once

#include "nx/nvn/vulkan/async_submit.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <cstdint>

namespace nx::test {

// Submits the context's command buffer (already ended), waits for its fence
// up to `timeout_ns`, resets the fence and releases what the submission
// retired. Every step runs; the first failing step's result, VK_SUCCESS when
// none failed.
inline VkResult submit_context_and_wait(uint64_t timeout_ns) {
    const nvn::VulkanContext& c = nvn::vulkan_context();
    auto info = nvn::vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    info.commandBufferCount = 1;
    info.pCommandBuffers = &c.command_buffer;
    VkResult result = nvn::vkQueueSubmit(c.queue, 1, &info, c.submit_fence);
    const VkResult waited = nvn::vkWaitForFences(c.device, 1, &c.submit_fence, VK_TRUE, timeout_ns);
    if (result == VK_SUCCESS) result = waited;
    nvn::vkResetFences(c.device, 1, &c.submit_fence);
    nvn::release_retired_after(~uint64_t{0});
    return result;
}

} // namespace nx::test
