// ASTC (LDR profile) decoded on the CPU into 8-bit RGBA texels, for devices
// or switches that do not sample ASTC natively. Blocks that cannot be decoded
// come out opaque magenta and are counted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

inline constexpr uint8_t kAstcErrorColour[4] = {255, 0, 255, 255};

// One 16-byte block into block width × block height RGBA texels, row by row.
// False (and the error colour in every texel) for a block that is illegal,
// reserved, HDR or otherwise outside the LDR profile.
bool decode_astc_block(const uint8_t* block, uint32_t block_width, uint32_t block_height, bool srgb,
                       uint8_t* texels);

// Blocks stored row by row, layer after layer; the texels inside the image go
// to tightly packed RGBA rows, layers one after another. Large images are
// split across threads. Returns the number of invalid blocks.
uint64_t decode_astc_image(const uint8_t* blocks, uint32_t width, uint32_t height, uint32_t layers,
                           uint32_t block_width, uint32_t block_height, bool srgb,
                           uint8_t* destination);

// Images of at least this many blocks are split across threads.
inline constexpr uint64_t kAstcThreadedBlocks = 8192;
// Parts an image is split into on a machine with this many hardware threads.
uint32_t astc_decode_parts(uint32_t hardware_threads);
// The same with a given thread count, so the split can be checked on any
// machine; 0 uses the machine's.
uint64_t decode_astc_image_parts(const uint8_t* blocks, uint32_t width, uint32_t height,
                                 uint32_t layers, uint32_t block_width, uint32_t block_height,
                                 bool srgb, uint8_t* destination, uint32_t parts);

} // namespace nx::nvn
