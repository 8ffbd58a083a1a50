// What the native pipeline code takes from the graphics-pipeline and layout
// units: the 712-byte compatibility key and the pipeline layout record. Kept
// in one header so that the native code names them in one place.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

// The bound NVN state of a draw in guest terms, compared and hashed as raw
// bytes: every byte the builder does not set is zero.
struct PipelineStateKey {
    uint64_t vertex_shader;     // record identity; 0 none
    uint64_t fragment_shader;   // record identity; 0 none
    uint32_t primitive;         // NVN draw primitive
    uint32_t attributes[16][3]; // NVN format, relative offset, stream index
    uint32_t streams[16][2];    // stride, divisor
    uint32_t attribute_count;
    uint32_t stream_count;
    uint8_t blend[8][28]; // the blend record of each colour target
    uint8_t color_state[16];
    uint8_t channel_mask[8];
    uint8_t depth_stencil[40];
    uint8_t polygon[16];
    uint32_t color_formats[8];
    uint32_t color_count;
    uint32_t depth_format;
    uint32_t depth_clamp;
    uint32_t r11g11b10_mask;
    uint32_t alpha_to_coverage;
    uint32_t sample_count;
    uint32_t zero;
};
static_assert(sizeof(PipelineStateKey) == 712);
static_assert(offsetof(PipelineStateKey, primitive) == 16);
static_assert(offsetof(PipelineStateKey, attributes) == 20);
static_assert(offsetof(PipelineStateKey, streams) == 212);
static_assert(offsetof(PipelineStateKey, attribute_count) == 340);
static_assert(offsetof(PipelineStateKey, blend) == 348);
static_assert(offsetof(PipelineStateKey, color_state) == 572);
static_assert(offsetof(PipelineStateKey, channel_mask) == 588);
static_assert(offsetof(PipelineStateKey, depth_stencil) == 596);
static_assert(offsetof(PipelineStateKey, polygon) == 636);
static_assert(offsetof(PipelineStateKey, color_formats) == 652);
static_assert(offsetof(PipelineStateKey, color_count) == 684);
static_assert(offsetof(PipelineStateKey, sample_count) == 704);

// A descriptor-buffer set layout: its size and each binding's byte offset.
struct DescriptorSetLayoutOffsets {
    uint64_t size = 0;
    const uint64_t* offsets = nullptr; // by binding number
    uint32_t offset_count = 0;
};

struct PipelineLayoutRecord {
    VkDescriptorSetLayout set_layouts[4] = {};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    uint64_t dynamic_uniform_mask = 0;
    // All null when the layout binds descriptor sets.
    const DescriptorSetLayoutOffsets* set_offsets[4] = {};
};

inline bool uses_descriptor_buffers(const PipelineLayoutRecord& layout) {
    return layout.set_offsets[0] != nullptr;
}

} // namespace nx::nvn
