/*
 * Turns decoded NVN state records into the 32-bit values that Vulkan pipelines are built from.
 * fill_fixed_function_state converts the eight colour targets, then depth/stencil, polygon and the
 * single enables. The producer's starting state goes through the same conversion with zeroed
 * input, so it follows the same rules as any later state. That state lives in one process-wide
 * instance that producer_fixed_state hands out by reference.
 */
#include "nx/nvn/cmd/fixed_function.h"

#include "nx/nvn/cmd/depth_stencil.h"
#include "nx/nvn/resources/vk_conversions.h"

namespace nx::nvn {

namespace {

// Index f picks the face, 0 front and 1 back. The masks and reference are constants here, not
// values from the record.
StencilFace convert_face(const DepthStencilRecord& r, int f) {
    return {to_vk_stencil_op(r.fail_op[f]),
            to_vk_stencil_op(r.pass_op[f]),
            to_vk_stencil_op(r.depth_fail_op[f]),
            to_vk_compare_op(r.stencil_func[f]),
            0xFF,
            0xFF,
            0};
}

// Both are 3, but in different numberings: equal in NVN, less-or-equal in Vulkan.
constexpr uint32_t kNvnEqual = 3;
constexpr uint32_t kVkLessOrEqual = 3;

} // namespace

BlendAttachment convert_blend_attachment(const BlendRecord& b) {
    return {0,
            to_vk_blend_factor(b.src_color),
            to_vk_blend_factor(b.dst_color),
            to_vk_blend_op(b.color_equation),
            to_vk_blend_factor(b.src_alpha),
            to_vk_blend_factor(b.dst_alpha),
            to_vk_blend_op(b.alpha_equation),
            0};
}

DepthStencilBlock convert_depth_stencil(const DepthStencilRecord& r) {
    DepthStencilBlock d{};
    d.depth_test = r.depth_test != 0;
    d.depth_write = r.depth_write != 0;
    d.stencil_test = r.stencil_test != 0;
    // An equal test without writes compares as less-or-equal: the surface
    // drawn again with the compare slack must still pass.
    d.depth_compare_op = r.depth_func == kNvnEqual && !r.depth_write
                             ? kVkLessOrEqual
                             : to_vk_compare_op(r.depth_func);
    d.front = convert_face(r, 0);
    d.back = convert_face(r, 1);
    d.slack = needs_depth_compare_slack(r) ? 1 : 0;
    return d;
}

FixedFunctionState& fill_fixed_function_state(FixedFunctionState& out, const BoundFixedState& in) {
    for (int t = 0; t < 8; ++t) {
        out.attachments[t] = convert_blend_attachment(in.blend[t]);
        // Set after the conversion, which overwrites the whole attachment with enable and mask 0.
        out.attachments[t].blend_enable = in.color.blend_enable[t] != 0;
        out.attachments[t].write_mask = in.channel_mask.mask[t] & 0xF;
    }
    out.depth_stencil = convert_depth_stencil(in.depth_stencil);
    const uint32_t mode = in.polygon.polygon_mode;
    // The numbering runs the opposite way in Vulkan: 0 becomes 2 (point), 1 stays 1 (line),
    // anything else becomes 0 (fill).
    out.polygon_mode = mode == 0 ? 2 : mode == 1 ? 1 : 0;
    out.cull_mode = to_vk_cull_mode(in.polygon.cull_face);
    out.front_face = in.polygon.front_face == 0 ? 1 : 0;
    // Each polygon mode has its own offset enable bit. With mode 2, enables 4 turn the bias on
    // while enables 3 leave it off.
    const uint32_t bit = mode >= 2 ? 4 : mode == 1 ? 2 : 1;
    out.depth_bias_enable = (in.polygon.offset_enables & bit) != 0;
    out.depth_clamp_enable = in.depth_clamp != 0;
    out.alpha_to_coverage_enable = in.alpha_to_coverage != 0;
    return out;
}

ProducerFixedState initial_producer_fixed_state() {
    ProducerFixedState s{};
    for (uint32_t t = 0; t < 16; ++t) {
        s.attributes.attributes[t].location = t;
        s.streams.bindings[t].binding = t;
    }
    // Zero input does not give zero output: polygon mode 0 becomes 2 and front face 0 becomes 1.
    fill_fixed_function_state(s.fixed, BoundFixedState{});
    s.attributes_valid = 1;
    s.streams_valid = 1;
    s.valid_mask = kProducerAllValid;
    return s;
}

ProducerFixedState& producer_fixed_state() {
    static ProducerFixedState* const state = new ProducerFixedState(initial_producer_fixed_state());
    return *state;
}

namespace {
// Made before the program starts, so the replay never sees it half-made.
[[maybe_unused]] const ProducerFixedState& initial_state = producer_fixed_state();
} // namespace

} // namespace nx::nvn
