/*
 * Recognises one DXT5 atlas by its size, header fields and a digest of part of its blocks, then
 * rewrites a strip of it in memory. The strip's blocks are first copied to the rows just above;
 * the label's strokes are then rasterised into an 8-bit coverage mask, and the mask is encoded as
 * DXT5 blocks over the old strip. The copy has to come before the encoding, which overwrites its
 * source. A buffer that fails a check is left before the first write.
 */
#include "nx/fast/texture_patch.h"

#include "nx/pace/fused_multiply_add.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace nx::fast {

namespace {

constexpr uint32_t kDdsSignature = 0x20534444;
constexpr uint32_t kDxt5 = 0x35545844;
constexpr uint32_t kHeight = 4096, kWidth = 1024;
constexpr uint32_t kHeaderBytes = 128;
constexpr uint32_t kBlockRowBytes = 4096; // 256 blocks of 16 bytes
constexpr uint32_t kBlocksPerRow = 256;

// The label's strip: block rows 151 to 188 move up onto 113 to 150, and the
// strip's own rows are redrawn with the label.
constexpr uint32_t kMoveFrom = 151 * kBlockRowBytes;
constexpr uint32_t kMoveTo = 113 * kBlockRowBytes;
constexpr uint32_t kMoveBytes = 38 * kBlockRowBytes;
// Since the two ranges only touch and never overlap, a plain memcpy can do the move.
static_assert(kMoveTo + kMoveBytes == kMoveFrom, "the strip lands right above itself");

// The mask covers the strip's full height, 152 / 4 = 38 block rows, but only the first 144 of its
// 256 block columns. Its height must stay in step with kMoveBytes.
constexpr int kMaskWidth = 576, kMaskHeight = 152;
constexpr uint32_t kLabelBlockColumns = kMaskWidth / 4;

// The words Exit Game as tapered strokes, in units of 4 pixels.
using Stroke = LabelStroke;
// Each entry is x0, y0, x1, y1, r0, r1. Strokes that continue one another repeat the shared point
// and its radius, as the first two do at (27, 5) with 1.5, so the outline has no step at the
// joint. One unit is also the width of one block.
constexpr Stroke kExitLabelStrokes[] = {
    {9, 11, 27, 5, 0.4f, 1.5f},     {27, 5, 38, 5, 1.5f, 0.2f},     {25, 6, 16, 17, 0.5f, 2.7f},
    {16, 17, 7, 31, 2.7f, 0.3f},    {12, 22, 25, 19, 0.4f, 1.3f},   {25, 19, 32, 18, 1.3f, 0.2f},
    {7, 30, 22, 30, 0.4f, 1.4f},    {22, 30, 31, 27, 1.4f, 0.3f},   {27, 25, 35, 21, 0.3f, 1.4f},
    {35, 21, 36, 29, 1.4f, 0.8f},   {36, 29, 41, 27, 0.8f, 0.3f},   {30, 31, 42, 20, 0.3f, 1},
    {40, 27, 47, 21, 0.3f, 1.3f},   {47, 21, 43, 29, 1.3f, 0.8f},   {43, 29, 49, 27, 0.8f, 0.3f},
    {50, 15, 52, 13, 1.1f, 0.7f},   {59, 12, 51, 24, 0.5f, 1.8f},   {51, 24, 49, 29, 1.8f, 0.8f},
    {49, 29, 57, 28, 0.8f, 0.8f},   {57, 28, 63, 23, 0.8f, 0.2f},   {49, 20, 63, 18, 0.5f, 0.6f},
    {95, 7, 90, 5, 0.2f, 1.1f},     {90, 5, 83, 8, 1.1f, 1.5f},     {83, 8, 75, 14, 1.5f, 2},
    {75, 14, 69, 23, 2, 2.2f},      {69, 23, 70, 29, 2.2f, 1.5f},   {70, 29, 77, 31, 1.5f, 1.4f},
    {77, 31, 86, 27, 1.4f, 1.8f},   {86, 27, 91, 21, 1.8f, 0.8f},   {79, 23, 94, 20, 0.4f, 1},
    {94, 20, 90, 27, 1, 0.4f},      {103, 21, 98, 22, 0.6f, 1.2f},  {98, 22, 92, 27, 1.2f, 1.5f},
    {92, 27, 93, 30, 1.5f, 0.9f},   {93, 30, 99, 27, 0.9f, 1.1f},   {99, 27, 104, 21, 1.1f, 0.7f},
    {104, 21, 100, 29, 0.7f, 1},    {100, 29, 106, 27, 1, 0.4f},    {104, 30, 112, 21, 0.5f, 1},
    {112, 21, 114, 21, 1, 0.8f},    {114, 21, 111, 28, 0.8f, 1.1f}, {111, 28, 121, 21, 1.1f, 0.9f},
    {121, 21, 118, 28, 0.9f, 1.2f}, {118, 28, 126, 21, 1.2f, 1.1f}, {126, 21, 123, 28, 1.1f, 0.9f},
    {123, 28, 129, 26, 0.9f, 0.4f}, {128, 26, 136, 23, 0.4f, 1},    {136, 23, 136, 20, 1, 0.6f},
    {136, 20, 132, 21, 0.6f, 1},    {132, 21, 128, 26, 1, 1.6f},    {128, 26, 129, 30, 1.6f, 1.1f},
    {129, 30, 137, 28, 1.1f, 0.8f}, {137, 28, 143, 23, 0.8f, 0.2f},
};
static_assert(std::size(kExitLabelStrokes) == 53);

uint32_t u32_at(const uint8_t* bytes, uint32_t offset) {
    uint32_t value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

bool is_recognised_atlas(const uint8_t* file, uint32_t length) {
    // The header first: every other texture the loader sees stops here.
    if (length != kAtlasFileSize) return false;
    // The length test above must come first: it guarantees that these header offsets lie inside
    // the buffer.
    if (u32_at(file, 0) != kDdsSignature || u32_at(file, 12) != kHeight ||
        u32_at(file, 16) != kWidth || u32_at(file, 84) != kDxt5)
        return false;
    // The digest covers block rows 128 to 131, which lie inside the move's destination. It must be
    // taken before patching, since those rows then hold what was in rows 166 to 169.
    const uint32_t digest = fnv1a_32(file + kAtlasDigestOffset, kAtlasDigestBytes);
    return std::find(std::begin(kAtlasDigests), std::end(kAtlasDigests), digest) !=
           std::end(kAtlasDigests);
}

float fma(float a, float b, float c) {
    return pace::fused_multiply_add(a, b, c);
}

float clamp01(float v) {
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

// Truncated toward zero: the bounds are never negative.
int bound(float v, float limit) {
    return static_cast<int>(std::min(limit, std::max(0.0f, v)));
}

// The coverage of one tapered stroke, each pixel keeping its larger value.
// The bounding box reaches a pixel past the thicker end, beyond which the
// coverage is zero anyway.
void draw_stroke(const Stroke& s, uint8_t* mask) {
    const float e = 1.0f + std::max(s.r0, s.r1);
    const int row_begin = bound(4.0f * (std::min(s.y0, s.y1) - e), kMaskHeight);
    const int row_end = bound(4.0f * (std::max(s.y0, s.y1) + e), kMaskHeight);
    const int column_begin = bound(4.0f * (std::min(s.x0, s.x1) - e), kMaskWidth);
    const int column_end = bound(4.0f * (std::max(s.x0, s.x1) + e), kMaskWidth);
    const float p = s.x1 - s.x0, l = s.y1 - s.y0, r = s.r1 - s.r0;
    // Inverse squared length of the stroke, used to project pixels onto it. The two ends must
    // differ, or this divides by zero.
    const float inv = 1.0f / fma(p, p, l * l);
    for (int j = row_begin; j < row_end; ++j) {
        // Pixel centres are converted to stroke units and taken relative to the stroke's start: u
        // is the vertical offset, v the horizontal one.
        const float u = 0.25f * (static_cast<float>(j) + 0.5f) - s.y0;
        const float z = l * u;
        uint8_t* row = mask + j * kMaskWidth;
        for (int i = column_begin; i < column_end; ++i) {
            const float v = 0.25f * (static_cast<float>(i) + 0.5f) - s.x0;
            // Position of the nearest point along the stroke, 0 at the start and 1 at the end. The
            // clamp gives the stroke round ends.
            const float t = clamp01(inv * fma(v, p, z));
            const float dv = fma(-t, p, v);
            const float du = fma(-t, l, u);
            const float radius = fma(r, t, s.r0);
            // The distance inside the edge, scaled to pixels, gives a ramp one pixel wide. A
            // centre exactly on the edge gets 0.5, stored as 127; one half a pixel or more outside
            // gets 0.
            const float w = clamp01(fma(radius - std::sqrt(fma(dv, dv, du * du)), 4.0f, 0.5f));
            const auto value = static_cast<uint8_t>(255.0f * w);
            // Keeping the maximum instead of a sum stops joints and crossings from growing
            // heavier, and makes the result independent of the order of strokes.
            row[i] = std::max(row[i], value);
        }
    }
}

// Eight alpha levels between 255 and 0: full and empty get the two end
// points, the rest the six steps between them.
uint64_t alpha_index(uint32_t v) {
    // The cut-offs are where the formula below would leave the range 2 to 7: 237 would give 1, and
    // 18 would give 8, which does not fit in three bits.
    if (v >= 237) return 0;
    if (v <= 18) return 1;
    // Multiplying by 4113 and shifting by 20 stands in for a division by 255, so v is rounded to
    // the nearest seventh. For v = 128 that is 4, giving index 4, an alpha of about 4/7 of 255.
    return 8 - (((7 * v + 127) * 4113) >> 20);
}

// White blocks whose alpha carries the label; right of the label alpha 0.
void encode_label(const uint8_t* mask, uint8_t* blocks) {
    static constexpr uint8_t kWhite[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    for (uint32_t block_row = 0; block_row < kMaskHeight / 4; ++block_row) {
        uint8_t* row = blocks + kMoveFrom + block_row * kBlockRowBytes;
        for (uint32_t bx = 0; bx < kBlocksPerRow; ++bx) {
            uint64_t indices = 0;
            for (uint32_t n = 0; n < 16; ++n) {
                // Index 1 selects the second end point, alpha 0, and stays in place for the
                // columns beyond the mask.
                uint64_t index = 1;
                if (bx < kLabelBlockColumns)
                    index =
                        alpha_index(mask[(block_row * 4 + n / 4) * kMaskWidth + bx * 4 + n % 4]);
                indices |= index << (3 * n);
            }
            uint8_t* block = row + bx * 16;
            // The first end point must be the greater one: that order selects DXT5's eight-level
            // mode, which alpha_index assumes.
            block[0] = 255;
            block[1] = 0;
            // The sixteen 3-bit indices make 48 bits, stored lowest byte first with the top left
            // pixel in the lowest bits.
            for (int k = 0; k < 6; ++k) block[2 + k] = static_cast<uint8_t>(indices >> (8 * k));
            std::memcpy(block + 8, kWhite, sizeof kWhite);
        }
    }
}

} // namespace

std::span<const LabelStroke> exit_label_strokes() {
    return kExitLabelStrokes;
}

uint32_t fnv1a_32(const uint8_t* bytes, uint64_t size) {
    uint32_t hash = 0x811C9DC5;
    // The unsigned product wraps modulo 2^32, as the hash requires. With size 0 the starting value
    // is returned.
    for (uint64_t k = 0; k < size; ++k) hash = (hash ^ bytes[k]) * 0x01000193;
    return hash;
}

void patch_recognised_dxt5_atlas(uint64_t buffer, uint32_t length) {
    if (buffer == 0) return;
    auto* file = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(buffer));
    if (!is_recognised_atlas(file, length)) return;
    uint8_t* blocks = file + kHeaderBytes;
    std::memcpy(blocks + kMoveTo, blocks + kMoveFrom, kMoveBytes);
    // The mask must start at zero because draw_stroke only ever raises a pixel.
    std::vector<uint8_t> mask(kMaskWidth * kMaskHeight, 0);
    for (const Stroke& s : kExitLabelStrokes) draw_stroke(s, mask.data());
    encode_label(mask.data(), blocks);
}

} // namespace nx::fast
