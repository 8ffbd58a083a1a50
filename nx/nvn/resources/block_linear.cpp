/*
 * Computes where each mip level and layer lies in a block-linear texture and copies it out into
 * packed linear rows. block_linear_layout works out block heights, offsets and sizes;
 * deswizzle_texture checks the source length against that layout, sizes the output and calls
 * deswizzle_level for every level and layer. deswizzle_level goes GOB by GOB, with a fixed-size
 * copy for full GOBs and a clipped one for the right and bottom edges. The size formula and the
 * copy loop share the same rounding and must change together.
 */
#include "nx/nvn/resources/block_linear.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace nx::nvn {
namespace {

// Yields 1 for n = 0. The cap has to be a power of two itself, or the doubling could step past it;
// callers pass 16 and 32.
uint32_t power_of_two_at_least(uint64_t n, uint32_t cap) {
    uint32_t p = 1;
    while (p < n && p < cap) p <<= 1;
    return p;
}

// b must not be 0, and a + b - 1 must fit in 64 bits.
uint64_t ceil_div(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}

uint64_t align_up(uint64_t v, uint64_t a) {
    return ceil_div(v, a) * a;
}

// One row's four 16-byte pieces inside a GOB start at these offsets from the
// row's first piece.
constexpr uint32_t kPiece[4] = {0, 32, 256, 288};

inline void copy16(uint8_t* d, const uint8_t* s) {
    std::memcpy(d, s, 16);
}

// A whole GOB of 8 rows: 32 pieces, unrolled at compile time.
template <size_t... R>
inline void copy_full_gob(uint8_t* d, size_t pitch, const uint8_t* gob, std::index_sequence<R...>) {
    ((copy16(d + R * pitch + 0, gob + gob_offset(0, R)),
      copy16(d + R * pitch + 16, gob + gob_offset(16, R)),
      copy16(d + R * pitch + 32, gob + gob_offset(32, R)),
      copy16(d + R * pitch + 48, gob + gob_offset(48, R))),
     ...);
}

// Copies a clipped GOB: `rows` up to 8 and `bytes` up to 64, with the last piece cut short. 40
// bytes become pieces of 16, 16 and 8 from offsets 0, 32 and 256, so nothing is written past the
// end of the output row.
inline void copy_gob_rows(uint8_t* d, size_t pitch, const uint8_t* gob, uint32_t rows,
                          uint32_t bytes) {
    for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t* row = gob + gob_offset(0, r);
        uint8_t* out = d + r * pitch;
        for (uint32_t k = 0; k * 16 < bytes; ++k) {
            std::memcpy(out + k * 16, row + kPiece[k], std::min<uint32_t>(16, bytes - k * 16));
        }
    }
}

} // namespace

// 100 rows need 13 GOBs and get 16; 0 rows get 1.
uint32_t gob_block_height(uint64_t rows) {
    return power_of_two_at_least(ceil_div(rows, kGobRows), 16);
}

// With a level-0 height of 16, a level of 20 rows needs 3 GOBs and gets 4. Lower levels thus
// shrink their blocks as they get shorter.
uint32_t level_block_height(uint64_t rows, uint32_t level0_block_height) {
    return std::min(power_of_two_at_least(ceil_div(rows, kGobRows), 32), level0_block_height);
}

// 0 and 1 give 1, 5 gives 4, and anything from 32 up gives 32.
uint32_t clamp_block_height(uint32_t block_height) {
    uint32_t p = 1;
    while (p * 2 <= block_height && p < 32) p <<= 1;
    return p;
}

uint64_t block_linear_level_size(uint64_t width_blocks, uint64_t height_blocks, uint64_t depth,
                                 uint64_t bytes_per_block, uint32_t block_height,
                                 uint32_t block_depth) {
    const uint64_t bh = std::max<uint32_t>(block_height, 1);
    const uint64_t bd = std::max<uint32_t>(block_depth, 1);
    const uint64_t columns = ceil_div(width_blocks * bytes_per_block, kGobBytesWide);
    const uint64_t block_rows = ceil_div(height_blocks, kGobRows * bh);
    // Whole blocks are counted even where the level fills part of one. 100 × 100 texels of 4 bytes
    // at block height 16 take 7 columns and 1 block row: 7 * 512 * 16 = 57344 bytes.
    return columns * kGobBytes * block_rows * bh * bd * ceil_div(std::max<uint64_t>(depth, 1), bd);
}

// Returns a layout without levels when a dimension or the texel size is 0, which deswizzle_texture
// treats as failure. Zero layers or levels count as one.
BlockLinearLayout block_linear_layout(uint32_t width, uint32_t height, uint32_t layers,
                                      uint32_t levels, uint32_t format_block_width,
                                      uint32_t format_block_height, uint32_t bytes_per_block,
                                      uint32_t block_height) {
    BlockLinearLayout out;
    if (width == 0 || height == 0 || format_block_width == 0 || format_block_height == 0 ||
        bytes_per_block == 0) {
        return out;
    }
    levels = std::max(levels, 1u);
    out.layers = std::max(layers, 1u);
    const uint32_t b0 = block_height != 0 ? clamp_block_height(block_height)
                                          : gob_block_height(ceil_div(height, format_block_height));
    // Each level starts where a texel of the format is aligned for the copy
    // into the image: a multiple of both the texel and 16 bytes.
    uint64_t align = bytes_per_block;
    while (align % 16 != 0) align += bytes_per_block;
    uint64_t tiled = 0, linear = 0;
    out.levels.reserve(levels);
    for (uint32_t i = 0; i < levels; ++i) {
        BlockLinearLevel l{};
        // The shift is held at 31 because shifting a 32-bit value by 32 or more is undefined; the
        // size then stays at 1.
        l.width = std::max(width >> std::min(i, 31u), 1u);
        l.height = std::max(height >> std::min(i, 31u), 1u);
        l.width_blocks = static_cast<uint32_t>(ceil_div(l.width, format_block_width));
        l.height_blocks = static_cast<uint32_t>(ceil_div(l.height, format_block_height));
        l.block_height = level_block_height(l.height_blocks, b0);
        // Only the linear side is padded between levels: 12-byte texels give an alignment of 48.
        // Tiled levels follow each other directly.
        linear = align_up(linear, align);
        l.linear_offset = linear;
        l.linear_layer_size = uint64_t{l.height_blocks} * l.width_blocks * bytes_per_block;
        l.tiled_offset = tiled;
        tiled += block_linear_level_size(l.width_blocks, l.height_blocks, 1, bytes_per_block,
                                         l.block_height, 1);
        linear += l.linear_layer_size * out.layers;
        out.levels.push_back(l);
    }
    // Each layer starts on a level-0 block boundary, but the last one needs no padding after it.
    // 64 × 64 texels of 4 bytes with 3 levels take 16384 + 4096 + 1024 = 21504 bytes per layer and
    // a stride of 24576, so two layers need 46080.
    out.tiled_layer_stride = align_up(tiled, uint64_t{kGobBytes} * b0);
    out.tiled_size = tiled + uint64_t{out.layers - 1} * out.tiled_layer_stride;
    out.linear_size = linear;
    return out;
}

// Trusts the caller for both buffer sizes; block_height and block_depth must be those the source
// was laid out with, as they set every stride below.
void deswizzle_level(const uint8_t* source, uint8_t* destination, uint32_t width_blocks,
                     uint32_t height_blocks, uint32_t depth, uint32_t bytes_per_block,
                     uint32_t block_height, uint32_t block_depth) {
    if (depth == 0 || height_blocks == 0 || width_blocks == 0 || bytes_per_block == 0 ||
        source == nullptr || destination == nullptr) {
        return;
    }
    const size_t bh = std::max<uint32_t>(block_height, 1);
    const size_t bd = std::max<uint32_t>(block_depth, 1);
    const size_t pitch = size_t{width_blocks} * bytes_per_block;
    const size_t slice_pitch = pitch * height_blocks;
    const size_t full_columns = pitch / kGobBytesWide;
    const uint32_t tail = static_cast<uint32_t>(pitch % kGobBytesWide);
    // One block, a GOB wide, is stored contiguously, so stepping one column to the right skips the
    // whole block and not just 512 bytes.
    const size_t column_bytes = kGobBytes * bh * bd;
    const size_t columns = full_columns + (tail != 0 ? 1 : 0);
    const size_t block_row_bytes = columns * column_bytes;
    const size_t block_rows = ceil_div(height_blocks, kGobRows * bh);
    const size_t depth_row_bytes = block_rows * block_row_bytes;
    for (size_t z = 0; z < depth; ++z) {
        // Slices of one block lie bh GOBs apart inside it; after bd slices the next full layer of
        // blocks begins. With bd = 4, slice 5 is the second slice of the second layer.
        const uint8_t* slice = source + (z / bd) * depth_row_bytes + (z % bd) * kGobBytes * bh;
        uint8_t* out_slice = destination + z * slice_pitch;
        for (size_t y = 0; y < height_blocks; y += kGobRows) {
            const size_t gob_row = y / kGobRows;
            // Picks the block row, then the GOB within the block. With bh = 4, GOB row 6 is the
            // third GOB of the second block row.
            const uint8_t* row_start =
                slice + (gob_row / bh) * block_row_bytes + (gob_row % bh) * kGobBytes;
            uint8_t* out = out_slice + y * pitch;
            const uint32_t rows = static_cast<uint32_t>(std::min<size_t>(8, height_blocks - y));
            if (rows == kGobRows) {
                for (size_t c = 0; c < full_columns; ++c) {
                    copy_full_gob(out + c * kGobBytesWide, pitch, row_start + c * column_bytes,
                                  std::make_index_sequence<kGobRows>{});
                }
            } else {
                for (size_t c = 0; c < full_columns; ++c) {
                    copy_gob_rows(out + c * kGobBytesWide, pitch, row_start + c * column_bytes,
                                  rows, kGobBytesWide);
                }
            }
            // The last column is stored as a full GOB even if the row ends inside it, so just the
            // `tail` bytes are taken.
            if (tail != 0) {
                copy_gob_rows(out + full_columns * kGobBytesWide, pitch,
                              row_start + full_columns * column_bytes, rows, tail);
            }
        }
    }
}

std::vector<BlockLinearLevel>
deswizzle_texture(const uint8_t* source, size_t source_length, uint32_t width, uint32_t height,
                  uint32_t layers, uint32_t levels, uint32_t format_block_width,
                  uint32_t format_block_height, uint32_t bytes_per_block,
                  std::vector<uint8_t>& destination, uint32_t block_height) {
    const BlockLinearLayout layout =
        block_linear_layout(width, height, layers, levels, format_block_width, format_block_height,
                            bytes_per_block, block_height);
    // Checked before the destination is touched, so a failed call leaves the caller's buffer as it
    // was. It is also the one length check that covers the reads in deswizzle_level.
    if (source == nullptr || layout.levels.empty() || source_length < layout.tiled_size) {
        return {};
    }
    // Zero filling gives the alignment gaps between levels a defined content.
    destination.assign(layout.linear_size, 0);
    for (const BlockLinearLevel& l : layout.levels) {
        for (uint32_t k = 0; k < layout.layers; ++k) {
            // The nesting differs on the two sides: the source steps by whole mip chains per
            // layer, the output by single layers within a level.
            deswizzle_level(source + k * layout.tiled_layer_stride + l.tiled_offset,
                            destination.data() + l.linear_offset + k * l.linear_layer_size,
                            l.width_blocks, l.height_blocks, 1, bytes_per_block, l.block_height, 1);
        }
    }
    return layout.levels;
}

} // namespace nx::nvn
