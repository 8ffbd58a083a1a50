// The fixed-function conversion into Vulkan's encoding, and the NVN-to-Vulkan
// tables it stands on.
#include "nx/nvn/cmd/fixed_function.h"

#include "nx/nvn/cmd/depth_stencil.h"
#include "nx/nvn/resources/vk_conversions.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nx::nvn {
namespace {

// Checks how bound NVN state becomes Vulkan's encoding, first through the conversions that fill
// whole blocks and then through the lookup tables under them. The tests set a few fields of a
// zeroed input, convert it and compare the result with literal numbers, so a changed default is
// caught as well as a changed mapping. The expected values are raw Vulkan enum numbers. The tests
// share no state, and the first one also ties the replay's initial producer state to the same
// conversion.
TEST(FixedFunctionTest, AnAllZeroBoundStateConvertsToTheDefaults) {
    FixedFunctionState s;
    // The fill makes a field that the conversion leaves unwritten stand out, and the byte
    // comparison with the producer state below needs every byte of the struct defined.
    std::memset(&s, 0xAB, sizeof(s));
    fill_fixed_function_state(s, BoundFixedState{});
    for (const BlendAttachment& a : s.attachments) {
        EXPECT_EQ(a.blend_enable, 0u);
        // Factor 0 is no table entry and falls back to 1, VK_BLEND_FACTOR_ONE.
        EXPECT_EQ((std::array{a.src_color_factor, a.dst_color_factor, a.src_alpha_factor,
                              a.dst_alpha_factor}),
                  (std::array{1u, 1u, 1u, 1u}));
        EXPECT_EQ(a.color_op, 0u);
        EXPECT_EQ(a.alpha_op, 0u);
        EXPECT_EQ(a.write_mask, 0u);
    }
    const DepthStencilBlock& d = s.depth_stencil;
    // Compare function 0 falls back to 7, VK_COMPARE_OP_ALWAYS, so an unset state rejects nothing.
    EXPECT_EQ((std::array{d.depth_test, d.depth_write, d.stencil_test, d.depth_compare_op}),
              (std::array{0u, 0u, 0u, 7u}));
    for (const StencilFace& f : {d.front, d.back})
        EXPECT_EQ((std::array{f.fail_op, f.pass_op, f.depth_fail_op, f.compare_op, f.compare_mask,
                              f.write_mask, f.reference}),
                  (std::array{0u, 0u, 0u, 7u, 0xFFu, 0xFFu, 0u}));
    EXPECT_EQ(d.slack, 0u);
    EXPECT_EQ((std::array{s.polygon_mode, s.cull_mode, s.front_face, s.depth_bias_enable,
                          s.depth_clamp_enable, s.alpha_to_coverage_enable}),
              (std::array{2u, 0u, 1u, 0u, 0u, 0u}));
    // The replay's producer state starts from the same conversion, all valid.
    const ProducerFixedState p = initial_producer_fixed_state();
    EXPECT_EQ(std::memcmp(&p.fixed, &s, sizeof(s)), 0);
    EXPECT_EQ(p.valid_mask, 0x3FFFu);
    // Both flags are 1 while both counts are 0: an empty vertex input is a valid one.
    EXPECT_EQ(p.attributes_valid + p.streams_valid, 2);
    EXPECT_EQ(p.attributes.count + p.streams.count, 0u);
    for (uint32_t t = 0; t < 16; ++t) {
        EXPECT_EQ(p.attributes.attributes[t].location, t);
        EXPECT_EQ(p.attributes.attributes[t].binding | p.attributes.attributes[t].format, 0u);
        EXPECT_EQ(p.streams.bindings[t].binding, t);
        EXPECT_EQ(p.streams.bindings[t].stride, 0u);
    }
}

TEST(FixedFunctionTest, EqualDepthWithoutWritesComparesLessOrEqualAndGetsTheSlack) {
    if (equal_slack() != 4.0f) GTEST_SKIP() << "runs with the default slack";
    DepthStencilRecord r{};
    r.depth_test = 1;
    r.depth_func = 3;
    r.depth_write = 1;
    DepthStencilBlock d = convert_depth_stencil(r);
    EXPECT_EQ(d.depth_compare_op, 2u);
    EXPECT_EQ(d.slack, 0u);
    // With writes on, function 3 became 2 (EQUAL). With writes off the same function becomes 3
    // (LESS_OR_EQUAL) and the slack flag is set.
    r.depth_write = 0;
    d = convert_depth_stencil(r);
    EXPECT_EQ(d.depth_compare_op, 3u);
    EXPECT_EQ(d.slack, 1u);
    r.depth_write = 0x80; // any non-zero byte is on
    EXPECT_EQ(convert_depth_stencil(r).depth_write, 1u);
}

TEST(FixedFunctionTest, StencilFacesConvertTheirOwnFields) {
    DepthStencilRecord r{};
    r.stencil_test = 1;
    r.stencil_func[0] = 2;
    r.stencil_func[1] = 8;
    r.fail_op[0] = 3;
    r.depth_fail_op[0] = 4;
    r.pass_op[0] = 8;
    r.pass_op[1] = 9;
    const DepthStencilBlock d = convert_depth_stencil(r);
    // Index 0 of each array is the front face. NVN counts from 1 and Vulkan from 0, so fail 3
    // gives 2, pass 8 gives 7, depth fail 4 gives 3 and function 2 gives 1.
    EXPECT_EQ(
        (std::array{d.front.fail_op, d.front.pass_op, d.front.depth_fail_op, d.front.compare_op}),
        (std::array{2u, 7u, 3u, 1u}));
    EXPECT_EQ(d.back.compare_op, 7u);
    // Operation 9 is past the last one, 8, and falls back to 0, VK_STENCIL_OP_KEEP.
    EXPECT_EQ(d.back.pass_op, 0u);
}

TEST(FixedFunctionTest, PolygonModeAndItsOffsetBit) {
    struct Case {
        uint32_t mode, enables;
        uint32_t vk_mode, bias;
    };
    // The offset bit is picked by the mode: bit 0 for mode 0, bit 1 for mode 1, bit 2 for mode 2.
    // Mode 0 with 0b110 therefore gets no bias. Mode 3 is converted like mode 2, fill, and uses
    // its bit.
    for (const Case k : {Case{2, 0b100, 0, 1}, Case{2, 0b011, 0, 0}, Case{1, 0b010, 1, 1},
                         Case{0, 0b001, 2, 1}, Case{0, 0b110, 2, 0}, Case{3, 0b100, 0, 1}}) {
        BoundFixedState in{};
        in.polygon.polygon_mode = k.mode;
        in.polygon.offset_enables = k.enables;
        in.polygon.front_face = 1;
        in.polygon.cull_face = 2;
        FixedFunctionState s{};
        fill_fixed_function_state(s, in);
        EXPECT_EQ(s.polygon_mode, k.vk_mode) << k.mode;
        EXPECT_EQ(s.depth_bias_enable, k.bias) << k.mode << " " << k.enables;
        EXPECT_EQ(s.front_face, 0u);
        EXPECT_EQ(s.cull_mode, 2u);
    }
}

TEST(FixedFunctionTest, PerTargetBlendEnableAndWriteMask) {
    BoundFixedState in{};
    in.color.blend_enable[3] = 0x80;
    // Only the low four bits count, so 0xF5 becomes 0x5.
    in.channel_mask.mask[3] = 0xF5;
    // The record opens with its target, 3. Factors 6, 7, 9 and 97 become 7, 8, 4 and 10, and
    // operations 2 and 5 become 1 and 4.
    in.blend[3] = {3, 6, 7, 9, 97, 2, 5};
    in.depth_clamp = 2;
    in.alpha_to_coverage = 1;
    FixedFunctionState s{};
    fill_fixed_function_state(s, in);
    const BlendAttachment& a = s.attachments[3];
    EXPECT_EQ(a.blend_enable, 1u);
    EXPECT_EQ(a.write_mask, 0x5u);
    EXPECT_EQ((std::array{a.src_color_factor, a.dst_color_factor, a.color_op, a.src_alpha_factor,
                          a.dst_alpha_factor, a.alpha_op}),
              (std::array{7u, 8u, 1u, 4u, 10u, 4u}));
    EXPECT_EQ(s.attachments[2].blend_enable, 0u);
    EXPECT_EQ(s.depth_clamp_enable, 1u);
    EXPECT_EQ(s.alpha_to_coverage_enable, 1u);
}

TEST(VkConversionsTest, TablesAndTheirFallbacks) {
    struct Pair {
        uint32_t nvn, vk;
    };
    // The factors follow no single offset: 3 gives 2, but 9 gives 4 and 97 gives 10. Values
    // outside the table, here 0 and 101, give 1.
    for (const Pair p : {Pair{0, 1}, Pair{1, 0}, Pair{2, 1}, Pair{3, 2}, Pair{9, 4}, Pair{11, 14},
                         Pair{16, 15}, Pair{19, 18}, Pair{97, 10}, Pair{100, 13}, Pair{101, 1}})
        EXPECT_EQ(to_vk_blend_factor(p.nvn), p.vk) << p.nvn;
    for (const Pair p : {Pair{0, 7}, Pair{1, 0}, Pair{7, 6}, Pair{8, 7}})
        EXPECT_EQ(to_vk_compare_op(p.nvn), p.vk) << p.nvn;
    for (const Pair p : {Pair{1, 0}, Pair{2, 1}, Pair{8, 7}, Pair{9, 0}})
        EXPECT_EQ(to_vk_stencil_op(p.nvn), p.vk) << p.nvn;
    for (const Pair p : {Pair{1, 0}, Pair{2, 1}, Pair{5, 4}, Pair{6, 0}})
        EXPECT_EQ(to_vk_blend_op(p.nvn), p.vk) << p.nvn;
    for (const Pair p : {Pair{0, 0}, Pair{3, 3}, Pair{4, 0}})
        EXPECT_EQ(to_vk_cull_mode(p.nvn), p.vk);
    // 1000265000 is VK_INDEX_TYPE_UINT8, an extension's value, so this result cannot index a small
    // array.
    for (const Pair p : {Pair{0, 1000265000}, Pair{1, 0}, Pair{2, 1}, Pair{7, 1}})
        EXPECT_EQ(to_vk_index_type(p.nvn), p.vk);
    for (const Pair p : {Pair{2, 3}, Pair{3, 2}, Pair{6, 5}, Pair{7, 3}, Pair{12, 3}})
        EXPECT_EQ(to_vk_topology(p.nvn), p.vk);
}

} // namespace
} // namespace nx::nvn
