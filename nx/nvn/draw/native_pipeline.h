// Native pipeline definitions: a draw's pipeline described in Vulkan values,
// assembled from the producer state the recorder attached to its lists, and
// the 239-word key the replay pipelines are found by. Also the compatibility
// key builder, the blocks the compatibility way takes from producer state, the
// check that both ways agree, the choice of way and its statistics line.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/fixed_function.h"
#include "nx/nvn/cmd/producer_packets.h"
#include "nx/nvn/draw/material_switches.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/shader/graphics_pipeline.h"
#include "nx/nvn/shader/pipeline_layout.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace nx::nvn {

struct ShaderRecord;

struct VertexInputBlock {
    VertexAttributeBlock attributes;
    VertexStreamBlock bindings;
    uint32_t topology; // VkPrimitiveTopology
};
static_assert(sizeof(VertexInputBlock) == 476);
static_assert(offsetof(VertexInputBlock, attributes.int_class) == 260);
static_assert(offsetof(VertexInputBlock, bindings) == 276);
static_assert(offsetof(VertexInputBlock, bindings.bindings) == 280);
static_assert(offsetof(VertexInputBlock, topology) == 472);

// The formats of the draw's targets.
struct TargetFormats {
    uint32_t color[8]; // by slot
    uint32_t depth;    // 0: no depth target, or its image has a colour aspect
    uint32_t r11g11b10_mask;
};
static_assert(sizeof(TargetFormats) == 40);

struct NativePipelineDefinition {
    const ShaderRecord* vertex;
    const ShaderRecord* fragment;
    VertexInputBlock vertex_input;
    FixedFunctionState fixed;
    uint32_t color_formats[8];
    uint32_t depth_format;
    uint32_t color_count;
    uint32_t r11g11b10_mask;
    uint32_t sample_count; // 1 single-sampled
};
static_assert(sizeof(NativePipelineDefinition) == 896);
static_assert(offsetof(NativePipelineDefinition, vertex_input) == 16);
static_assert(offsetof(NativePipelineDefinition, vertex_input.topology) == 488);
static_assert(offsetof(NativePipelineDefinition, fixed) == 492);
static_assert(offsetof(NativePipelineDefinition, color_formats) == 848);
static_assert(offsetof(NativePipelineDefinition, depth_format) == 880);
static_assert(offsetof(NativePipelineDefinition, sample_count) == 892);

inline constexpr uint32_t kNativeKeyCapacity = 384;
inline constexpr uint32_t kNativeKeyWords = 239;
struct NativePipelineKey {
    uint32_t words[kNativeKeyCapacity];
    uint32_t count;
};

// Byte equality of two blocks whose size is a multiple of 4, sixteen bytes
// at a time without early exits: the blocks compared on the hot paths are
// equal almost always.
inline bool same_bytes(const void* a, const void* b, size_t size) {
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    __m128i wide = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= size; i += 16)
        wide = _mm_or_si128(
            wide, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i))));
    uint32_t narrow = 0;
    for (; i < size; i += 4) {
        uint32_t u, v;
        __builtin_memcpy(&u, x + i, 4);
        __builtin_memcpy(&v, y + i, 4);
        narrow |= u ^ v;
    }
    return narrow == 0 && _mm_movemask_epi8(_mm_cmpeq_epi8(wide, _mm_setzero_si128())) == 0xFFFF;
}

inline bool operator==(const NativePipelineKey& a, const NativePipelineKey& b) {
    return a.count == b.count && same_bytes(a.words, b.words, size_t{a.count} * 4);
}

// Process-wide; only the replaying thread counts.
struct NativePipelineCounters {
    uint64_t ordinary, tower, compatibility, compared, hits, creations, legacy_keys;
};
NativePipelineCounters& native_pipeline_counters();

// The key of a definition with its layout; always 239 words.
void build_native_pipeline_key(NativePipelineKey& out, const NativePipelineDefinition& definition,
                               const PipelineLayoutRecord& layout);

// The compatibility key from the replay state; counts a legacy key.
void build_pipeline_state_key(PipelineStateKey& out, const ShaderRecord* vertex,
                              const ShaderRecord* fragment, uint32_t primitive,
                              const TargetSet& targets, const TargetFormats& formats,
                              const ReplayState& state, uint32_t sample_count);

// The fixed-function fill of a compatibility key.
FixedFunctionState& fill_fixed_function_state(FixedFunctionState& out, const PipelineStateKey& key);

void vertex_input_from_key(VertexInputBlock& out, const PipelineStateKey& key);
// The compatibility draw's vertex input: producer blocks where valid (with
// the producer pipeline switch on), the topology of a tagged draw.
void vertex_input_for_draw(VertexInputBlock& out, const PipelineStateKey& key, const Cmd& draw,
                           const ProducerFixedState& producer);
void vertex_input_for_draw(VertexInputBlock& out, const PipelineStateKey& key, const Cmd& draw);
// The compatibility draw's fixed-function state: the producer's, with the
// parts its presence mask lacks filled from the key.
void fixed_function_state_for_draw(FixedFunctionState& out, const PipelineStateKey& key,
                                   const ProducerFixedState& producer);
void fixed_function_state_for_draw(FixedFunctionState& out, const PipelineStateKey& key);

// The draw command carries the producer topology.
bool draw_has_producer_topology(const Cmd& draw);
uint64_t producer_topology_word(const Cmd& draw);

bool native_definition_available(const Cmd& draw, const ProducerFixedState& producer);
bool native_definition_available(const Cmd& draw);
// Any of the three pipeline switches reads 2.
bool native_pipeline_compare_wanted();

// The definition the current producer state gives for a draw.
void assemble_native_definition(NativePipelineDefinition& out, const ShaderRecord* vertex,
                                const ShaderRecord* fragment, const Cmd& draw,
                                const ProducerFixedState& producer, const uint32_t color_formats[8],
                                uint32_t depth_format, uint32_t color_count,
                                uint32_t r11g11b10_mask, uint32_t sample_count);

// Ends the process when the definition differs from what the compatibility
// key gives; then the producer block checks of their mode 2.
void verify_native_pipeline_definition(const NativePipelineDefinition& definition,
                                       const PipelineStateKey& key,
                                       const PipelineLayoutRecord& layout);

// What a draw asks of the pipeline choice.
struct DrawPipelineRequest {
    const ShaderRecord* vertex;
    const ShaderRecord* fragment;
    const Cmd* draw;
    uint32_t primitive; // NVN
    const TargetSet* targets;
    const TargetFormats* formats;
    const ReplayState* state;
    uint32_t sample_count;
    const PipelineLayoutRecord* layout;
};

// The compatibility way's pipeline request, by its three forms (blocks null
// when not given), which runs the producer checks before it takes blocks.
// Unset: GetGraphicsPipeline.
using GraphicsPipelineRequest = VkPipeline (*)(const PipelineStateKey& key,
                                               const PipelineLayoutRecord& layout,
                                               const VertexInputBlock* vertex_input,
                                               const FixedFunctionState* fixed);
void set_graphics_pipeline_request(GraphicsPipelineRequest request);

// Chooses the way for a draw, asks for its pipeline and prints the line at
// its cadence.
VkPipeline draw_pipeline(const DrawPipelineRequest& request);

// At a sum of 1 and every 100,000th of ordinary, tower and compatibility.
void print_native_pipeline_statistics();

// Switches, each read once.
int native_pipeline_mode();      // VORELIN_VULKAN_NATIVE_PIPELINE, 1 when unset
int native_pipeline_memo_mode(); // VORELIN_VULKAN_NATIVE_PIPELINE_MEMO, 1 when unset

namespace testing {
// The compatibility road answers a draw whose pipeline inputs equal the last
// draw's from its memo (on by default); off builds and looks up every key.
void set_compatibility_pipeline_memo(bool on);
// Requests the memo answered so far.
uint64_t compatibility_pipeline_memo_answers();
} // namespace testing

} // namespace nx::nvn
