/*
 * Builds a graphics pipeline from a small description, fixing the state that full-target passes
 * share and taking the rest from the caller. The fixed-function blocks are filled as locals,
 * linked into one create info by pointer and handed to the driver in a single call, so they need
 * to live only until that call returns. Nothing is cached here: each call makes a new pipeline,
 * and its caller owns the result.
 */
#include "nx/nvn/vulkan/fullscreen_pipeline.h"

#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

namespace nx::nvn {

VkPipeline create_fullscreen_pipeline(const FullscreenPipeline& p) {
    VkPipelineShaderStageCreateInfo stages[2] = {};
    for (int i = 0; i < 2; ++i) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].pName = "main";
    }
    // Both modules must export an entry point called "main", since the name is shared by the two
    // stages.
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = p.vertex;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = p.fragment;
    // No bindings or attributes are described, so the vertex shader has to produce its positions
    // without vertex buffers.
    auto vertex_input = vk_struct<VkPipelineVertexInputStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    auto assembly = vk_struct<VkPipelineInputAssemblyStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    assembly.topology = p.topology;
    auto viewport = vk_struct<VkPipelineViewportStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    // The counts are required even though both states are dynamic; only the rectangles are left
    // out. Whoever binds the pipeline must set one viewport and one scissor before drawing.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    auto raster = vk_struct<VkPipelineRasterizationStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    // Vulkan demands exactly 1.0 here unless the wide-lines feature is enabled.
    raster.lineWidth = 1.0f;
    auto multisample = vk_struct<VkPipelineMultisampleStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    // The cast works because each Vulkan sample flag has the value of its count: 4 becomes
    // VK_SAMPLE_COUNT_4_BIT. It must match the attachments drawn to.
    multisample.rasterizationSamples = static_cast<VkSampleCountFlagBits>(p.samples);
    auto depth_stencil = vk_struct<VkPipelineDepthStencilStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
    auto blending = vk_struct<VkPipelineColorBlendStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    // `blend` must point to at least this many states; with a count of 0 it may stay null.
    blending.attachmentCount = p.attachment_count;
    blending.pAttachments = p.blend;
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    auto dynamic = vk_struct<VkPipelineDynamicStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    auto info =
        vk_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    // Under dynamic rendering the chained struct names the attachment formats and the render pass
    // stays null; with a render pass object the chain is null instead.
    info.pNext = p.rendering;
    info.renderPass = p.render_pass;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth_stencil;
    info.pColorBlendState = &blending;
    info.pDynamicState = &dynamic;
    info.layout = p.layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vkCreateGraphicsPipelines(vk_device(), VK_NULL_HANDLE, 1, &info, nullptr, &pipeline) !=
        VK_SUCCESS)
        return VK_NULL_HANDLE;
    return pipeline;
}

} // namespace nx::nvn
