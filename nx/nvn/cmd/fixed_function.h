// The game's fixed-function state (blending, channel masks, depth/stencil,
// polygon, depth clamp, alpha to coverage) converted from the records the
// state binds decode into the Vulkan-ready record pipelines are built from.
#pragma once

#include "nx/nvn/cmd/state_binds.h"

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

struct BlendAttachment {
    uint32_t blend_enable;
    uint32_t src_color_factor, dst_color_factor, color_op;
    uint32_t src_alpha_factor, dst_alpha_factor, alpha_op;
    uint32_t write_mask; // bits 0..3 red, green, blue, alpha
};
struct StencilFace {
    uint32_t fail_op, pass_op, depth_fail_op, compare_op;
    uint32_t compare_mask, write_mask, reference;
};
struct DepthStencilBlock {
    uint32_t depth_test, depth_write, stencil_test, depth_compare_op;
    StencilFace front, back;
    uint32_t slack;
};
struct FixedFunctionState {
    BlendAttachment attachments[8];
    DepthStencilBlock depth_stencil;
    uint32_t polygon_mode, cull_mode, front_face;
    uint32_t depth_bias_enable, depth_clamp_enable, alpha_to_coverage_enable;
};
static_assert(sizeof(BlendAttachment) == 32);
static_assert(sizeof(DepthStencilBlock) == 76);
static_assert(sizeof(FixedFunctionState) == 356);
static_assert(offsetof(FixedFunctionState, depth_stencil) == 256);
static_assert(offsetof(FixedFunctionState, depth_stencil.slack) == 328);
static_assert(offsetof(FixedFunctionState, polygon_mode) == 332);
static_assert(offsetof(FixedFunctionState, alpha_to_coverage_enable) == 352);

// The bound state the conversion reads: the decoded records as recorded and
// the depth-clamp and alpha-to-coverage enables.
struct BoundFixedState {
    BlendRecord blend[8]; // by colour target
    ColorStateRecord color;
    ChannelMaskRecord channel_mask;
    DepthStencilRecord depth_stencil;
    PolygonRecord polygon;
    uint32_t depth_clamp;
    uint32_t alpha_to_coverage;
};

// Factors and operations converted; blend enable and write mask 0.
BlendAttachment convert_blend_attachment(const BlendRecord& blend);
DepthStencilBlock convert_depth_stencil(const DepthStencilRecord& record);
FixedFunctionState& fill_fixed_function_state(FixedFunctionState& out, const BoundFixedState& in);

// The bodies of the vertex-input packets, as the replay keeps the current ones.
struct VertexAttributeDescription {
    uint32_t location, binding, format, offset;
};
struct VertexAttributeBlock {
    uint32_t count; // at most 16
    VertexAttributeDescription attributes[16];
    uint8_t int_class[16]; // 0 float or normalised, 1 unsigned, 2 signed integer
};
struct VertexBindingDescription {
    uint32_t binding, stride, input_rate;
};
struct VertexStreamBlock {
    uint32_t count; // at most 16
    VertexBindingDescription bindings[16];
};
static_assert(sizeof(VertexAttributeBlock) == 276);
static_assert(offsetof(VertexAttributeBlock, int_class) == 260);
static_assert(sizeof(VertexStreamBlock) == 196);

// The replay's producer state: the vertex input and fixed-function state it
// starts from (nothing bound; the conversion of an all-zero bound state) and
// which of its pieces are valid.
struct ProducerFixedState {
    VertexAttributeBlock attributes;
    VertexStreamBlock streams;
    FixedFunctionState fixed;
    uint8_t attributes_valid;
    uint8_t streams_valid;
    uint32_t valid_mask;
};
inline constexpr uint32_t kProducerAllValid = 0x3FFF;
ProducerFixedState& producer_fixed_state();
ProducerFixedState initial_producer_fixed_state();

} // namespace nx::nvn
