// Graphics pipelines: the 712-byte key of the bound NVN state, its
// translation into a Vulkan pipeline description, and the cache that keeps
// every pipeline (a failed one as null, never retried) for the process.
#pragma once

#include "nx/nvn/cmd/fixed_function.h"
#include "nx/nvn/cmd/state_binds.h"
#include "nx/nvn/entry/state_getters.h"
#include "nx/nvn/shader/pipeline_layout.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/shader/vertex_input.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nx::nvn {

struct PipelineVertexAttribute {
    uint32_t format; // NVN attribute format
    uint32_t relative_offset;
    uint32_t stream;
};
struct PipelineVertexStream {
    uint32_t stride;
    uint32_t divisor;
};

// The bound state in guest terms, compared and hashed as raw bytes: the
// builder clears every byte before filling it, so equal state is equal bytes.
struct PipelineStateKey {
    uint64_t vertex_shader;   // const ShaderRecord*, 0 for none
    uint64_t fragment_shader; // const ShaderRecord*, 0 for none
    uint32_t primitive;       // NVN draw primitive
    PipelineVertexAttribute attributes[16];
    PipelineVertexStream streams[16];
    uint32_t attribute_count; // at most 16
    uint32_t stream_count;    // at most 16
    BlendRecord blend[8];     // first word unread
    ColorStateRecord color;   // blend enables only
    ChannelMaskRecord channel_mask;
    DepthStencilRecord depth_stencil;
    PolygonRecord polygon;
    uint32_t color_formats[8]; // VkFormat
    uint32_t color_count;
    uint32_t depth_stencil_format; // VkFormat, 0 for none
    uint32_t depth_clamp;
    uint32_t r11g11b10_mask; // bit k: target k is the packed 11-11-10 float format
    uint32_t alpha_to_coverage;
    uint32_t samples;
    uint32_t zero;

    const ShaderRecord* vertex() const {
        return reinterpret_cast<const ShaderRecord*>(static_cast<uintptr_t>(vertex_shader));
    }
    const ShaderRecord* fragment() const {
        return reinterpret_cast<const ShaderRecord*>(static_cast<uintptr_t>(fragment_shader));
    }
};
static_assert(sizeof(PipelineStateKey) == 712);
static_assert(offsetof(PipelineStateKey, primitive) == 16);
static_assert(offsetof(PipelineStateKey, attributes) == 20);
static_assert(offsetof(PipelineStateKey, streams) == 212);
static_assert(offsetof(PipelineStateKey, attribute_count) == 340);
static_assert(offsetof(PipelineStateKey, stream_count) == 344);
static_assert(offsetof(PipelineStateKey, blend) == 348);
static_assert(offsetof(PipelineStateKey, color) == 572);
static_assert(offsetof(PipelineStateKey, channel_mask) == 588);
static_assert(offsetof(PipelineStateKey, depth_stencil) == 596);
static_assert(offsetof(PipelineStateKey, polygon) == 636);
static_assert(offsetof(PipelineStateKey, color_formats) == 652);
static_assert(offsetof(PipelineStateKey, color_count) == 684);
static_assert(offsetof(PipelineStateKey, depth_stencil_format) == 688);
static_assert(offsetof(PipelineStateKey, depth_clamp) == 692);
static_assert(offsetof(PipelineStateKey, r11g11b10_mask) == 696);
static_assert(offsetof(PipelineStateKey, alpha_to_coverage) == 700);
static_assert(offsetof(PipelineStateKey, samples) == 704);
static_assert(offsetof(PipelineStateKey, zero) == 708);

// Everything one graphics pipeline is made from, in Vulkan values. Both
// pipeline caches (the NVN-state key and the native definitions) fill one.
struct GraphicsPipelineDescription {
    const ShaderRecord* vertex = nullptr;
    const ShaderRecord* fragment = nullptr;
    const uint8_t* vertex_classes = nullptr; // 16 bytes, or null
    std::vector<VkVertexInputAttributeDescription> attributes;
    std::vector<VkVertexInputBindingDescription> bindings;
    uint32_t topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Attachment blends, depth/stencil, polygon, depth bias, depth clamp and
    // alpha-to-coverage requests. Depth and stencil tests are dropped without
    // a depth attachment, and targets in r11g11b10_mask treat destination
    // alpha as 1 unless NX_R11G11B10_RAW.
    FixedFunctionState fixed{};
    uint32_t color_count = 0;
    uint32_t color_formats[8] = {};
    uint32_t depth_stencil_format = 0;
    uint32_t r11g11b10_mask = 0;
    uint32_t samples = 1;
    const DescriptorLayoutRecord* layout = nullptr;
};

// Creates the pipeline with the pipeline cache, timed into the creation
// statistics; null after "nvn/vk: pipeline for %s + %s failed".
VkPipeline create_graphics_pipeline(const GraphicsPipelineDescription& description);

// The key's vertex input as the producer's block gives it: attribute i at
// location i (format 0 for an untranslatable format or a stream past 14),
// every stream's stride and rate, the topology.
GuestVertexState vertex_state_from_key(const PipelineStateKey& key);

// The key's vertex input: per input location of the vertex shader, the key's
// attribute when it is supplied (binding = its stream), else binding 15 with
// R32G32B32A32_SFLOAT; the used streams' bindings, then (15, stride 0,
// instance rate) when binding 15 is used.
void vertex_input_from_key(const PipelineStateKey& key, const ShaderRecord* vertex,
                           std::vector<VkVertexInputAttributeDescription>& attributes,
                           std::vector<VkVertexInputBindingDescription>& bindings);

// The key's fixed-function state in Vulkan values, by the pipeline rules (an
// EQUAL test without depth writes compares LESS_OR_EQUAL).
FixedFunctionState fixed_state_from_key(const PipelineStateKey& key);

// The pipeline of this bound state and layout: the last hit, else the map,
// else a new pipeline (null kept for a key whose creation failed).
VkPipeline GetGraphicsPipeline(const PipelineStateKey& key, const DescriptorLayoutRecord& layout);
// The same with the vertex input, and also the fixed-function state, taken
// from the producer's blocks instead of the key (the producer check runs
// first). The key still decides which pipeline it is.
VkPipeline GetGraphicsPipeline(const PipelineStateKey& key, const DescriptorLayoutRecord& layout,
                               const GuestVertexState& vertex_state);
VkPipeline GetGraphicsPipeline(const PipelineStateKey& key, const DescriptorLayoutRecord& layout,
                               const GuestVertexState& vertex_state,
                               const FixedFunctionState& fixed);

// Compares the producer's blocks with what the key gives (the producer
// checks own the comparison and its verdict). Unset: no check.
using ProducerCheck = void (*)(const PipelineStateKey& key, const GuestVertexState* vertex_state,
                               const FixedFunctionState* fixed);
void set_pipeline_producer_check(ProducerCheck check);

// How creation reaches the render-pass objects of the clear and MSAA code:
// whether pipelines name a render pass instead of the rendering formats, and
// the compatible pass of those formats. Unset: dynamic rendering.
struct PipelineRenderPassHooks {
    bool (*render_pass_objects_mode)() = nullptr;
    VkRenderPass (*get_render_pass)(uint32_t color_count, const VkFormat* color_formats,
                                    VkFormat depth_stencil_format) = nullptr;
};
void set_pipeline_render_pass_hooks(const PipelineRenderPassHooks& hooks);

struct GraphicsPipelineStatistics {
    uint64_t lookups, last_hits, map_hits, creations, failures;
};
GraphicsPipelineStatistics graphics_pipeline_statistics();
// A caller that answered a request from its own memo of recent ones counts
// it as the hit it stands for: the last hit, or a map hit.
void note_graphics_pipeline_hit(bool last_hit);

} // namespace nx::nvn
