// The replay pipelines: pipelines found by the native key of a definition
// already in Vulkan values, created once per key and kept for the process.
#pragma once

#include "nx/nvn/draw/native_pipeline.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>

namespace nx::nvn {

struct ReplayPipelineEntry {
    NativePipelineDefinition definition;
    VkPipeline pipeline; // null when creation failed
    VkPipelineLayout layout;
    uint8_t descriptor_buffers; // the layout uses descriptor buffers
};

// The entry of the definition's key, made on the first request; the pointer
// stays valid for the process. Counts a hit or a creation.
const ReplayPipelineEntry* GetReplayPipeline(const NativePipelineDefinition& definition,
                                             const PipelineLayoutRecord& layout);
// The same, for callers that need only the pipeline.
VkPipeline GetReplayPipelineHandle(const NativePipelineDefinition& definition,
                                   const PipelineLayoutRecord& layout);

// Creates the Vulkan pipeline of a definition through the graphics-pipeline
// description (null after the failure line).
VkPipeline create_replay_pipeline(const NativePipelineDefinition& definition,
                                  const PipelineLayoutRecord& layout);

// Tests count or fail creations with a creator of their own; null puts the
// real one back.
using ReplayPipelineCreator = VkPipeline (*)(const NativePipelineDefinition& definition,
                                             const PipelineLayoutRecord& layout);
void set_replay_pipeline_creator(ReplayPipelineCreator creator);

// The u64 hash the map buckets keys by.
uint64_t replay_key_hash(const NativePipelineKey& key);

// Entries made so far.
size_t replay_pipeline_count();

} // namespace nx::nvn
