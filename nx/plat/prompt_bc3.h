// BC3 blocks for the composed prompt art: a bounding-box encoder (fast and
// deterministic, good enough for flat icon art) and the decode the
// composition reads the game's texels with.
#pragma once

#include "nx/plat/prompt_canvas.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nx::plat {

inline constexpr size_t kBc3BlockBytes = 16;

// One block from 4x4 RGBA8 pixels starting at `pixels`, rows `stride` bytes
// apart.
void encode_bc3_block(const uint8_t* pixels, size_t stride, uint8_t out[16]);
// Width and height multiples of 4; blocks in row order, width / 4 per row.
std::vector<uint8_t> encode_bc3_image(const PromptCanvas& canvas);

// Decodes width x height BC3 texels (multiples of 4) into a canvas; false,
// leaving the canvas alone, when `size` is not the texel size.
bool decode_bc3_image(const uint8_t* texels, size_t size, uint32_t width, uint32_t height,
                      PromptCanvas& out);

} // namespace nx::plat
