// The GPU's block-linear texture layout: 512-byte GOBs (64 bytes × 8 rows)
// stacked into blocks several GOBs high, blocks side by side across a row.
// Sizes for the storage queries, and the untiling of a whole mip chain into
// packed linear rows for the uploader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nx::nvn {

inline constexpr uint32_t kGobBytesWide = 64;
inline constexpr uint32_t kGobRows = 8;
inline constexpr uint32_t kGobBytes = 512;

// Offset of byte x (0..63) of row y (0..7) inside its GOB.
constexpr uint32_t gob_offset(uint32_t x, uint32_t y) {
    return (x / 32) * 256 + (y / 2) * 64 + ((x % 32) / 16) * 32 + (y % 2) * 16 + (x % 16);
}

// Level-0 block height in GOBs for a level of `rows` rows of format blocks:
// the smallest power of two holding ceil(rows / 8) GOBs, at most 16.
uint32_t gob_block_height(uint64_t rows);
// A smaller level's block height: its own rule (at most 32), never more than
// level 0's.
uint32_t level_block_height(uint64_t rows, uint32_t level0_block_height);
// An explicit block height rounded down to a power of two, 1 to 32.
uint32_t clamp_block_height(uint32_t block_height);

// Bytes of one level: align(row bytes, 64) × align(rows, 8 × block height),
// times the block-depth layers a volume needs.
uint64_t block_linear_level_size(uint64_t width_blocks, uint64_t height_blocks, uint64_t depth,
                                 uint64_t bytes_per_block, uint32_t block_height,
                                 uint32_t block_depth);

struct BlockLinearLevel {
    uint64_t linear_offset;     // start in the packed linear output
    uint64_t linear_layer_size; // one layer of the level, packed
    uint64_t tiled_offset;      // start inside one layer of the tiled source
    uint32_t width, height;     // texels
    uint32_t width_blocks, height_blocks;
    uint32_t block_height; // GOBs
};

struct BlockLinearLayout {
    std::vector<BlockLinearLevel> levels;
    uint32_t layers = 1;
    uint64_t tiled_layer_stride = 0;
    uint64_t tiled_size = 0; // bytes the tiled source must hold
    uint64_t linear_size = 0;
};

// In the linear output each level holds all its layers one after another; in
// the tiled source each layer holds its whole mip chain. `block_height` 0
// derives level 0's from its height.
BlockLinearLayout block_linear_layout(uint32_t width, uint32_t height, uint32_t layers,
                                      uint32_t levels, uint32_t format_block_width,
                                      uint32_t format_block_height, uint32_t bytes_per_block,
                                      uint32_t block_height);

// Untiles one level (or one volume) into packed rows; the source must hold
// the level's whole block-linear size.
void deswizzle_level(const uint8_t* source, uint8_t* destination, uint32_t width_blocks,
                     uint32_t height_blocks, uint32_t depth, uint32_t bytes_per_block,
                     uint32_t block_height, uint32_t block_depth);

// Untiles every level and layer into `destination` (resized to the linear
// size). Empty when the layout has no levels or the source is too short.
std::vector<BlockLinearLevel>
deswizzle_texture(const uint8_t* source, size_t source_length, uint32_t width, uint32_t height,
                  uint32_t layers, uint32_t levels, uint32_t format_block_width,
                  uint32_t format_block_height, uint32_t bytes_per_block,
                  std::vector<uint8_t>& destination, uint32_t block_height);

} // namespace nx::nvn
