/*
 * Checks that the atlas patcher leaves a buffer alone unless its size, header fields and probe
 * digest match, and that it otherwise writes the expected bytes. The fixture is random data with
 * header words added, after which a search sets five probe bytes so that the digest becomes a
 * listed one; the search must come last. Tests patch a copy in place and compare it with the
 * untouched bytes, or with blocks encoded from a label mask drawn pixel by pixel. That second
 * comparison is exact, so the mask has to round its floats as the patcher does.
 */
#include "nx/fast/texture_patch.h"

#include "nx/pace/fused_multiply_add.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

using nx::fast::kAtlasDigestBytes;
using nx::fast::kAtlasDigestOffset;
using nx::fast::kAtlasDigests;
using nx::fast::kAtlasFileSize;
using nx::fast::patch_recognised_dxt5_atlas;

// Being odd, it has an inverse modulo 2^32, which the backward half of steer_digest depends on.
constexpr uint32_t kPrime = 0x01000193;
constexpr size_t kHeader = 128;
// 256 blocks of 16 bytes: four pixel rows of an atlas 1024 pixels wide.
constexpr size_t kBlockRow = 4096;
// Whole blocks, 144 across and 38 down; expected_block treats columns from 144 on as empty.
constexpr size_t kMaskWidth = 576, kMaskHeight = 152;

void put_u32(std::vector<uint8_t>& file, size_t offset, uint32_t value) {
    std::memcpy(file.data() + offset, &value, sizeof value);
}

// Inverse modulo 2^32; the argument must be odd. An odd number is its own inverse modulo 8, so the
// start has three correct bits and the steps raise that to 6, 12, 24 and then the full 32.
uint32_t inverse(uint32_t odd) {
    uint32_t x = odd; // Newton's iteration doubles the correct low bits each step
    for (int k = 0; k < 5; ++k) x *= 2 - odd * x;
    return x;
}

// FNV-1a undoes byte by byte, so the last five probe bytes can steer the
// digest to any value: two chosen forward from the hash of what precedes
// them, three backward from the target, meeting in the middle.
void steer_digest(std::vector<uint8_t>& file, uint32_t target) {
    uint8_t* probe = file.data() + kAtlasDigestOffset;
    // The hash runs in order, so the bytes before the last five contribute one fixed state.
    const uint32_t prefix = nx::fast::fnv1a_32(probe, kAtlasDigestBytes - 5);
    std::unordered_map<uint32_t, uint16_t> forward;
    forward.reserve(1 << 17);
    for (uint32_t pair = 0; pair < 0x10000; ++pair) {
        // The low byte of the pair is hashed first, matching free[0] and free[1] below.
        const uint32_t h = (((prefix ^ (pair & 0xFF)) * kPrime) ^ (pair >> 8)) * kPrime;
        forward.emplace(h, static_cast<uint16_t>(pair));
    }
    const uint32_t inv = inverse(kPrime);
    // 2^16 forward states against 2^24 tails make 2^40 combinations for 2^32 values, about 256
    // expected solutions, so a hit normally comes early.
    for (uint32_t tail = 0; tail < 0x1000000; ++tail) {
        uint32_t h = target;
        // Undoes one hash step: multiply by the inverse, then xor the byte out. The low byte of
        // the tail is undone first, so it is the last probe byte, free[4].
        for (int k = 0; k < 3; ++k) h = (h * inv) ^ ((tail >> (8 * k)) & 0xFF);
        const auto hit = forward.find(h);
        if (hit == forward.end()) continue;
        uint8_t* free = probe + kAtlasDigestBytes - 5;
        free[0] = static_cast<uint8_t>(hit->second);
        free[1] = static_cast<uint8_t>(hit->second >> 8);
        free[2] = static_cast<uint8_t>(tail >> 16);
        free[3] = static_cast<uint8_t>(tail >> 8);
        free[4] = static_cast<uint8_t>(tail);
        return;
    }
    // FAIL returns from this function alone, and needs it to be void; the caller goes on with an
    // unsteered buffer.
    FAIL() << "no probe bytes give " << std::hex << target;
}

// The atlas's header fields, random blocks, and probe bytes whose digest is
// the listed one.
std::vector<uint8_t> synthetic_atlas(uint32_t digest, uint32_t seed = 7) {
    std::vector<uint8_t> file(kAtlasFileSize);
    std::mt19937 random(seed);
    for (uint8_t& b : file) b = static_cast<uint8_t>(random());
    // Little-endian storage makes this word the bytes "DDS " and the one at 84 "DXT5"; 12 holds
    // the height and 16 the width.
    put_u32(file, 0, 0x20534444);
    put_u32(file, 12, 4096);
    put_u32(file, 16, 1024);
    put_u32(file, 84, 0x35545844);
    // Has to follow the random fill, which would otherwise overwrite the steered bytes.
    steer_digest(file, digest);
    return file;
}

// The address holds only while the vector is neither resized nor destroyed.
uint64_t address(std::vector<uint8_t>& file) {
    return reinterpret_cast<uint64_t>(file.data());
}

// Built once, since the digest search is costly. Tests that patch take a copy, so the shared bytes
// stay as built.
const std::vector<uint8_t>& atlas() {
    static const std::vector<uint8_t> file = synthetic_atlas(kAtlasDigests[0]);
    return file;
}

TEST(TexturePatch, TheFixtureCarriesTheListedDigest) {
    EXPECT_EQ(nx::fast::fnv1a_32(atlas().data() + kAtlasDigestOffset, kAtlasDigestBytes),
              kAtlasDigests[0]);
}

// Each case spoils one condition of an otherwise matching atlas. A single changed probe byte is
// sure to change the digest, because every later FNV step maps distinct states to distinct states.
TEST(TexturePatch, AnyOtherBufferIsLeftByteForByte) {
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
        int64_t length_change;
    };
    const Case cases[] = {
        {"shorter", 0, 0, -1},
        {"longer by a byte", 0, 0, 1},
        {"signature", 0, 'd', 0},
        {"height", 13, 0x08, 0},
        {"width", 17, 0x08, 0},
        {"FourCC", 87, '3', 0},
        {"one probe byte", kAtlasDigestOffset + 1000, 0, 0},
        {"last probe byte", kAtlasDigestOffset + kAtlasDigestBytes - 1, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> file = atlas();
        // Backs the "longer by a byte" case with real memory; the other cases pass a size that
        // leaves this byte out.
        file.push_back(0);
        // A value of 0 in the table means "flip some bits", so the byte is certain to differ
        // whatever the random fill put there.
        if (c.length_change == 0) file[c.offset] = c.value ? c.value : file[c.offset] ^ 0x5A;
        const std::vector<uint8_t> before = file;
        patch_recognised_dxt5_atlas(address(file),
                                    static_cast<uint32_t>(kAtlasFileSize + c.length_change));
        EXPECT_TRUE(file == before) << c.what;
    }
    patch_recognised_dxt5_atlas(0, kAtlasFileSize); // nothing to read, nothing happens
}

// The label's coverage drawn the plain way: every stroke over every pixel of
// the mask, no bounding box, one pixel at a time.
std::vector<uint8_t> plain_label_mask() {
    using nx::pace::fused_multiply_add;
    std::vector<uint8_t> mask(kMaskWidth * kMaskHeight, 0);
    for (const nx::fast::LabelStroke& s : nx::fast::exit_label_strokes()) {
        const float p = s.x1 - s.x0, l = s.y1 - s.y0, r = s.r1 - s.r0;
        // Inverse of the squared stroke length, which turns the dot product below into a position
        // from 0 at the first end to 1 at the second.
        const float inv = 1.0f / fused_multiply_add(p, p, l * l);
        for (size_t j = 0; j < kMaskHeight; ++j) {
            for (size_t i = 0; i < kMaskWidth; ++i) {
                // Four mask pixels make one stroke unit, sampled at pixel centres: column 0 lies
                // at 0.125.
                const float u = 0.25f * (static_cast<float>(j) + 0.5f) - s.y0;
                const float v = 0.25f * (static_cast<float>(i) + 0.5f) - s.x0;
                float t = inv * fused_multiply_add(v, p, l * u);
                // Beyond either end the nearest point is the end itself, which gives strokes round
                // caps.
                t = std::clamp(t, 0.0f, 1.0f);
                const float dv = fused_multiply_add(-t, p, v);
                const float du = fused_multiply_add(-t, l, u);
                const float d = std::sqrt(fused_multiply_add(dv, dv, du * du));
                // Radius at t less distance, in pixels, plus a half: a centre on the edge gets 0.5
                // and so 127, one 0.125 units inside gets 1 and so 255. Splitting a fused call
                // into multiply and add could move a value across the floor.
                float w = fused_multiply_add(fused_multiply_add(r, t, s.r0) - d, 4.0f, 0.5f);
                w = std::clamp(w, 0.0f, 1.0f);
                const auto value = static_cast<uint8_t>(std::floor(255.0f * w));
                // The maximum keeps overlapping strokes from adding up at their joints.
                mask[j * kMaskWidth + i] = std::max(mask[j * kMaskWidth + i], value);
            }
        }
    }
    return mask;
}

// One block of the label's rows as the rule states it.
void expected_block(const std::vector<uint8_t>& mask, size_t block_row, size_t bx,
                    uint8_t out[16]) {
    uint64_t bits = 0;
    for (unsigned n = 0; n < 16; ++n) {
        unsigned index = 1;
        if (bx < 144) {
            const unsigned v = mask[(block_row * 4 + n / 4) * kMaskWidth + bx * 4 + n % 4];
            // Rounds v to sevenths of 255, 4113 / 2^20 standing in for 1/255. Index 0 is alpha
            // 255, 1 is alpha 0, and 2 to 7 descend between: 236 gives 8 - 6 = 2, 19 gives 8 - 1 =
            // 7. The outer cases are needed because 18 would give 8, too big for three bits, and
            // 237 would give 1, fully transparent.
            index = v >= 237 ? 0 : v <= 18 ? 1 : 8 - (7 * v + 127) * 4113 / (1u << 20);
        }
        // Pixel 0 takes the lowest three bits; sixteen indices fill the six bytes written below.
        bits |= uint64_t{index} << (3 * n);
    }
    out[0] = 0xFF;
    out[1] = 0x00;
    for (int k = 0; k < 6; ++k) out[2 + k] = static_cast<uint8_t>(bits >> (8 * k));
    const uint8_t white[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    std::memcpy(out + 8, white, 8);
}

// Block rows 151 to 188 reappear at 113 to 150, and everything before 113 and from 189 on stays
// put. The vacated rows are left to the label test.
TEST(TexturePatch, EachListedDigestIsRecognisedAndTheStripMovesUp) {
    for (uint32_t digest : kAtlasDigests) {
        const std::vector<uint8_t> before = synthetic_atlas(digest, digest);
        std::vector<uint8_t> file = before;
        patch_recognised_dxt5_atlas(address(file), kAtlasFileSize);
        const size_t to = kHeader + 113 * kBlockRow, from = kHeader + 151 * kBlockRow;
        const size_t moved = 155648, end = kHeader + 189 * kBlockRow;
        EXPECT_EQ(std::memcmp(file.data() + to, before.data() + from, moved), 0) << digest;
        EXPECT_EQ(std::memcmp(file.data(), before.data(), to), 0) << digest;
        EXPECT_EQ(std::memcmp(file.data() + end, before.data() + end, file.size() - end), 0)
            << digest;
        // The probe bytes lie in the strip's new place: the buffer no longer
        // carries the digest it was recognised by.
        EXPECT_NE(std::memcmp(file.data() + kAtlasDigestOffset, before.data() + kAtlasDigestOffset,
                              kAtlasDigestBytes),
                  0)
            << digest;
    }
}

TEST(TexturePatch, TheLabelRowsAreEncodedFromThePerPixelMask) {
    std::vector<uint8_t> file = atlas();
    patch_recognised_dxt5_atlas(address(file), kAtlasFileSize);
    const std::vector<uint8_t> mask = plain_label_mask();
    // The label is really there: solid, edged and empty pixels all occur.
    const auto count = [&](auto pred) { return std::count_if(mask.begin(), mask.end(), pred); };
    EXPECT_GT(count([](uint8_t v) { return v == 255; }), 1000);
    EXPECT_GT(count([](uint8_t v) { return v > 18 && v < 237; }), 500);
    EXPECT_GT(count([](uint8_t v) { return v == 0; }), 40000);
    // Counted rather than asserted per block, so a mismatch gives one failure instead of up to
    // 9728.
    size_t differing = 0;
    for (size_t block_row = 0; block_row < 38; ++block_row)
        for (size_t bx = 0; bx < 256; ++bx) {
            uint8_t want[16];
            expected_block(mask, block_row, bx, want);
            const uint8_t* got = file.data() + kHeader + (151 + block_row) * kBlockRow + bx * 16;
            differing += std::memcmp(got, want, 16) != 0;
        }
    EXPECT_EQ(differing, 0u);
    // Right of the label: white, alpha 0 everywhere.
    const uint8_t clear[16] = {0xFF, 0x00, 0x49, 0x92, 0x24, 0x49, 0x92, 0x24,
                               0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
    for (size_t block_row : {151, 170, 188})
        for (size_t bx : {144, 200, 255})
            EXPECT_EQ(
                std::memcmp(file.data() + kHeader + block_row * kBlockRow + bx * 16, clear, 16), 0)
                << block_row << " " << bx;
}

// Fed at run time: the compiler folds constant calls correctly and would
// hide a doubly rounded one.
TEST(TexturePatch, TheFusedMultiplyAddRoundsOnce) {
    // The exact product is 1 - 2^-26, which rounds to 1 as a float. Rounding before the addition
    // would therefore give 0, while a single rounding keeps -2^-26.
    volatile float a = 1.0f + std::ldexp(1.0f, -13), b = 1.0f - std::ldexp(1.0f, -13), c = -1.0f;
    const float want = -std::ldexp(1.0f, -26);
    EXPECT_EQ(nx::pace::fused_multiply_add_software(a, b, c), want);
    EXPECT_EQ(nx::pace::fused_multiply_add(a, b, c), want);
    if (nx::pace::has_fma_instruction()) {
        EXPECT_EQ(nx::pace::fused_multiply_add_hardware(a, b, c), want);
    }
}

} // namespace
