// Format and state translation: the tables, the ASTC policy and its switch,
// and the view-format rule with its once-per-pair lines.
#include "guest/guest_driver.h"
#include "nx/nvn/resources/bc_decode.h"
#include "nx/nvn/resources/vk_conversions.h"
#include "nx/nvn/resources/vk_formats.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

// Most maps are probed with valid codes and with one their table does not hold, because an unknown
// code must still yield a usable Vulkan value: stencil op 9 gives KEEP, blend op 6 gives ADD, cull
// mode 4 gives NONE.
TEST(Translation, EnumerationMaps) {
    EXPECT_EQ(to_vk_compare_op(8), VK_COMPARE_OP_ALWAYS);
    EXPECT_EQ(to_vk_compare_op(0), VK_COMPARE_OP_ALWAYS);
    EXPECT_EQ(to_vk_compare_op(1), VK_COMPARE_OP_NEVER);
    EXPECT_EQ(to_vk_compare_op(7), VK_COMPARE_OP_GREATER_OR_EQUAL);
    EXPECT_EQ(to_vk_stencil_op(1), VK_STENCIL_OP_KEEP);
    EXPECT_EQ(to_vk_stencil_op(2), VK_STENCIL_OP_ZERO);
    EXPECT_EQ(to_vk_stencil_op(8), VK_STENCIL_OP_DECREMENT_AND_WRAP);
    EXPECT_EQ(to_vk_stencil_op(9), VK_STENCIL_OP_KEEP);
    struct Blend {
        uint32_t nvn;
        VkBlendFactor vk;
    };
    // The blend codes are not contiguous. Code 12 falls in the gap after 11 and expects ONE, while
    // 16 to 19 are the second-source factors and 97 to 100 the constant ones.
    for (const Blend b : {Blend{1, VK_BLEND_FACTOR_ZERO},
                          {2, VK_BLEND_FACTOR_ONE},
                          {3, VK_BLEND_FACTOR_SRC_COLOR},
                          {9, VK_BLEND_FACTOR_DST_COLOR},
                          {11, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE},
                          {16, VK_BLEND_FACTOR_SRC1_COLOR},
                          {19, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA},
                          {97, VK_BLEND_FACTOR_CONSTANT_COLOR},
                          {100, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA},
                          {12, VK_BLEND_FACTOR_ONE}}) {
        EXPECT_EQ(to_vk_blend_factor(b.nvn), static_cast<uint32_t>(b.vk)) << b.nvn;
    }
    EXPECT_EQ(to_vk_blend_op(3), VK_BLEND_OP_REVERSE_SUBTRACT);
    EXPECT_EQ(to_vk_blend_op(6), VK_BLEND_OP_ADD);
    EXPECT_EQ(to_vk_cull_mode(3), VK_CULL_MODE_FRONT_AND_BACK);
    EXPECT_EQ(to_vk_cull_mode(4), VK_CULL_MODE_NONE);
    // A line loop has no Vulkan topology.
    EXPECT_EQ(to_vk_topology(2), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    EXPECT_EQ(to_vk_topology(3), VK_PRIMITIVE_TOPOLOGY_LINE_STRIP);
    EXPECT_EQ(to_vk_topology(6), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN);
    EXPECT_EQ(to_vk_topology(7), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    EXPECT_EQ(to_vk_index_type(0), static_cast<uint32_t>(VK_INDEX_TYPE_UINT8_EXT));
    EXPECT_EQ(to_vk_index_type(5), static_cast<uint32_t>(VK_INDEX_TYPE_UINT32));
    // Code 9 is no known index type and still counts as 4 bytes, the width of a 32-bit index.
    EXPECT_EQ(index_type_size(0), 1u);
    EXPECT_EQ(index_type_size(9), 4u);
}

TEST(Translation, FormatTables) {
    struct Case {
        uint32_t nvn;
        VkFormat vk;
    };
    // The cases sit at the edges of the table's runs: 80 is the last BC code, 81 and 120 bound a
    // stretch without texture formats, and 157 is one past the end. Codes 121 to 148 are left out
    // because their result depends on the ASTC policy.
    for (const Case c : {Case{0, VK_FORMAT_UNDEFINED},
                         {1, VK_FORMAT_R8_UNORM},
                         {11, VK_FORMAT_R32_UINT},
                         {37, VK_FORMAT_R8G8B8A8_UNORM},
                         {48, VK_FORMAT_R32G32B32A32_SINT},
                         {49, VK_FORMAT_S8_UINT},
                         {52, VK_FORMAT_D32_SFLOAT},
                         {54, VK_FORMAT_D32_SFLOAT_S8_UINT},
                         {57, VK_FORMAT_A4B4G4R4_UNORM_PACK16_EXT},
                         {63, VK_FORMAT_R16G16B16A16_SFLOAT},
                         {64, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32},
                         {65, VK_FORMAT_BC1_RGB_UNORM_BLOCK},
                         {80, VK_FORMAT_BC6H_UFLOAT_BLOCK},
                         {81, VK_FORMAT_UNDEFINED},
                         {120, VK_FORMAT_UNDEFINED},
                         {149, VK_FORMAT_B5G6R5_UNORM_PACK16},
                         {156, VK_FORMAT_B8G8R8A8_SRGB},
                         {157, VK_FORMAT_UNDEFINED}}) {
        EXPECT_EQ(to_vk_format(c.nvn), c.vk) << c.nvn;
    }
    // Vulkan numbers extension values as 1000000000 + (extension - 1) * 1000 + offset, so
    // extension 341 with offset 1 gives 1000340001.
    EXPECT_EQ(static_cast<uint32_t>(VK_FORMAT_A4B4G4R4_UNORM_PACK16_EXT), 1000340001u);
    // Vertex formats have a map of their own: 81 is undefined as a texture format but valid for an
    // attribute, while 37 gives the same result in both maps.
    EXPECT_EQ(to_vk_vertex_format(81), VK_FORMAT_R8_USCALED);
    EXPECT_EQ(to_vk_vertex_format(85), VK_FORMAT_R32_UINT);
    EXPECT_EQ(to_vk_vertex_format(108), VK_FORMAT_A2B10G10R10_SSCALED_PACK32);
    EXPECT_EQ(to_vk_vertex_format(37), VK_FORMAT_R8G8B8A8_UNORM);
    // Codes 48 and 49 are the border between colour and stencil. A code beyond the tables, such as
    // 200, counts as colour.
    EXPECT_EQ(format_aspect_class(49), AspectClass::Stencil);
    EXPECT_EQ(format_aspect_class(50), AspectClass::Depth);
    EXPECT_EQ(format_aspect_class(53), AspectClass::DepthStencil);
    EXPECT_EQ(format_aspect_class(48), AspectClass::Colour);
    EXPECT_EQ(format_aspect_class(200), AspectClass::Colour);
    EXPECT_EQ(vk_format_texel_bytes(VK_FORMAT_R8G8B8_UNORM), 3u);
    EXPECT_EQ(vk_format_texel_bytes(VK_FORMAT_B10G11R11_UFLOAT_PACK32), 4u);
    EXPECT_EQ(vk_format_texel_bytes(VK_FORMAT_R32G32B32_SFLOAT), 12u);
    // Zero means that the format has no single texel size: combined depth-stencil and
    // block-compressed formats both report it, so a caller must check before dividing or
    // multiplying by it.
    EXPECT_EQ(vk_format_texel_bytes(VK_FORMAT_D32_SFLOAT_S8_UINT), 0u);
    EXPECT_EQ(vk_format_texel_bytes(VK_FORMAT_BC7_UNORM_BLOCK), 0u);
    // Every table format of a plain colour code has a texel size.
    for (uint32_t code = 1; code <= 48; ++code) {
        EXPECT_NE(vk_format_texel_bytes(to_vk_format(code)), 0u) << code;
    }
}

// The first number picks the dimension and the last one selects the array form. 3D ignores the
// last number because Vulkan has no 3D array view, and a buffer, which has no image view type
// either, falls back to 2D.
TEST(Translation, ViewTypes) {
    EXPECT_EQ(view_type_for_image_dim({2, 0, 1}), VK_IMAGE_VIEW_TYPE_3D);
    EXPECT_EQ(view_type_for_image_dim({5, 0, 0}), VK_IMAGE_VIEW_TYPE_2D); // buffer
    EXPECT_EQ(view_type_for_image_dim({1, 1, 1}), VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    EXPECT_EQ(view_type_for_image_dim({0, 0, 1}), VK_IMAGE_VIEW_TYPE_1D_ARRAY);
    EXPECT_EQ(view_type_for_image_dim({3, 0, 0}), VK_IMAGE_VIEW_TYPE_CUBE);
    EXPECT_EQ(view_type_for_image_dim({3, 0, 1}), VK_IMAGE_VIEW_TYPE_CUBE_ARRAY);
}

class AstcPolicyTest : public ::testing::Test {
protected:
    // The policy set by a test outlives it, so each test puts back native ASTC with an empty list.
    // Without this, later format lookups in the same process would depend on the order of the
    // tests.
    void TearDown() override { set_astc_policy({true, 3, {}, 0}); }
};

TEST_F(AstcPolicyTest, WithoutAstcEverythingIsDecoded) {
    // Without device support the switch has no say, so every value must give the same result. The
    // cast is needed because a bare nullptr beside string literals would leave the list without
    // one deducible element type.
    for (const char* value : {static_cast<const char*>(nullptr), "srgb", "linear", "79,87"}) {
        set_astc_policy(make_astc_policy(false, value));
        // The 28 ASTC codes are 14 linear ones, 121 to 134, followed by the same 14 block sizes in
        // sRGB, 135 to 148. Decoding drops the block format but must keep the colour encoding,
        // hence the split at 135.
        for (uint32_t code = 121; code <= 148; ++code) {
            EXPECT_TRUE(astc_decoded_on_cpu(code)) << code;
            EXPECT_EQ(to_vk_format(code),
                      code < 135 ? VK_FORMAT_R8G8B8A8_UNORM : VK_FORMAT_R8G8B8A8_SRGB);
        }
    }
    EXPECT_FALSE(astc_decoded_on_cpu(120));
    EXPECT_FALSE(astc_decoded_on_cpu(149));
}

TEST_F(AstcPolicyTest, WithAstcTheSwitchChooses) {
    // A null switch means that none was given, so with device support every ASTC code keeps its
    // block format.
    set_astc_policy(make_astc_policy(true, nullptr));
    EXPECT_TRUE(astc_native());
    EXPECT_EQ(to_vk_format(121), VK_FORMAT_ASTC_4x4_UNORM_BLOCK);
    EXPECT_EQ(to_vk_format(148), VK_FORMAT_ASTC_12x12_SRGB_BLOCK);
    EXPECT_EQ(to_vk_format(128), VK_FORMAT_ASTC_8x8_UNORM_BLOCK);
    EXPECT_FALSE(astc_decoded_on_cpu(135));

    // The switch names the half to decode. Codes 135 to 148 become RGBA8 while 121 stays ASTC, so
    // astc_native() is already false when only some of the codes are decoded.
    set_astc_policy(make_astc_policy(true, "srgb"));
    EXPECT_FALSE(astc_native());
    EXPECT_EQ(to_vk_format(135), VK_FORMAT_R8G8B8A8_SRGB);
    EXPECT_EQ(to_vk_format(148), VK_FORMAT_R8G8B8A8_SRGB);
    EXPECT_EQ(to_vk_format(121), VK_FORMAT_ASTC_4x4_UNORM_BLOCK);

    set_astc_policy(make_astc_policy(true, "linear"));
    EXPECT_EQ(to_vk_format(134), VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(to_vk_format(135), VK_FORMAT_ASTC_4x4_SRGB_BLOCK);

    struct Case {
        const char* value;
        uint32_t mode;
        std::vector<uint32_t> list;
    };
    // List entries are hexadecimal with an optional 0x: "79" is 7 * 16 + 9 = 121 and "87" is 135.
    // An entry that is no ASTC code, such as "1", leaves the list empty. The last case names nine
    // codes and keeps eight, so 0x81 (129) is dropped.
    for (const Case& c :
         {Case{"srgb", 2, {}}, Case{"linear", 1, {}}, Case{"1", 3, {}},
          Case{"79,87", 3, {121, 135}}, Case{"87", 3, {135}}, Case{"0x79,0x7a", 3, {121, 122}},
          Case{"79,7a,7b,7c,7d,7e,7f,80,81", 3, {121, 122, 123, 124, 125, 126, 127, 128}}}) {
        const AstcPolicy p = make_astc_policy(true, c.value);
        EXPECT_FALSE(p.native) << c.value;
        EXPECT_EQ(p.mode, c.mode) << c.value;
        // Only the first list_count entries of the list are meaningful, so just those are copied
        // out for the comparison.
        EXPECT_EQ(std::vector<uint32_t>(p.list, p.list + p.list_count), c.list) << c.value;
    }
    // With a list, only the named codes are decoded. 122 is the direct neighbour of 121 and must
    // stay native.
    set_astc_policy(make_astc_policy(true, "79,87"));
    EXPECT_TRUE(astc_decoded_on_cpu(121));
    EXPECT_TRUE(astc_decoded_on_cpu(135));
    EXPECT_FALSE(astc_decoded_on_cpu(122));
    EXPECT_EQ(to_vk_format(122), VK_FORMAT_ASTC_5x4_UNORM_BLOCK);
}

// The sRGB codes repeat the block sizes of the linear ones in the same order, 14 codes later, so
// 140 has the shape of 126. A code outside the ASTC range reports a width of 0.
TEST(Translation, AstcBlocks) {
    EXPECT_EQ(astc_block_size(121).width, 4u);
    EXPECT_EQ(astc_block_size(140).width, 8u); // 135 + 5: 8x5
    EXPECT_EQ(astc_block_size(140).height, 5u);
    EXPECT_EQ(astc_block_size(148).height, 12u);
    EXPECT_EQ(astc_block_size(100).width, 0u);
}

// The view rule reads block sizes from the guest driver's format table.
struct FormatTable : ::testing::Environment {
    void SetUp() override { nx::fixture::install_guest_format_table(); }
};
// The initialiser runs before main, which registers the environment in time for its SetUp to run
// ahead of the first test. GoogleTest owns the object and deletes it, so nothing here may free it.
const auto* const format_table = ::testing::AddGlobalTestEnvironment(new FormatTable);

// Builds a colour image without a fixed swizzle whose Vulkan format comes from the same table the
// views use, so that the caller varies only the code and the mutable flag.
ImageFormats colour_image(uint32_t nvn, bool mutable_format) {
    return {nvn, to_vk_format(nvn), VK_IMAGE_ASPECT_COLOR_BIT, false, mutable_format};
}

// Returns what f writes to stderr. GoogleTest allows one stderr capture at a time, so calls must
// not be nested.
std::string captured(const std::function<void()>& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
}

TEST(ViewFormats, CompatibleMutableAndNot) {
    // R32_UINT viewed as R32_SFLOAT.
    std::string out = captured(
        [] { EXPECT_EQ(texture_view_format(colour_image(11, true), 10), VK_FORMAT_R32_SFLOAT); });
    EXPECT_NE(out.find("nvn/vk: texture format 0xb viewed as 0xa\n"), std::string::npos) << out;
    // Two identical requests must leave exactly one line. The pair 11 as 10 was already reported
    // for the mutable image above, so this also shows that the not-mutable line is tracked
    // separately from the ordinary one.
    out = captured([] {
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(texture_view_format(colour_image(11, false), 10), VK_FORMAT_R32_UINT);
        }
    });
    EXPECT_EQ(out, "nvn/vk: texture format 0xb viewed as 0xa, but the image is not mutable: its "
                   "own format\n");
    // The same format, no view format, fixed swizzle: the image's own.
    EXPECT_EQ(texture_view_format(colour_image(11, true), 0), VK_FORMAT_R32_UINT);
    EXPECT_EQ(texture_view_format(colour_image(11, true), 11), VK_FORMAT_R32_UINT);
    ImageFormats fixed = colour_image(1, true);
    // The Vulkan format is set by hand to differ from what code 1 maps to. The expected RGBA8 can
    // then only come from the image itself, not from a lookup of code 1 or of view code 3.
    fixed.vk_format = VK_FORMAT_R8G8B8A8_UNORM;
    fixed.fixed_swizzle = true;
    EXPECT_EQ(texture_view_format(fixed, 3), VK_FORMAT_R8G8B8A8_UNORM);
}

// A depth image keeps its format without a line even though it is mutable, whereas a colour image
// asked for a depth view (0x33 is 51) keeps its format and reports it.
TEST(ViewFormats, DepthAndIncompatibleKeepTheirOwn) {
    const ImageFormats depth{51, VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, false, true};
    std::string out =
        captured([&] { EXPECT_EQ(texture_view_format(depth, 10), VK_FORMAT_D32_SFLOAT); });
    EXPECT_EQ(out, "");
    out = captured([] {
        EXPECT_EQ(texture_view_format(colour_image(10, true), 51), VK_FORMAT_R32_SFLOAT);
        // RGBA8 and RG16F both have 4-byte texels, so this view is accepted, in contrast to the
        // refused view as 13 that follows.
        EXPECT_EQ(texture_view_format(colour_image(37, true), 17 + 0), VK_FORMAT_R16G16_SFLOAT);
        EXPECT_EQ(texture_view_format(colour_image(37, true), 13), VK_FORMAT_R8G8B8A8_UNORM);
        EXPECT_EQ(texture_view_format(colour_image(37, true), 13), VK_FORMAT_R8G8B8A8_UNORM);
    });
    EXPECT_NE(out.find("texture format 0xa viewed as 0x33 (not compatible: ignored)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("texture format 0x25 viewed as 0xd (not compatible: ignored)\n"),
              std::string::npos);
    // The first and the last match coincide only if the line occurs once. Both would also be npos
    // if it were absent, which the check before this one rules out.
    EXPECT_EQ(out.find("0xd (not compatible: ignored)\n"),
              out.rfind("0xd (not compatible: ignored)\n")); // once
}

TEST(ViewFormats, LinesStopAfterFortyPairs) {
    // Fresh pairs until the shared set holds more than 40: RGBA8 codes viewed
    // as the other 4-byte codes of distinct images.
    std::string out = captured([] {
        // 48 different image codes against the one view code 60 (0x3c) give 48 distinct pairs,
        // more than the cap of 40 even when this test runs alone.
        for (uint32_t image = 1; image <= 48; ++image) {
            texture_view_format(colour_image(image, true), image == 60 ? 1 : 60);
        }
    });
    size_t lines = 0;
    for (char ch : out) lines += ch == '\n';
    // The count is a range because pairs reported by earlier tests use up part of the cap.
    EXPECT_LE(lines, 40u);
    EXPECT_GE(lines, 30u); // the other tests of this process saw only a few pairs
    EXPECT_NE(out.find("texture format 0x1 viewed as 0x3c"), std::string::npos) << out;
    // 0x30 is 48, the last pair of the loop. At least 47 pairs come before it, so it is silent
    // however many the other tests added.
    EXPECT_EQ(out.find("texture format 0x30 viewed as 0x3c"), std::string::npos) << out;
    // The not-mutable line has no cap.
    out = captured([] { texture_view_format(colour_image(20, false), 19); });
    EXPECT_NE(out.find("but the image is not mutable"), std::string::npos);
}

// Once the CPU has decoded a BC image, its texels have the channel count of the image's own code,
// and a view can change only how they are interpreted. 73 viewed as 65 therefore stays
// single-channel R8, and 65 viewed as 73 stays RGBA8.
TEST(ViewFormats, CpuDecodedBcViews) {
    // The rule only, with the decode decision given.
    struct Case {
        uint32_t image, view;
        VkFormat expected;
    };
    // Between BC codes the view supplies the encoding: 65 viewed as 69 turns sRGB and 73 viewed as
    // 74 turns signed. The last case views 69 as 37, which is no BC code, and keeps the image's
    // sRGB.
    for (const Case c : {Case{65, 69, VK_FORMAT_R8G8B8A8_SRGB},
                         {68, 72, VK_FORMAT_R8G8B8A8_SRGB},
                         {77, 78, VK_FORMAT_R8G8B8A8_SRGB},
                         {73, 74, VK_FORMAT_R8_SNORM},
                         {75, 76, VK_FORMAT_R8G8_SNORM},
                         {73, 65, VK_FORMAT_R8_UNORM},
                         {65, 73, VK_FORMAT_R8G8B8A8_UNORM},
                         {65, 75, VK_FORMAT_R8G8B8A8_UNORM},
                         {75, 65, VK_FORMAT_R8G8_UNORM},
                         {69, 37, VK_FORMAT_R8G8B8A8_SRGB}}) {
        const BcViewFormat f = bc_view_format_for(c.image, true, c.view);
        EXPECT_TRUE(f.applies);
        EXPECT_EQ(f.vk_format, static_cast<uint32_t>(c.expected)) << c.image << " as " << c.view;
    }
    // The rule stands aside when the image is not decoded, for the pair 79 and 80, and when the
    // image itself is not a BC format, even if the view is.
    EXPECT_FALSE(bc_view_format_for(65, false, 69).applies);
    EXPECT_FALSE(bc_view_format_for(79, true, 80).applies);
    EXPECT_FALSE(bc_view_format_for(37, true, 65).applies);
}

} // namespace
} // namespace nx::nvn
