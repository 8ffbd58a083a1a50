/*
 * Looks up compute pipelines in a process-wide map keyed by shader record and pipeline layout, and
 * builds the missing ones. The overload taking a layout record only unpacks it and passes on to
 * the other, which does the lookup, the creation and the logging. The map has no lock of its own,
 * so calls must not overlap.
 */
#include "nx/nvn/shader/compute_pipeline.h"

#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/shader/pipeline_cache.h"
#include "nx/nvn/shader/shader_modules.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <map>
#include <utility>

namespace nx::nvn {

namespace {

using ComputeKey = std::pair<const ShaderRecord*, VkPipelineLayout>;

std::map<ComputeKey, VkPipeline>& compute_pipelines() {
    static auto* map = new std::map<ComputeKey, VkPipeline>; // pipelines live for the process
    return *map;
}

} // namespace

VkPipeline get_compute_pipeline(const ShaderRecord* record, const DescriptorLayoutRecord& layout) {
    return get_compute_pipeline(record, layout.layout, layout.uses_descriptor_buffers());
}

VkPipeline get_compute_pipeline(const ShaderRecord* record, VkPipelineLayout layout,
                                bool descriptor_buffers) {
    // A null record leaves before the map is touched, so it adds no pair to the count.
    if (!record) return VK_NULL_HANDLE;
    // The subscript inserts a null pipeline for a new pair, and the reference stays valid because
    // std::map nodes do not move. The `descriptor_buffers` flag is not in the key, so one layout
    // must be requested with the same flag each time.
    VkPipeline& slot = compute_pipelines()[{record, layout}];
    if (slot) return slot;
    const VkShaderModule module = get_shader_module(*record, nullptr, 0);
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (module && layout && vkCreateComputePipelines) {
        auto info =
            vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
        info.flags = descriptor_buffers ? VK_PIPELINE_CREATE_DESCRIPTOR_BUFFER_BIT_EXT : 0;
        info.stage = vk_struct<VkPipelineShaderStageCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = module;
        info.stage.pName = "main";
        info.layout = layout;
        info.basePipelineIndex = -1;
        if (vkCreateComputePipelines(vk_device(), get_pipeline_cache(), 1, &info, nullptr,
                                     &pipeline) != VK_SUCCESS)
            pipeline = VK_NULL_HANDLE;
    }
    if (!pipeline) render_log("nvn/vk: compute pipeline for %s failed", record->key.c_str());
    // A failure stores null again, which the test above takes for an empty slot.
    slot = pipeline;
    return pipeline;
}

size_t compute_pipeline_count() {
    return compute_pipelines().size();
}

} // namespace nx::nvn
