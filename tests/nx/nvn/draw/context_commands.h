// Recording and running the renderer context's own command buffer from tests
// and benches that drive the draw path by hand, outside the submission path:
// its begin, the submit and wait, a colour clear and a readback copy.
#pragma once

#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/submit_serials.h"
#include "nx/nvn/vulkan/upload_buffer.h"

#include <cstdint>

namespace nx::test {

// Begins recording the context's command buffer for one submission.
inline VkResult begin_context_commands() {
    auto info =
        nvn::vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    return vkBeginCommandBuffer(nvn::vulkan_context().command_buffer, &info);
}

// Submits the context's command buffer (already ended), waits for its fence
// up to `timeout_ns`, resets the fence and releases what the submission
// retired. Every step runs; the first failing step's result, VK_SUCCESS when
// none failed.
inline VkResult submit_context_and_wait(uint64_t timeout_ns) {
    const nvn::VulkanContext& c = nvn::vulkan_context();
    auto info = nvn::vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    info.commandBufferCount = 1;
    info.pCommandBuffers = &c.command_buffer;
    VkResult result = vkQueueSubmit(c.queue, 1, &info, c.submit_fence);
    const VkResult waited = vkWaitForFences(c.device, 1, &c.submit_fence, VK_TRUE, timeout_ns);
    if (result == VK_SUCCESS) result = waited;
    vkResetFences(c.device, 1, &c.submit_fence);
    nvn::release_retired_after(~uint64_t{0});
    return result;
}

// Clears the colour image by transfer, outside any pass, the clear made
// visible to every later command.
inline void clear_by_transfer(VkCommandBuffer cb, nvn::GpuImage& image,
                              const VkClearColorValue& colour) {
    nvn::transition_image(cb, image, VK_IMAGE_LAYOUT_GENERAL);
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cb, image.image, VK_IMAGE_LAYOUT_GENERAL, &colour, 1, &range);
    auto barrier = nvn::vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                         1, &barrier, 0, nullptr, 0, nullptr);
}

// Copies level 0 of the colour image, four bytes a texel over `width` by
// `height`, into upload memory that the host may read once the command
// buffer has run (outside any pass); the allocation it went to.
inline nvn::UploadAllocation record_read_back(VkCommandBuffer cb, nvn::GpuImage& image,
                                              uint32_t width, uint32_t height) {
    const nvn::UploadAllocation target = nvn::upload_alloc(uint64_t{width} * height * 4, 256);
    nvn::transition_image(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy region{};
    region.bufferOffset = target.offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target.buffer, 1,
                           &region);
    auto barrier = nvn::vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
    return target;
}

} // namespace nx::test
