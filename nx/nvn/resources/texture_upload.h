// The pieces of texture upload that callers and tests reach beside
// upload_texture itself (gpu_image.h): the guard that keeps a copy from
// reading past what was staged, the exact widening of packed 11-11-10 floats,
// the ASTC level decoding with its statistics, and the staging choice.
#pragma once

#include "nx/nvn/resources/block_linear.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nx::nvn {

class Texture;

// True when the staged bytes cover every byte the regions read (or the
// guard is switched off). A short stage logs once per format. A row length
// below a region's width reads rows that overlap, which Vulkan refuses: it
// fails too.
bool upload_guard(const Texture& texture, const VkBufferImageCopy* regions, uint32_t region_count,
                  uint64_t base_offset, uint64_t staged_bytes, uint32_t block_width,
                  uint32_t block_height, uint32_t texel_bytes);

// Packed 11-11-10 unsigned floats to four halves each (R, G, B, 1.0). The
// exponent bias is the same, so every value, infinity and NaN is kept.
void widen_r11g11b10(const uint32_t* source, uint16_t* destination, size_t count);

// Replaces untiled ASTC levels (each holding `layers` layers) with RGBA8
// texels and their new level records; a level whose source is short stays
// zero.
void decode_astc_levels(uint32_t nvn_format, std::vector<uint8_t>& bytes,
                        std::vector<BlockLinearLevel>& levels, uint32_t layers,
                        uint32_t block_width, uint32_t block_height);

struct AstcStatistics {
    uint64_t textures;
    uint64_t decoded_bytes;
    uint64_t decode_ns;
    uint64_t invalid_blocks;
};
AstcStatistics astc_statistics();

// Whether an upload of `size` bytes goes to a dedicated staging buffer
// rather than the upload ring.
bool wants_dedicated_staging(uint64_t size);

} // namespace nx::nvn
