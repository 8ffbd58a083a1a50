// Descriptor-set and pipeline layouts of the programs: four sets built from
// the reflected bindings of a program's stage records, with the choice of
// dynamic set-0 uniform buffers and of descriptor-buffer set layouts (and
// their sizes and binding offsets, which the descriptor payload writer
// follows). Every layout is made once per stage list and kept for the process.
#pragma once

#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <vector>

namespace nx::nvn {

inline constexpr uint32_t kLayoutSets = 4;

// The size of one descriptor-buffer set layout and the offset of each of its
// bindings, indexed by binding number up to the highest one (0 for numbers
// the set does not use).
struct DescriptorSetLayoutOffsets {
    uint64_t size = 0;
    std::vector<uint64_t> offsets;
};

// One program's layout. It uses descriptor buffers exactly when offsets[0]
// is not null.
struct DescriptorLayoutRecord {
    VkDescriptorSetLayout set_layouts[kLayoutSets] = {};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    uint64_t dynamic_ubo_mask = 0; // bit b: set-0 binding b is UNIFORM_BUFFER_DYNAMIC
    const DescriptorSetLayoutOffsets* offsets[kLayoutSets] = {};

    bool uses_descriptor_buffers() const { return offsets[0] != nullptr; }
};
// The draw path's name for the same record.
using PipelineLayoutRecord = DescriptorLayoutRecord;

// A program's stage records in program order: the layout cache's key.
using ShaderStageList = std::vector<const ShaderRecord*>;

// The layout of these stages, made on first use; the pointer stays valid for
// the process. Null while its vkCreatePipelineLayout fails (logged; the next
// request tries again): a draw must not bind a null layout.
const DescriptorLayoutRecord* get_pipeline_layout(const ShaderStageList& stages);

// The set layout of these bindings, ordinary or for descriptor buffers; null
// when creation failed (the next request tries again).
VkDescriptorSetLayout
get_descriptor_set_layout(const std::vector<VkDescriptorSetLayoutBinding>& bindings,
                          bool descriptor_buffer);

// Dynamic set-0 uniform buffers allowed per layout: the device's
// maxDescriptorSetUniformBuffersDynamic under NX_DYNAMIC_UBO (logged once),
// else 0. Read once.
uint32_t dynamic_ubo_limit();

// Whether the program's vertex shader is one of the few whose uniform buffers
// stay static.
bool keeps_static_uniform_buffers(const ShaderStageList& stages);

// Whether four descriptor-buffer set layouts fit what one draw may bind: each
// set's size and binding offsets, their aligned total within 1 MiB and the
// upload ring.
bool descriptor_buffer_layout_fits(
    const DescriptorSetLayoutOffsets* const offsets[kLayoutSets],
    const std::vector<VkDescriptorSetLayoutBinding> lists[kLayoutSets]);

// The binding lists the record's four set layouts were made from (dynamic
// uniform buffers marked), or null for a record this cache did not make.
const std::vector<VkDescriptorSetLayoutBinding>* layout_binding_lists(
    const DescriptorLayoutRecord* record);

// Counters behind the two statistics lines.
struct LayoutStatistics {
    uint64_t layouts, tower_static, dynamic, other_static, compared;
    uint64_t candidates, admitted, extended_compared, support_queries, fallbacks_scalar, limits,
        no_query, unsupported, create, offsets, pipeline, precheck;
};
LayoutStatistics layout_statistics();

} // namespace nx::nvn
