// The pipeline of a full-target draw (mask clears, the multisampled
// companions' load pass, the present pass): triangles with no vertex input,
// filled without culling, no depth or stencil test, viewport and scissor
// dynamic. The caller gives the shaders, the blending and where it renders.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>

namespace nx::nvn {

struct FullscreenPipeline {
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    uint32_t samples = 1;
    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    uint32_t attachment_count = 0;
    const VkPipelineColorBlendAttachmentState* blend = nullptr;
    // Dynamic rendering (a VkPipelineRenderingCreateInfo), or a render pass.
    const void* rendering = nullptr;
    VkRenderPass render_pass = VK_NULL_HANDLE;
};

// Null when the driver refuses it.
VkPipeline create_fullscreen_pipeline(const FullscreenPipeline& p);

} // namespace nx::nvn
