// CPU decoding of ASTC and BC against real peers (astcenc and Pillow made the
// fixtures at build time), crafted blocks for the rules of our own, the
// threaded split and its equality with one thread.
#include "nx/nvn/resources/astc_decode.h"
#include "nx/nvn/resources/bc_decode.h"
#include "nx/nvn/resources/vk_formats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn {
namespace {

std::vector<uint8_t> read_file(const std::string& name) {
    std::ifstream f("texture-fixtures/" + name, std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::string> manifest(const std::string& name) {
    std::ifstream f("texture-fixtures/" + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

TEST(Astc, MatchesAstcencOnItsOwnEncodings) {
    const std::vector<std::string> cases = manifest("astc.txt");
    ASSERT_GE(cases.size(), 40u);
    size_t srgb_differences = 0, srgb_bytes = 0;
    for (const std::string& line : cases) {
        std::istringstream in(line);
        std::string stem;
        uint32_t w, h, bw, bh, srgb;
        in >> stem >> w >> h >> bw >> bh >> srgb;
        const std::vector<uint8_t> blocks = read_file(stem + ".blocks");
        const std::vector<uint8_t> ref = read_file(stem + ".rgba");
        ASSERT_EQ(blocks.size(), 16u * ((w + bw - 1) / bw) * ((h + bh - 1) / bh)) << stem;
        ASSERT_EQ(ref.size(), 4u * w * h) << stem;
        std::vector<uint8_t> out(ref.size());
        EXPECT_EQ(decode_astc_image(blocks.data(), w, h, 1, bw, bh, srgb != 0, out.data()), 0u)
            << stem;
        for (size_t i = 0; i < out.size(); ++i) {
            const int d = int{out[i]} - int{ref[i]};
            // Linear: astcenc rounds the 16-bit value / 257 where the top byte
            // is kept here, so the two differ by at most 1.
            if (!srgb) {
                ASSERT_LE(std::abs(d), 1) << stem << " byte " << i;
            } else {
                ASSERT_LE(std::abs(d), 1) << stem << " byte " << i;
                srgb_differences += d != 0;
                ++srgb_bytes;
            }
        }
    }
    // astcenc's sRGB decode keeps the top byte too: the bytes are equal.
    EXPECT_EQ(srgb_differences, 0u) << "of " << srgb_bytes;
}

// A void-extent block with the given 16-bit components.
std::vector<uint8_t> void_extent(uint16_t r, uint16_t g, uint16_t b, uint16_t a, bool hdr) {
    std::vector<uint8_t> block(16, 0xFF);
    block[0] = 0xFC;
    block[1] = hdr ? 0xFF : 0xFD; // bit 9 is the HDR bit
    const uint16_t c[4] = {r, g, b, a};
    std::memcpy(block.data() + 8, c, 8);
    return block;
}

TEST(Astc, VoidExtentKeepsTheTopBytes) {
    uint8_t texels[36 * 4];
    struct Case {
        uint16_t r, g, b, a;
        uint8_t expected[4];
    };
    for (const Case& c : {Case{0x1234, 0x5678, 0x9ABC, 0xFFFF, {0x12, 0x56, 0x9A, 0xFF}},
                          Case{0x12FF, 0x0080, 0xFF00, 0x0000, {0x12, 0x00, 0xFF, 0x00}}}) {
        for (bool srgb : {false, true}) {
            ASSERT_TRUE(decode_astc_block(void_extent(c.r, c.g, c.b, c.a, false).data(), 6, 6, srgb,
                                          texels));
            for (int t = 0; t < 36; ++t) {
                ASSERT_EQ(0, std::memcmp(texels + 4 * t, c.expected, 4)) << t;
            }
        }
    }
}

TEST(Astc, VoidExtentTopByteWhereAstcencRounds) {
    // astcenc rounds 0x12FF / 257 to 0x13; the top byte kept here is 0x12.
    const std::vector<uint8_t> theirs = read_file("void.rgba");
    ASSERT_EQ(theirs.size(), 64u);
    EXPECT_EQ(theirs[0], 0x13);
    uint8_t ours[64];
    ASSERT_TRUE(decode_astc_block(void_extent(0x12FF, 0x5678, 0x9ABC, 0xFFFF, false).data(), 4, 4,
                                  false, ours));
    EXPECT_EQ(ours[0], 0x12);
    for (int i = 1; i < 4; ++i) EXPECT_LE(std::abs(int{ours[i]} - int{theirs[i]}), 1);
}

void expect_magenta(const uint8_t* texels, size_t count) {
    for (size_t t = 0; t < count; ++t) {
        ASSERT_EQ(0, std::memcmp(texels + 4 * t, kAstcErrorColour, 4)) << t;
    }
}

TEST(Astc, BlocksOutsideTheLdrProfileAreMagentaAndCounted) {
    uint8_t texels[12 * 12 * 4];
    EXPECT_FALSE(decode_astc_block(void_extent(1, 2, 3, 4, true).data(), 4, 4, false, texels));
    expect_magenta(texels, 16);
    // Reserved block modes: all-zero low bits, and the reserved 6×10 corner.
    const uint8_t zero[16] = {};
    EXPECT_FALSE(decode_astc_block(zero, 4, 4, false, texels));
    expect_magenta(texels, 16);
    // Bits 0-1 zero, 2-3 one, 5-6 two, 7-8 three: the reserved corner.
    const uint8_t reserved[16] = {0xC4, 0x01};
    EXPECT_FALSE(decode_astc_block(reserved, 12, 12, false, texels));

    // astcenc's own HDR encoding uses HDR endpoint modes.
    const std::vector<uint8_t> hdr = read_file("hdr.blocks");
    ASSERT_EQ(hdr.size(), 4u * 16u);
    std::vector<uint8_t> out(8 * 8 * 4);
    EXPECT_EQ(decode_astc_image(hdr.data(), 8, 8, 1, 4, 4, false, out.data()), 4u);
    expect_magenta(out.data(), 64);
    // A grid larger than the block: 12 × 2 weights in a 4 × 4 block.
    const uint8_t wide[16] = {0x04, 0x00};
    EXPECT_FALSE(decode_astc_block(wide, 4, 4, false, texels));
    EXPECT_TRUE(decode_astc_block(wide, 12, 12, false, texels));
}

TEST(Astc, PartialBlocksWriteOnlyTheImage) {
    // A 6 × 6 texture of 4 × 4 blocks writes its 36 texels and nothing else.
    std::vector<uint8_t> blocks;
    for (int i = 0; i < 4; ++i) {
        const std::vector<uint8_t> b = void_extent(0x4000 * i, 0x1100, 0x2200, 0xFF00, false);
        blocks.insert(blocks.end(), b.begin(), b.end());
    }
    std::vector<uint8_t> out(36 * 4 + 64, 0xEE);
    EXPECT_EQ(decode_astc_image(blocks.data(), 6, 6, 1, 4, 4, false, out.data() + 32), 0u);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(out[i], 0xEE);
        EXPECT_EQ(out[out.size() - 1 - i], 0xEE);
    }
    // Texel (5, 5) comes from block 3, texel (0, 5) from block 2.
    EXPECT_EQ(out[32 + 4 * (5 * 6 + 5)], 0xC0);
    EXPECT_EQ(out[32 + 4 * (5 * 6 + 0)], 0x80);
    EXPECT_EQ(out[32 + 4 * (0 * 6 + 4)], 0x40);
}

TEST(Astc, ThreadSplitRule) {
    EXPECT_EQ(astc_decode_parts(16), 6u);
    EXPECT_EQ(astc_decode_parts(12), 6u);
    EXPECT_EQ(astc_decode_parts(8), 4u);
    EXPECT_EQ(astc_decode_parts(5), 2u);
    EXPECT_EQ(astc_decode_parts(3), 1u);
    EXPECT_EQ(kAstcThreadedBlocks, 8192u);
}

// A large image from the fixture's noise blocks repeated, layers included.
std::vector<uint8_t> big_blocks(size_t count) {
    const std::vector<uint8_t> noise = read_file("astc_noise_4x4_thorough_l.blocks");
    std::vector<uint8_t> out;
    out.reserve(count * 16);
    for (size_t i = 0; i < count; ++i) {
        out.insert(out.end(), noise.begin() + (i * 16) % noise.size(),
                   noise.begin() + (i * 16) % noise.size() + 16);
    }
    // One invalid block per 1,000 to check the counts add up.
    for (size_t i = 0; i < count; i += 1000) std::memset(out.data() + i * 16, 0, 16);
    return out;
}

TEST(Astc, ThreadedDecodeEqualsOneThread) {
    for (const size_t blocks : {size_t{8191}, size_t{8192}}) {
        // 8191 = 8191 × 1; 8192 = two layers of 64 × 64 blocks.
        const uint32_t w = blocks == 8191 ? 8191 * 4 : 256, h = blocks == 8191 ? 4 : 256;
        const uint32_t layers = blocks == 8191 ? 1 : 2;
        const std::vector<uint8_t> src = big_blocks(blocks);
        std::vector<uint8_t> one(size_t{w} * h * layers * 4);
        const uint64_t invalid =
            decode_astc_image_parts(src.data(), w, h, layers, 4, 4, false, one.data(), 1);
        EXPECT_EQ(invalid, (blocks + 999) / 1000);
        for (uint32_t parts : {6u, 4u, 3u}) {
            std::vector<uint8_t> split(one.size());
            EXPECT_EQ(
                decode_astc_image_parts(src.data(), w, h, layers, 4, 4, false, split.data(), parts),
                invalid);
            EXPECT_EQ(split, one) << parts;
        }
        std::vector<uint8_t> machine(one.size());
        EXPECT_EQ(decode_astc_image(src.data(), w, h, layers, 4, 4, false, machine.data()),
                  invalid);
        EXPECT_EQ(machine, one);
    }
}

TEST(Astc, ConcurrentThreadedDecodes) {
    const std::vector<uint8_t> src = big_blocks(16384);
    std::vector<uint8_t> reference(512 * 512 * 4);
    decode_astc_image_parts(src.data(), 512, 512, 1, 4, 4, true, reference.data(), 1);
    std::vector<std::vector<uint8_t>> outs(8, std::vector<uint8_t>(reference.size()));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 2; ++round) {
                decode_astc_image_parts(src.data(), 512, 512, 1, 4, 4, true, outs[i].data(), 6);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (const std::vector<uint8_t>& o : outs) EXPECT_EQ(o, reference);
}

struct BcCase {
    std::string stem;
    uint32_t code;
    size_t blocks;
};

std::vector<BcCase> bc_cases() {
    std::vector<BcCase> out;
    for (const std::string& line : manifest("bc.txt")) {
        std::istringstream in(line);
        BcCase c;
        in >> c.stem >> c.code >> c.blocks;
        out.push_back(c);
    }
    return out;
}

TEST(Bc, MatchesPillow) {
    const std::vector<BcCase> cases = bc_cases();
    ASSERT_EQ(cases.size(), 6u);
    for (const BcCase& c : cases) {
        const std::vector<uint8_t> blocks = read_file(c.stem + ".blocks");
        const std::vector<uint8_t> ref = read_file(c.stem + ".ref");
        const uint32_t h = static_cast<uint32_t>(4 * c.blocks);
        ASSERT_EQ(blocks.size(), c.blocks * bc_block_bytes(c.code));
        ASSERT_EQ(ref.size(), size_t{4} * h * bc_decoded_texel_bytes(c.code)) << c.stem;
        std::vector<uint8_t> out(ref.size());
        decode_bc_image(c.code, blocks.data(), 4, h, 1, out.data());
        const size_t block_texel_bytes = 16 * bc_decoded_texel_bytes(c.code);
        for (size_t i = 0; i < out.size(); ++i) {
            // A BC7 block without a mode bit is transparent black here;
            // Pillow makes it opaque.
            if (c.code == 77 && blocks[i / block_texel_bytes * 16] == 0) {
                ASSERT_EQ(out[i], 0);
                continue;
            }
            ASSERT_EQ(out[i], ref[i]) << c.stem << " byte " << i << " of block "
                                      << i / (16 * bc_decoded_texel_bytes(c.code));
        }
        // The sRGB kinds decode the same bytes.
        const uint32_t srgb = c.code >= 65 && c.code <= 68 ? c.code + 4 : c.code == 77 ? 78 : 0;
        if (srgb) {
            std::vector<uint8_t> s(out.size());
            decode_bc_image(srgb, blocks.data(), 4, h, 1, s.data());
            EXPECT_EQ(s, out) << srgb;
        }
        if (c.code == 66) {
            // Without alpha the three-colour mode's fourth colour is opaque
            // black; Pillow decodes it transparent. Everything else agrees.
            std::vector<uint8_t> opaque(out.size());
            decode_bc_image(65, blocks.data(), 4, h, 1, opaque.data());
            for (size_t t = 0; t < out.size(); t += 4) {
                if (ref[t + 3] == 0) {
                    EXPECT_EQ(opaque[t + 3], 255);
                    EXPECT_EQ(0, std::memcmp(&opaque[t], &ref[t], 3));
                } else {
                    EXPECT_EQ(0, std::memcmp(&opaque[t], &ref[t], 4));
                }
            }
        }
    }
}

TEST(Bc, CraftedBlocks) {
    uint8_t rgba[64];
    // c0 = c1: three-colour mode, index 3 everywhere.
    const uint8_t equal[8] = {0x34, 0x12, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
    decode_bc_block(66, equal, rgba);
    EXPECT_EQ(0, std::memcmp(rgba, "\0\0\0\0", 4));
    decode_bc_block(65, equal, rgba);
    EXPECT_EQ(0, std::memcmp(rgba, "\0\0\0\xFF", 4));
    // Index 2 in three-colour mode: the truncated average.
    const uint8_t three[8] = {0x00, 0x00, 0x1F, 0x00, 0xAA, 0xAA, 0xAA, 0xAA};
    decode_bc_block(65, three, rgba);
    EXPECT_EQ(rgba[2], 127); // (0 + 255) / 2
    EXPECT_EQ(rgba[3], 255);

    // Signed BC4: -128 counts as -127. With a0 = -128 and a1 = 127 the
    // six-value mode runs from -127: value 2 (k = 1) is (4 × -127 + 127) / 5.
    uint8_t bc4[8] = {0x80, 0x7F};
    uint64_t idx = 0;
    for (int t = 0; t < 16; ++t) idx |= uint64_t(t % 8) << (3 * t);
    std::memcpy(bc4 + 2, &idx, 6);
    decode_bc_block(74, bc4, rgba);
    const int8_t expected[8] = {-127, 127, -76, -25, 25, 76, -127, 127};
    for (int t = 0; t < 8; ++t) EXPECT_EQ(static_cast<int8_t>(rgba[4 * t]), expected[t]) << t;
    // Descending signed endpoints use seven steps, truncating toward zero.
    bc4[0] = 0x7F;
    bc4[1] = 0x80;
    decode_bc_block(74, bc4, rgba);
    EXPECT_EQ(static_cast<int8_t>(rgba[4 * 1]), -127);
    EXPECT_EQ(static_cast<int8_t>(rgba[4 * 2]), (6 * 127 - 127) / 7);
    EXPECT_EQ(static_cast<int8_t>(rgba[4 * 5]), (3 * 127 - 4 * 127) / 7); // -18.1 → -18

    // BC7 with no mode bit decodes to zeros.
    uint8_t bc7[16] = {};
    bc7[5] = 0xFF;
    std::memset(rgba, 0x55, sizeof rgba);
    decode_bc_block(77, bc7, rgba);
    for (uint8_t v : rgba) ASSERT_EQ(v, 0);
}

TEST(Bc, ImagesClipAtTheirEdges) {
    // 6 × 5 of BC4: 2 × 2 blocks, one byte per texel, nothing past the image.
    std::vector<uint8_t> blocks(4 * 8);
    for (int b = 0; b < 4; ++b)
        blocks[b * 8] = blocks[b * 8 + 1] = static_cast<uint8_t>(10 * (b + 1));
    std::vector<uint8_t> out(6 * 5 * 2 + 16, 0xEE);
    decode_bc_image(73, blocks.data(), 6, 5, 2, out.data() + 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(out[i], 0xEE);
        EXPECT_EQ(out[out.size() - 1 - i], 0xEE);
    }
    // Layer 0 used blocks 0 and 1 across rows 0-3, blocks 2 and 3 on row 4;
    // layer 1 reads the next four blocks, which here do not exist: only the
    // first layer is checked.
    const uint8_t* img = out.data() + 8;
    EXPECT_EQ(img[0], 10);
    EXPECT_EQ(img[5], 20);
    EXPECT_EQ(img[4 * 6 + 0], 30);
    EXPECT_EQ(img[4 * 6 + 5], 40);
}

TEST(Bc, DecisionAndFormats) {
    set_device_samples_bc(true);
    EXPECT_FALSE(bc_decoded_on_cpu(68));
    set_device_samples_bc(false);
    EXPECT_TRUE(bc_decoded_on_cpu(65));
    EXPECT_TRUE(bc_decoded_on_cpu(78));
    EXPECT_FALSE(bc_decoded_on_cpu(79)); // BC6H never on the CPU
    EXPECT_FALSE(bc_decoded_on_cpu(80));
    EXPECT_FALSE(bc_decoded_on_cpu(37));
    set_device_samples_bc(true);
    struct Case {
        uint32_t code;
        VkFormat format;
        uint32_t bytes;
    };
    for (const Case c : {Case{65, VK_FORMAT_R8G8B8A8_UNORM, 4},
                         {70, VK_FORMAT_R8G8B8A8_SRGB, 4},
                         {73, VK_FORMAT_R8_UNORM, 1},
                         {74, VK_FORMAT_R8_SNORM, 1},
                         {75, VK_FORMAT_R8G8_UNORM, 2},
                         {76, VK_FORMAT_R8G8_SNORM, 2},
                         {77, VK_FORMAT_R8G8B8A8_UNORM, 4},
                         {78, VK_FORMAT_R8G8B8A8_SRGB, 4},
                         {37, VK_FORMAT_R8G8B8A8_UNORM, 4}}) {
        EXPECT_EQ(bc_decoded_format(c.code), static_cast<uint32_t>(c.format)) << c.code;
        EXPECT_EQ(bc_decoded_texel_bytes(c.code), c.bytes) << c.code;
    }
}

TEST(BcForced, SwitchDecodesEvenOnADeviceThatSamplesBc) {
    if (!std::getenv("NX_FORCE_BC_DECODE")) GTEST_SKIP() << "runs with NX_FORCE_BC_DECODE";
    set_device_samples_bc(true);
    EXPECT_TRUE(bc_decoded_on_cpu(68));
    EXPECT_EQ(bc_decoded_format(68), static_cast<uint32_t>(VK_FORMAT_R8G8B8A8_UNORM));
    EXPECT_FALSE(bc_decoded_on_cpu(79));
    const ImageFormats bc3{68, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, false, true};
    EXPECT_EQ(texture_view_format(bc3, 72), VK_FORMAT_R8G8B8A8_SRGB);
}

} // namespace
} // namespace nx::nvn
