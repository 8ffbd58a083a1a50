// NVN texture and vertex formats as Vulkan formats: the format tables, the
// aspect class and texel size of a format, the image-view type of a shader
// image, the view-format rule, and the policy deciding which ASTC formats are
// decoded on the CPU. Pure except the policy (set once at device creation)
// and the view rule's two logging sets.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace nx::nvn {

// 0 colour, 1 depth, 2 stencil, 3 depth and stencil.
enum class AspectClass : uint8_t { Colour = 0, Depth = 1, Stencil = 2, DepthStencil = 3 };

VkFormat to_vk_format(uint32_t nvn_format);
// Codes 81 to 108 are the integer-to-float attribute formats; the rest are
// texture formats.
VkFormat to_vk_vertex_format(uint32_t nvn_format);
AspectClass format_aspect_class(uint32_t nvn_format);
// Bytes per texel of uncompressed colour, depth and stencil formats; 0 where
// none applies (block-compressed and combined depth-stencil formats).
uint32_t vk_format_texel_bytes(VkFormat format);
// How a format's texels reach a shader: as floats (normalised, scaled, sRGB,
// float and depth formats alike), or as unsigned or signed integers. A blit
// converts only between formats of one kind, and integers are never
// filtered.
enum class FormatNumbers : uint8_t { Float = 0, Uint = 1, Sint = 2 };
FormatNumbers vk_format_numbers(VkFormat format);

// NVN codes 121 to 134 (linear) and 135 to 148 (sRGB) are ASTC.
constexpr bool is_astc_format(uint32_t nvn_format) {
    return nvn_format >= 121 && nvn_format <= 148;
}
struct AstcBlock {
    uint32_t width, height;
};
// The block of an ASTC code; 0 × 0 for other codes.
AstcBlock astc_block_size(uint32_t nvn_format);

// Called once by device creation with whether the device samples ASTC LDR.
void init_astc_policy(bool device_samples_astc);
bool astc_native();
bool astc_decoded_on_cpu(uint32_t nvn_format);

// What the policy holds, for its tests and the capability report.
struct AstcPolicy {
    bool native;
    uint32_t mode; // bit 0 linear, bit 1 sRGB
    uint32_t list[8];
    uint32_t list_count;
};
AstcPolicy astc_policy();
// The policy a device and a value of NX_ASTC_DECODE (null: unset) give.
AstcPolicy make_astc_policy(bool device_samples_astc, const char* astc_decode);
// Replaces the policy; device creation's path and tests only.
void set_astc_policy(const AstcPolicy& policy);

// What the view-format rule needs of an image (the GPU image supplies it).
struct ImageFormats {
    uint32_t nvn_format;
    VkFormat vk_format;
    uint32_t aspect_mask;
    bool fixed_swizzle; // an R8 texture stored as R8G8B8A8
    bool mutable_format;
};
// Block sizes of both formats come from the guest driver's format table.
VkFormat texture_view_format(const ImageFormats& image, uint32_t view_nvn_format);

// A reflected shader image type: SPIR-V Dim, depth flag, arrayed flag.
struct ShaderImageType {
    uint8_t dim;
    uint8_t depth;
    uint8_t arrayed;
};
VkImageViewType view_type_for_image_dim(ShaderImageType type);

} // namespace nx::nvn
