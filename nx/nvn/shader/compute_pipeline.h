// Compute pipelines of replayed dispatches: one per compute shader record
// and pipeline layout, made on first use and kept for the process. Replay
// thread, under the Vulkan mutex.
#pragma once

#include "nx/nvn/shader/pipeline_layout.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstddef>

namespace nx::nvn {

// The pipeline, or null when it cannot be made ("nvn/vk: compute pipeline
// for <key> failed"); a failed pair is tried again at its next request.
VkPipeline get_compute_pipeline(const ShaderRecord* record, const DescriptorLayoutRecord& layout);
// The same by pipeline layout, for descriptor buffers or not.
VkPipeline get_compute_pipeline(const ShaderRecord* record, VkPipelineLayout layout,
                                bool descriptor_buffers);

// Pairs in the cache, failed ones included (tests, diagnostics).
size_t compute_pipeline_count();

} // namespace nx::nvn
