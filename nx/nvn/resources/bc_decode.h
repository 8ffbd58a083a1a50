// BC1 to BC5 and BC7 decoded on the CPU, and which BC textures are decoded
// rather than sampled natively, into which Vulkan format. BC6H always stays
// native.
#pragma once

#include <cstdint>

namespace nx::nvn {

struct ImageFormats;

// NVN codes 65 to 78, the BC formats this decoder covers.
constexpr bool is_cpu_bc_format(uint32_t nvn_format) {
    return nvn_format >= 65 && nvn_format <= 78;
}

// Device creation says whether the device samples BC (its textureCompressionBC
// feature); until then BC counts as native.
void set_device_samples_bc(bool samples_bc);

// True for codes 65 to 78 when NX_FORCE_BC_DECODE is set or the device does
// not sample BC.
bool bc_decoded_on_cpu(uint32_t nvn_format);
// The format a decoded image is created in (R8G8B8A8_UNORM outside the table).
uint32_t bc_decoded_format(uint32_t nvn_format);
uint32_t bc_decoded_texel_bytes(uint32_t nvn_format);
// 8 for BC1 and BC4, 16 for the others.
uint32_t bc_block_bytes(uint32_t nvn_format);

struct BcViewFormat {
    bool applies;
    uint32_t vk_format;
};
// The format of a view of a CPU-decoded BC image as another NVN format.
BcViewFormat bc_view_format(const ImageFormats& image, uint32_t view_nvn_format);
// The same rule with the decision whether the image is decoded given.
BcViewFormat bc_view_format_for(uint32_t image_nvn_format, bool image_decoded,
                                uint32_t view_nvn_format);

// One block into 16 RGBA texels (row by row).
void decode_bc_block(uint32_t nvn_format, const uint8_t* block, uint8_t rgba[64]);

// layers × ceil(height / 4) × ceil(width / 4) blocks into tightly packed rows
// of 1 (BC4), 2 (BC5) or 4 bytes per texel, layers one after another.
void decode_bc_image(uint32_t nvn_format, const uint8_t* blocks, uint32_t width, uint32_t height,
                     uint32_t layers, uint8_t* destination);

} // namespace nx::nvn
