// The deferred calls that pass arrays or structures: each defers only while
// its arguments fit a record of fixed capacity, and otherwise drains and
// calls the driver itself. Their wrappers go into the function table with the
// generated ones; their replays pass pointers into the record.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstddef>
#include <cstdint>

namespace nx::vkdefer {

// The payload of a vkCmdBeginRendering record: the command buffer, the
// caller's rendering info, eight colour attachments, the depth and the
// stencil attachment, and whether each of the last two was given.
inline constexpr size_t kBeginRenderingPayloadBytes = 808;
inline constexpr size_t kRenderingInfoAt = 8;
inline constexpr size_t kColourAttachmentsAt = 80;
inline constexpr size_t kDepthAttachmentAt = 656;
inline constexpr size_t kStencilAttachmentAt = 728;
inline constexpr size_t kHasDepthAt = 800;
inline constexpr size_t kHasStencilAt = 801;
inline constexpr uint32_t kMaxRenderingColourAttachments = 8;

// Writes one vkCmdBeginRendering record from a payload built by its wrapper.
void record_begin_rendering(const std::byte (&payload)[kBeginRenderingPayloadBytes]);

void VKAPI_CALL vkCmdBeginRendering(VkCommandBuffer commandBuffer,
                                    const VkRenderingInfo* pRenderingInfo);
void VKAPI_CALL
vkCmdBindDescriptorBuffersEXT(VkCommandBuffer commandBuffer, uint32_t bufferCount,
                              const VkDescriptorBufferBindingInfoEXT* pBindingInfos);
void VKAPI_CALL vkCmdBindDescriptorSets(
    VkCommandBuffer commandBuffer, VkPipelineBindPoint pipelineBindPoint, VkPipelineLayout layout,
    uint32_t firstSet, uint32_t descriptorSetCount, const VkDescriptorSet* pDescriptorSets,
    uint32_t dynamicOffsetCount, const uint32_t* pDynamicOffsets);
void VKAPI_CALL vkCmdBindVertexBuffers(VkCommandBuffer commandBuffer, uint32_t firstBinding,
                                       uint32_t bindingCount, const VkBuffer* pBuffers,
                                       const VkDeviceSize* pOffsets);
void VKAPI_CALL vkCmdClearAttachments(VkCommandBuffer commandBuffer, uint32_t attachmentCount,
                                      const VkClearAttachment* pAttachments, uint32_t rectCount,
                                      const VkClearRect* pRects);
void VKAPI_CALL vkCmdCopyBuffer(VkCommandBuffer commandBuffer, VkBuffer srcBuffer,
                                VkBuffer dstBuffer, uint32_t regionCount,
                                const VkBufferCopy* pRegions);
void VKAPI_CALL vkCmdPipelineBarrier(
    VkCommandBuffer commandBuffer, VkPipelineStageFlags srcStageMask,
    VkPipelineStageFlags dstStageMask, VkDependencyFlags dependencyFlags,
    uint32_t memoryBarrierCount, const VkMemoryBarrier* pMemoryBarriers,
    uint32_t bufferMemoryBarrierCount, const VkBufferMemoryBarrier* pBufferMemoryBarriers,
    uint32_t imageMemoryBarrierCount, const VkImageMemoryBarrier* pImageMemoryBarriers);
void VKAPI_CALL vkCmdPushConstants(VkCommandBuffer commandBuffer, VkPipelineLayout layout,
                                   VkShaderStageFlags stageFlags, uint32_t offset, uint32_t size,
                                   const void* pValues);
void VKAPI_CALL vkCmdSetDescriptorBufferOffsetsEXT(VkCommandBuffer commandBuffer,
                                                   VkPipelineBindPoint pipelineBindPoint,
                                                   VkPipelineLayout layout, uint32_t firstSet,
                                                   uint32_t setCount,
                                                   const uint32_t* pBufferIndices,
                                                   const VkDeviceSize* pOffsets);
void VKAPI_CALL vkCmdSetScissor(VkCommandBuffer commandBuffer, uint32_t firstScissor,
                                uint32_t scissorCount, const VkRect2D* pScissors);
void VKAPI_CALL vkCmdSetViewport(VkCommandBuffer commandBuffer, uint32_t firstViewport,
                                 uint32_t viewportCount, const VkViewport* pViewports);

} // namespace nx::vkdefer
