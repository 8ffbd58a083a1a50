// Block-linear layout: the sizes of the storage rule and untiling checked
// against a per-byte address formula.
#include "nx/nvn/resources/block_linear.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <random>
#include <vector>

namespace nx::nvn {
namespace {

TEST(BlockLinear, GobPiecesOfTheFirstTwoRows) {
    // A GOB stores each row in 16-byte pieces that are not adjacent: bytes 16 to 31 of row 0 start
    // at 32, because row 1's first piece takes 16 to 31. Row 1 is row 0 moved by 16, so its piece
    // at x = 48 sits at 288 + 16 = 304.
    const uint32_t row0[4] = {0, 32, 256, 288}, row1[4] = {16, 48, 272, 304};
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(gob_offset(16 * k, 0), row0[k]);
        EXPECT_EQ(gob_offset(16 * k, 1), row1[k]);
    }
    // Every byte of a GOB has its own place.
    std::vector<int> seen(512, 0);
    // 64 bytes by 8 rows hit 512 slots. With a count of exactly one in every slot, the mapping has
    // neither overlaps nor holes.
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 64; ++x) ++seen[gob_offset(x, y)];
    }
    for (int n : seen) EXPECT_EQ(n, 1);
}

TEST(BlockLinear, BlockHeightRules) {
    struct Case {
        uint32_t rows, expected;
    };
    // The rule takes the rows in GOBs of 8, rounded up, then the next power of two, at most 16. 65
    // rows are 9 GOBs and give 16, while 129 rows are 17 GOBs and stop at the cap.
    for (const Case c : {Case{1, 1},
                         {8, 1},
                         {9, 2},
                         {64, 8},
                         {65, 16},
                         {120, 16},
                         {121, 16},
                         {129, 16},
                         {4096, 16}}) {
        EXPECT_EQ(gob_block_height(c.rows), c.expected) << c.rows;
    }
    // The second argument is the cap: 3000 rows are 375 GOBs and stop at 32, while 17 rows are 3
    // GOBs and give 4 under a cap of 16.
    EXPECT_EQ(level_block_height(300, 16), 16u);
    EXPECT_EQ(level_block_height(17, 16), 4u);
    EXPECT_EQ(level_block_height(3000, 32), 32u);
    // Clamping rounds down to a power of two between 1 and 32, the opposite direction from the
    // rule by rows.
    EXPECT_EQ(clamp_block_height(3), 2u);
    EXPECT_EQ(clamp_block_height(33), 32u);
    EXPECT_EQ(clamp_block_height(0), 1u);
    // An explicit block height replaces level 0's rule, rounded down.
    EXPECT_EQ(block_linear_layout(64, 64, 1, 1, 1, 1, 4, 3).levels[0].block_height, 2u);
}

TEST(BlockLinear, LayoutTable) {
    // 64 × 64 × 4 B: block height 8, 4 GOB columns.
    BlockLinearLayout l = block_linear_layout(64, 64, 1, 1, 1, 1, 4, 0);
    ASSERT_EQ(l.levels.size(), 1u);
    EXPECT_EQ(l.levels[0].block_height, 8u);
    // 64 texels of 4 bytes are 256 bytes, or 4 columns of 64. 4 columns * 8 GOBs * 512 bytes =
    // 16384.
    EXPECT_EQ(l.tiled_size, 16384u);
    EXPECT_EQ(block_linear_level_size(64, 64, 1, 4, 8, 1), 16384u);
    EXPECT_EQ(l.tiled_layer_stride % 4096, 0u); // alignment 512 × 8

    // 100 × 10 × 4 B: 7 columns, block height 2.
    l = block_linear_layout(100, 10, 1, 1, 1, 1, 4, 0);
    EXPECT_EQ(l.levels[0].block_height, 2u);
    // A row of 400 bytes needs 7 columns, and 7 * 2 * 512 = 7168. The linear copy has no such
    // padding: 400 * 10 = 4000.
    EXPECT_EQ(l.tiled_size, 7168u);
    EXPECT_EQ(l.linear_size, 4000u);

    // Levels start at multiples of the texel and 16 bytes.
    l = block_linear_layout(5, 3, 1, 3, 1, 1, 12, 0);
    ASSERT_EQ(l.levels.size(), 3u);
    // Level 0 takes 5 * 3 * 12 = 180 bytes. The next level must start at a multiple of both 12 and
    // 16, so the step is 48.
    EXPECT_EQ(l.levels[1].linear_offset, 192u); // 180 rounded up to 48
    EXPECT_EQ(l.levels[2].width, 1u);
    l = block_linear_layout(3, 1, 1, 2, 1, 1, 4, 0);
    EXPECT_EQ(l.levels[1].linear_offset, 16u);

    // Two layers: layer 1 at the chain rounded up to 512 × B0.
    l = block_linear_layout(64, 64, 2, 7, 1, 1, 4, 0);
    // The seven levels take 16384 + 4096 + 1024 + 4 * 512 = 23552 bytes, and the stride rounds
    // that up to 24576. The total is one stride plus one unrounded chain, 48128, because the last
    // layer gets no padding.
    uint64_t chain = 0;
    for (const BlockLinearLevel& v : l.levels) {
        EXPECT_EQ(v.tiled_offset, chain);
        chain += block_linear_level_size(v.width_blocks, v.height_blocks, 1, 4, v.block_height, 1);
    }
    EXPECT_EQ(l.tiled_layer_stride, (chain + 4095) / 4096 * 4096);
    EXPECT_EQ(l.tiled_size, chain + l.tiled_layer_stride);

    // Compressed formats count in blocks: 10 × 10 of 4 × 4 blocks is 3 × 3.
    l = block_linear_layout(10, 10, 1, 1, 4, 4, 16, 0);
    EXPECT_EQ(l.levels[0].width_blocks, 3u);
    EXPECT_EQ(l.levels[0].height_blocks, 3u);
    EXPECT_EQ(l.linear_size, 144u);

    // A zero extent or a zero block size gives a layout without levels, so callers must check for
    // that before reading levels[0].
    EXPECT_TRUE(block_linear_layout(0, 4, 1, 1, 1, 1, 4, 0).levels.empty());
    EXPECT_TRUE(block_linear_layout(4, 4, 1, 1, 1, 1, 0, 0).levels.empty());
    // A volume: depth slices of block depth 1 follow one another.
    EXPECT_EQ(block_linear_level_size(64, 64, 3, 4, 8, 1), 3u * 16384u);
}

// Where byte x of row y of a level sits in its tiled source.
uint64_t tiled_address(uint64_t x, uint64_t y, uint64_t row_bytes, uint32_t bh) {
    const uint64_t columns = (row_bytes + 63) / 64;
    const uint64_t gob_row = y / 8;
    return (gob_row / bh) * columns * 512 * bh + (x / 64) * 512 * bh + (gob_row % bh) * 512 +
           gob_offset(static_cast<uint32_t>(x % 64), static_cast<uint32_t>(y % 8));
}

// A source buffer that ends where a no-access page begins, so any read past
// its end faults.
struct FencedSource {
    uint8_t* base = nullptr;
    size_t reserved = 0;
    uint8_t* data = nullptr;
    explicit FencedSource(size_t size) {
        const size_t page = 4096;
        // The size is rounded up to whole pages and one more page is reserved behind them. That
        // last page is never committed, so touching it faults.
        const size_t body = (size + page - 1) / page * page;
        reserved = body + page;
        base = static_cast<uint8_t*>(VirtualAlloc(nullptr, reserved, MEM_RESERVE, PAGE_NOACCESS));
        if (body) VirtualAlloc(base, body, MEM_COMMIT, PAGE_READWRITE);
        // The data is pushed against the fence rather than placed at the start: 7168 bytes in an
        // 8192-byte body begin at base + 1024. As a result data may be unaligned, and it is not
        // the pointer to free.
        data = base + body - size;
    }
    // MEM_RELEASE requires a size of 0 and the address that the reservation returned, which is why
    // base is kept beside data.
    ~FencedSource() { VirtualFree(base, 0, MEM_RELEASE); }
};

TEST(BlockLinear, LevelShapesMatchTheAddressFormula) {
    struct Case {
        uint32_t wb, hb, bpb;
    };
    // A 4 × 4 texture of 4-byte texels (partial column only), a full GOB,
    // a partial last column and a partial last row group.
    for (const Case c : {Case{4, 4, 4}, {16, 8, 4}, {100, 10, 4}, {7, 19, 12}}) {
        const uint32_t bh = gob_block_height(c.hb);
        const uint64_t row_bytes = uint64_t{c.wb} * c.bpb;
        // For 7 x 19 blocks of 12 bytes, a row is 84 bytes, so 2 columns, and 19 rows give block
        // height 4, which makes 2 * 4 * 512 = 4096 bytes.
        const uint64_t size = block_linear_level_size(c.wb, c.hb, 1, c.bpb, bh, 1);
        FencedSource src(size);
        // i * 131 alone repeats every 256 bytes. Adding i >> 8 shifts each run of 256 by one, so a
        // piece taken from 256 bytes away is noticed.
        for (uint64_t i = 0; i < size; ++i) src.data[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
        std::vector<uint8_t> dst(row_bytes * c.hb);
        deswizzle_level(src.data, dst.data(), c.wb, c.hb, 1, c.bpb, bh, 1);
        for (uint64_t y = 0; y < c.hb; ++y) {
            for (uint64_t x = 0; x < row_bytes; ++x) {
                ASSERT_EQ(dst[y * row_bytes + x], src.data[tiled_address(x, y, row_bytes, bh)])
                    << c.wb << "x" << c.hb << " byte " << x << "," << y;
            }
        }
    }
}

TEST(BlockLinear, UntilingEqualsTheAddressFormula) {
    // The fixed seed gives the same 60 shapes on every run, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        const uint32_t w = 1 + rng() % 300, h = 1 + rng() % 300;
        const uint32_t bpb = 1 + rng() % 16;
        const uint32_t levels = 1 + rng() % 5, layers = 1 + rng() % 3;
        // About half of the rounds pass 0, which leaves the block height to the rule. The others
        // pass 1 to 32, including values that are not powers of two and must be rounded down.
        const uint32_t explicit_bh = rng() % 2 ? 1 + rng() % 32 : 0;
        const BlockLinearLayout layout =
            block_linear_layout(w, h, layers, levels, 1, 1, bpb, explicit_bh);
        FencedSource src(layout.tiled_size);
        for (uint64_t i = 0; i < layout.tiled_size; ++i) {
            src.data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        }
        std::vector<uint8_t> out;
        const std::vector<BlockLinearLevel> records = deswizzle_texture(
            src.data, layout.tiled_size, w, h, layers, levels, 1, 1, bpb, out, explicit_bh);
        ASSERT_EQ(records.size(), levels);
        ASSERT_EQ(out.size(), layout.linear_size);
        // The level offsets from the storage rule, independently.
        const uint32_t b0 = explicit_bh ? clamp_block_height(explicit_bh) : gob_block_height(h);
        uint64_t tiled = 0;
        for (uint32_t i = 0; i < levels; ++i) {
            const BlockLinearLevel& l = records[i];
            const uint32_t lw = std::max(w >> i, 1u), lh = std::max(h >> i, 1u);
            // No level is taller than b0, and each shrinks to what its own rows need. The cap is
            // 32 here so that an explicit 32 is not cut to 16. Level 0 shrinks too: 64 rows with
            // an explicit 32 give 8.
            const uint32_t bi = std::min(b0, level_block_height(lh, 32));
            ASSERT_EQ(l.block_height, bi);
            ASSERT_EQ(l.tiled_offset, tiled);
            const uint64_t row_bytes = uint64_t{lw} * bpb;
            for (uint32_t k = 0; k < layers; ++k) {
                for (uint64_t y = 0; y < lh; ++y) {
                    for (uint64_t x = 0; x < row_bytes; ++x) {
                        // The two sides nest differently. The tiled source holds a whole mip chain
                        // per layer, while the linear output holds all layers of one level
                        // together before the next level starts.
                        const uint64_t from = k * layout.tiled_layer_stride + tiled +
                                              tiled_address(x, y, row_bytes, bi);
                        const uint64_t to =
                            l.linear_offset + k * l.linear_layer_size + y * row_bytes + x;
                        ASSERT_EQ(out[to], src.data[from])
                            << "round " << round << " level " << i << " layer " << k;
                    }
                }
            }
            // Advances by the padded level: row bytes up to a multiple of 64, rows up to a
            // multiple of 8 * bi. For 400 bytes, 10 rows and bi 2 that is 448 * 16 = 7168.
            tiled += ((row_bytes + 63) / 64 * 64) * ((lh + 8 * bi - 1) / (8 * bi) * 8 * bi);
        }
    }
}

TEST(BlockLinear, LevelWritesOnlyItsRows) {
    // Guard bytes on both sides of the destination stay as they were.
    const uint32_t wb = 37, hb = 13, bpb = 4;
    const uint32_t bh = gob_block_height(hb);
    std::vector<uint8_t> src(block_linear_level_size(wb, hb, 1, bpb, bh, 1), 0x11);
    std::vector<uint8_t> dst(wb * bpb * hb + 64, 0xA5);
    deswizzle_level(src.data(), dst.data() + 32, wb, hb, 1, bpb, bh, 1);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(dst[i], 0xA5);
        EXPECT_EQ(dst[dst.size() - 1 - i], 0xA5);
    }
    EXPECT_EQ(dst[32], 0x11);
    // The last 32 bytes are guard, so size - 33 is the final byte of the level. It shows that the
    // copy also reaches the end.
    EXPECT_EQ(dst[dst.size() - 33], 0x11);
}

TEST(BlockLinear, ShortOrMissingSourceUntilesNothing) {
    const BlockLinearLayout l = block_linear_layout(64, 64, 2, 1, 1, 1, 4, 0);
    // out starts with two bytes so that the refused calls can be seen to leave it alone: a source
    // one byte short, a null source and a zero width return no levels and must not clear or resize
    // it.
    std::vector<uint8_t> src(l.tiled_size, 1), out{9, 9};
    EXPECT_TRUE(
        deswizzle_texture(src.data(), src.size() - 1, 64, 64, 2, 1, 1, 1, 4, out, 0).empty());
    EXPECT_TRUE(deswizzle_texture(nullptr, src.size(), 64, 64, 2, 1, 1, 1, 4, out, 0).empty());
    EXPECT_TRUE(deswizzle_texture(src.data(), src.size(), 0, 64, 2, 1, 1, 1, 4, out, 0).empty());
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(deswizzle_texture(src.data(), src.size(), 64, 64, 2, 1, 1, 1, 4, out, 0).size(), 1u);
}

} // namespace
} // namespace nx::nvn
