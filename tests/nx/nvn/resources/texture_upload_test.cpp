// Texture upload on the software driver, every case read back from the
// image, with the validation layer's log checked after each test: pitch-
// and block-linear paths, the guard, the R8 alpha and 11-11-10 conversions,
// CPU-decoded BC and ASTC against their references, volumes, staging, and
// the clears that replace copies.
#include "guest/guest_driver.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/astc_decode.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/texture_upload.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/nx/nvn/resources/host_storage_pool.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>

namespace nx::nvn {
namespace {

using namespace nx::test::images;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Makes textures in host memory, sends them through the upload path and compares the image read
// back with the bytes expected. SetUp zeroes the shared call recorder and the staging allocator,
// so the counts of copies, clears and barriers belong to one test. A test fills a HostTexture,
// calls upload(), then checks both the pixels and the recorded calls, because a right picture can
// come from a wrong path. Tests that need a bare clear or the guard call those functions directly.
class TextureUpload : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a run without the
        // validation log stops here instead of passing with no errors to show.
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        ASSERT_TRUE(make_context());
        wrap_slots();
        calls().reset();
        reset_upload_bump();
    }
    void TearDown() override {
        // Ageing runs before the log is taken, so whatever the validation layer reports during it
        // still counts against this test and not the next one.
        age_reusable_images(~uint64_t{0});
        const std::vector<std::string> errors = nx::test::take_validation_errors();
        // The streamed front() is evaluated only when the expectation fails, that is when there is
        // at least one error, so an empty vector is not touched.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }

    // Makes the image, uploads, runs; the image, or null when none was made.
    std::shared_ptr<GpuImage> upload(HostTexture& t) {
        // The fixed key 0x100 is enough because a test body holds on to the image it gets back. A
        // null return passes straight to the caller, which asserts on it or, for the twelve-byte
        // format, skips.
        std::shared_ptr<GpuImage> image = image_for_texture(0x100, *t);
        if (!image) return nullptr;
        OneShot shot;
        upload_texture(shot.cb(), *t, *image);
        // The commands are submitted before the image is returned, so callers can go straight to
        // read_back().
        shot.submit();
        return image;
    }
};

// Gives pseudo-random bytes, not a count. The generator is seeded, so the same size and seed give
// the same bytes on each run, and a texel that lands in the wrong place is very likely to differ
// from its neighbour.
std::vector<uint8_t> counting_bytes(size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> v(n);
    std::mt19937 random(seed);
    for (uint8_t& b : v) b = static_cast<uint8_t>(random());
    return v;
}

TEST_F(TextureUpload, PitchLinearRgba8IsExactAndShortStorageIsClearedWithOneLine) {
    const std::vector<uint8_t> texels = counting_bytes(262144);
    // 256 texels of 4 bytes make a stride of 1024, and 256 rows make the 262144 bytes above. The
    // copy states its row length in texels, not bytes, hence the 256 expected below.
    HostTexture whole = host_texture(1, 37, 256, 256, 1, 1, 1024);
    whole.set_storage(texels);
    const auto image = upload(whole);
    ASSERT_TRUE(image);
    ASSERT_EQ(calls().copies.size(), 1u);
    EXPECT_EQ(calls().copies[0][0].bufferRowLength, 256u);
    EXPECT_EQ(read_back(*image, 0, 4), texels);
    EXPECT_EQ(image->uploaded, 1);

    // Two identical short uploads: both must be cleared, but the log line may appear only in the
    // first round, so a game that repeats such an upload does not flood the log.
    for (int round = 0; round < 2; ++round) {
        HostTexture part = host_texture(1, 37, 256, 256, 1, 1, 1024);
        part.set_storage(std::vector<uint8_t>(texels.begin(), texels.begin() + 200000));
        // The recorder still holds the copy of the whole texture, or the previous round's clear,
        // and the counts below are exact.
        calls().reset();
        CaptureStderr();
        const auto cleared = upload(part);
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(cleared);
        EXPECT_TRUE(calls().copies.empty());
        EXPECT_EQ(calls().colour_clears, 1u);
        EXPECT_EQ(read_back(*cleared, 0, 4), std::vector<uint8_t>(262144, 0));
        const std::string line = "nvn/vk: upload short: texture 256x256 format 0x25 reads "
                                 "262144 bytes, 200000 staged: cleared instead\n";
        // Compares two truths: the line is present exactly when round is 0, so a missing first
        // line and a repeated second one both fail.
        EXPECT_EQ(log.find(line) != std::string::npos, round == 0) << log;
    }
}

TEST_F(TextureUpload, ARowLengthBelowTheWidthIsClearedRatherThanCopied) {
    HostTexture t = host_texture(1, 37, 64, 4, 1, 1, 128); // 32 texels a row for 64
    // 512 bytes are four full rows of 128, so the storage fits its stride. The clear therefore has
    // to come from the row length, 32 texels against a width of 64, and not from the short-storage
    // check.
    t.set_storage(counting_bytes(512));
    CaptureStderr();
    const auto image = upload(t);
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(image);
    EXPECT_TRUE(calls().copies.empty());
    EXPECT_NE(log.find("shorter than its width: cleared instead"), std::string::npos) << log;
}

TEST_F(TextureUpload, R8AlphaBecomesWhiteWithThatAlphaPitchAndBlockLinear) {
    // A stride of 16 takes the pitch-linear path. A stride of 0 means block-linear, so the same
    // alpha bytes are tiled first and must come out alike.
    for (const uint32_t stride : {16u, 0u}) {
        SCOPED_TRACE(stride);
        HostTexture t = host_texture(1, 1, 16, 8, 1, 1, stride);
        // Together with format 1 this swizzle makes the upload widen each byte to four, 0xFF for
        // the colour channels and the stored byte as alpha. fixed_swizzle is then 1, which the
        // test checks before it reads four bytes a texel.
        t->view_swizzle = 0x02010101;
        std::vector<uint8_t> alpha(16 * 8, 0x80);
        // One texel differs from the rest, so a shifted or swapped row shows up even though the
        // remaining bytes are equal.
        alpha[3] = 0x11;
        t.set_storage(stride ? alpha : tile(alpha, 16, 8, 1, 1, 1, 1, 1));
        ASSERT_FALSE(t.storage.empty());
        const auto image = upload(t);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->fixed_swizzle, 1);
        const std::vector<uint8_t> out = read_back(*image, 0, 4);
        ASSERT_EQ(out.size(), 16u * 8 * 4);
        for (size_t i = 0; i < 16 * 8; ++i) {
            const uint8_t want[4] = {0xFF, 0xFF, 0xFF, static_cast<uint8_t>(i == 3 ? 0x11 : 0x80)};
            ASSERT_EQ(std::memcmp(&out[i * 4], want, 4), 0) << "texel " << i;
        }
    }
}

TEST_F(TextureUpload, R8AlphaReadsOnlyInsideItsStorage) {
    // A stride below the width: the last row's texels past the storage read 0.
    HostTexture t = host_texture(1, 1, 16, 4, 1, 1, 8);
    t->view_swizzle = 0x02010101;
    // Rows start 8 bytes apart but are 16 texels wide, so they overlap in the source. Row 2 reads
    // bytes 16 to 31 and row 3 reads 24 to 39, of which 32 to 39 lie past the storage.
    t.set_storage(std::vector<uint8_t>(32, 0x40));
    const auto image = upload(t);
    ASSERT_TRUE(image);
    const std::vector<uint8_t> out = read_back(*image, 0, 4);
    for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            // For row 3, x = 7 gives byte 31 and reads 0x40, while x = 8 gives byte 32 and must be
            // 0. Unlike the RGBA8 copy with a short row, this conversion keeps the texels it can
            // reach.
            const uint8_t want = y * 8 + x < 32 ? 0x40 : 0;
            ASSERT_EQ(out[(y * 16 + x) * 4 + 3], want) << x << "," << y;
        }
    }
}

TEST_F(TextureUpload, Packed11_11_10IsWidenedExactly) {
    EXPECT_EQ(calls().copies.size(), 0u);
    // 0x3C0 is 1.0 in the 11-bit float: exponent 15 above six mantissa bits. Shifted left by 4 it
    // is 0x3C00, 1.0 as a half. Green and blue are zero, and the fourth half is filled with 1.0
    // because the format has no alpha.
    const uint32_t one_red = 0x3C0;
    uint16_t halves[4];
    widen_r11g11b10(&one_red, halves, 1);
    EXPECT_EQ(halves[0], 0x3C00);
    EXPECT_EQ(halves[1], 0);
    EXPECT_EQ(halves[2], 0);
    EXPECT_EQ(halves[3], 0x3C00);
    // Infinities and NaNs of each channel survive; twenty texels go through
    // the eight-wide steps and the tail.
    std::vector<uint32_t> words(20);
    // Red is infinity for i = 0 and a NaN with payload i after that, up to 19, which fits its six
    // mantissa bits. Green is a NaN and blue an infinity. Twenty texels are two steps of eight and
    // a tail of four.
    for (uint32_t i = 0; i < 20; ++i) words[i] = 0x7C0u | (0x7C1u << 11) | (0x3E0u << 22) | i;
    std::vector<uint16_t> wide(80);
    widen_r11g11b10(words.data(), wide.data(), words.size());
    for (uint32_t i = 0; i < 20; ++i) {
        // All three channels have five exponent bits like a half, so widening is a plain shift: by
        // 4 for red and green, whose mantissas grow from 6 to 10 bits, and by 5 for blue, which
        // has 5.
        EXPECT_EQ(wide[i * 4], (0x7C0 | i) << 4);
        EXPECT_EQ(wide[i * 4 + 1], 0x7C1 << 4);
        EXPECT_EQ(wide[i * 4 + 2], 0x3E0 << 5);
        EXPECT_EQ(wide[i * 4 + 3], 0x3C00);
    }

    for (const uint32_t stride : {16u, 0u}) {
        SCOPED_TRACE(stride);
        HostTexture t = host_texture(1, 63, 4, 2, 1, 1, stride);
        std::vector<uint8_t> bytes(32);
        for (uint32_t i = 0; i < 8; ++i) std::memcpy(&bytes[i * 4], &one_red, 4);
        // The same eight texels go in pitch-linear (4 texels of 4 bytes, stride 16) and tiled, so
        // the conversion is checked behind both ways of reading the storage.
        t.set_storage(stride ? bytes : tile(bytes, 4, 2, 1, 1, 1, 1, 4));
        const auto image = upload(t);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->format, VK_FORMAT_R16G16B16A16_SFLOAT);
        const std::vector<uint8_t> out = read_back(*image, 0, 8);
        for (uint32_t i = 0; i < 8; ++i) {
            uint16_t texel[4];
            std::memcpy(texel, &out[i * 8], 8);
            EXPECT_EQ(texel[0], 0x3C00);
            EXPECT_EQ(texel[1], 0);
            EXPECT_EQ(texel[2], 0);
            EXPECT_EQ(texel[3], 0x3C00);
        }
    }
}

TEST_F(TextureUpload, TheSamplesTwoByTwoTextureReadsBackBlockLinear) {
    const std::vector<uint8_t> texels = {255, 0, 0,   255, 0,   255, 0,   255,
                                         0,   0, 255, 255, 255, 255, 255, 255};
    HostTexture t = host_texture(1, 37, 2, 2);
    t.set_storage(tile(texels, 2, 2, 1, 1, 1, 1, 4));
    // The sixteen bytes of texels still occupy a whole GOB once tiled, so an upload that took the
    // storage as linear would find the second row in the wrong place.
    ASSERT_EQ(t.storage.size(), 512u); // one GOB
    const auto image = upload(t);
    ASSERT_TRUE(image);
    EXPECT_EQ(read_back(*image, 0, 4), texels);
}

TEST_F(TextureUpload, NativeBc1BlocksArriveIntactWithARegionPerLevel) {
    // 16x16 with 3 levels: 16, 4 and 1 blocks of 8 bytes.
    const std::vector<uint8_t> blocks = counting_bytes((16 + 4 + 1) * 8, 7);
    // In bytes the levels are 128, 32 and 8, which gives the offsets 0, 128 and 160 used in the
    // comparisons below.
    HostTexture t = host_texture(1, 65, 16, 16, 1, 3);
    t.set_storage(tile(blocks, 16, 16, 1, 3, 4, 4, 8));
    const auto image = upload(t);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->format, VK_FORMAT_BC1_RGB_UNORM_BLOCK);
    // One copy call with three regions: the levels are staged together and not copied one by one.
    ASSERT_EQ(calls().copies.size(), 1u);
    EXPECT_EQ(calls().copies[0].size(), 3u);
    // read_back() takes the level, the bytes of one block and, last, the block's edge in texels,
    // so the compressed blocks are compared as they are, without decoding.
    EXPECT_EQ(read_back(*image, 0, 8, 0, 4),
              std::vector<uint8_t>(blocks.begin(), blocks.begin() + 128));
    EXPECT_EQ(read_back(*image, 1, 8, 0, 4),
              std::vector<uint8_t>(blocks.begin() + 128, blocks.begin() + 160));
    EXPECT_EQ(read_back(*image, 2, 8, 0, 4),
              std::vector<uint8_t>(blocks.begin() + 160, blocks.end()));
}

TEST_F(TextureUpload, AClearOfACompressedImageCopiesZeroBlocks) {
    HostTexture t = host_texture(1, 68, 8, 8, 1, 2);
    const auto image = image_for_texture(0x100, *t);
    ASSERT_TRUE(image);
    OneShot shot;
    // vkCmdClearColorImage may not be used on a compressed image, so the clear has to be a buffer
    // copy of zero blocks, one region for each of the two levels.
    clear_image(shot.cb(), *image, true);
    shot.submit();
    EXPECT_EQ(calls().colour_clears, 0u);
    ASSERT_EQ(calls().copies.size(), 1u);
    EXPECT_EQ(calls().copies[0].size(), 2u);
    // Level 0 is 8 x 8 texels, so four blocks of 16 bytes. They are zero even though the flag is
    // true, which on an uncompressed colour image gives magenta, as the next test shows.
    EXPECT_EQ(read_back(*image, 0, 16, 0, 4), std::vector<uint8_t>(64, 0));
}

TEST_F(TextureUpload, ClearsGiveZeroMagentaAndFarDepth) {
    HostTexture colour = host_texture(1, 37, 4, 4);
    const auto image = image_for_texture(0x100, *colour);
    HostTexture depth = host_texture(1, 53, 4, 4); // D32_SFLOAT_S8_UINT
    // A second key, so that the lookup for the depth texture does not meet the colour image made
    // under 0x100.
    const auto depth_image = image_for_texture(0x200, *depth);
    ASSERT_TRUE(image && depth_image);
    OneShot shot;
    // With true a colour image turns magenta. The clears that replace an upload leave zeros
    // instead, as the tests on short storage check.
    clear_image(shot.cb(), *image, true);
    clear_image(shot.cb(), *depth_image, true);
    shot.submit();
    const std::vector<uint8_t> out = read_back(*image, 0, 4);
    for (size_t i = 0; i < out.size(); i += 4) {
        ASSERT_EQ(out[i], 255);
        ASSERT_EQ(out[i + 1], 0);
        ASSERT_EQ(out[i + 2], 255);
        ASSERT_EQ(out[i + 3], 255);
    }
    const std::vector<uint8_t> depth_bytes =
        read_back(*depth_image, 0, 4, VK_IMAGE_ASPECT_DEPTH_BIT);
    for (size_t i = 0; i < depth_bytes.size(); i += 4) {
        float value;
        std::memcpy(&value, &depth_bytes[i], 4);
        ASSERT_EQ(value, 1.0f);
    }
}

TEST_F(TextureUpload, ADepthStencilTextureIsClearedRatherThanCopied) {
    HostTexture t = host_texture(1, 53, 8, 8, 1, 1, 64);
    // Eight rows of 64 bytes fill the storage exactly, so nothing is short and the clear follows
    // from the depth-stencil format alone.
    t.set_storage(counting_bytes(512));
    const auto image = upload(t);
    ASSERT_TRUE(image);
    EXPECT_TRUE(calls().copies.empty());
    EXPECT_EQ(calls().depth_clears, 1u);
    const std::vector<uint8_t> depth_bytes = read_back(*image, 0, 4, VK_IMAGE_ASPECT_DEPTH_BIT);
    float value;
    std::memcpy(&value, &depth_bytes[0], 4);
    EXPECT_EQ(value, 1.0f);
}

TEST_F(TextureUpload, AVolumeUploadsItsSlicesAsDepthWithEachLevelsOwn) {
    // Depth 4 with 3 levels: 4x4x4, 2x2x2, 1x1x1. The untiled data holds four
    // slices per level; level j copies its first max(4 >> j, 1).
    const uint32_t sizes[3] = {16, 4, 1};
    std::vector<uint8_t> linear;
    for (uint32_t j = 0; j < 3; ++j)
        for (uint32_t slice = 0; slice < 4; ++slice)
            for (uint32_t i = 0; i < sizes[j]; ++i)
                for (int c = 0; c < 4; ++c)
                    linear.push_back(static_cast<uint8_t>(j * 64 + slice * 16 + i));
    HostTexture t = host_texture(2, 37, 4, 4, 4, 3);
    t.set_storage(tile(linear, 4, 4, 4, 3, 1, 1, 4));
    const auto image = upload(t);
    ASSERT_TRUE(image);
    // A volume is one layer with a depth. Four array layers would hold the same texels in level 0
    // but could not shrink with the level.
    EXPECT_EQ(image->layer_count, 1u);
    EXPECT_EQ(image->depth, 4u);
    ASSERT_EQ(calls().copies.size(), 1u);
    const std::vector<VkBufferImageCopy>& regions = calls().copies[0];
    ASSERT_EQ(regions.size(), 3u);
    const uint32_t depths[3] = {4, 2, 1};
    for (uint32_t j = 0; j < 3; ++j) {
        EXPECT_EQ(regions[j].imageSubresource.layerCount, 1u);
        EXPECT_EQ(regions[j].imageExtent.depth, depths[j]);
        // Finding level 2 needs the full four-slice step of level 1: its data starts at texel 64 +
        // 16 = 80. Stepping by the two slices copied would land on texel 72, whose value is 96
        // where 128 is due.
        const std::vector<uint8_t> out = read_back(*image, j, 4);
        ASSERT_EQ(out.size(), sizes[j] * depths[j] * 4);
        for (uint32_t slice = 0; slice < depths[j]; ++slice)
            for (uint32_t i = 0; i < sizes[j]; ++i)
                ASSERT_EQ(out[(slice * sizes[j] + i) * 4], j * 64 + slice * 16 + i)
                    << "level " << j << " slice " << slice;
    }
}

TEST_F(TextureUpload, APitchLinearVolumeCopiesEverySlice) {
    // 4 x 2 texels by 4 slices with a stride of 16 is 128 bytes, tightly packed, so one region of
    // depth 4 can take the whole volume.
    HostTexture t = host_texture(2, 37, 4, 2, 4, 1, 16);
    const std::vector<uint8_t> texels = counting_bytes(4 * 2 * 4 * 4, 3);
    t.set_storage(texels);
    const auto image = upload(t);
    ASSERT_TRUE(image);
    ASSERT_EQ(calls().copies.size(), 1u);
    EXPECT_EQ(calls().copies[0][0].imageExtent.depth, 4u);
    EXPECT_EQ(calls().copies[0][0].imageSubresource.layerCount, 1u);
    EXPECT_EQ(read_back(*image, 0, 4), texels);
}

TEST_F(TextureUpload, Astc8x8DecodesToOurDecodersTexels) {
    const std::vector<uint8_t> blocks =
        read_file("texture-fixtures/astc_gradient_8x8_thorough_l.blocks");
    // 64 x 64 texels in 8 x 8 blocks are 64 blocks of 16 bytes. The check also ends the test
    // before the decoder is handed fewer blocks than it will read.
    ASSERT_EQ(blocks.size(), 64u * 16);
    std::vector<uint8_t> want(64 * 64 * 4);
    // The reference comes from the same decoder, run on linear blocks. What is tested is therefore
    // the untiling, staging and copying around it, not the accuracy of the decoding.
    decode_astc_image(blocks.data(), 64, 64, 1, 8, 8, false, want.data());
    HostTexture t = host_texture(1, 128, 64, 64);
    t.set_storage(tile(blocks, 64, 64, 1, 1, 8, 8, 16));
    // The statistics outlast a single test, so the count is taken before the upload and compared
    // as a difference of one.
    const uint64_t decoded = astc_statistics().textures;
    const auto image = upload(t);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->format, VK_FORMAT_R8G8B8A8_UNORM); // no native ASTC on lavapipe
    EXPECT_EQ(read_back(*image, 0, 4), want);
    EXPECT_EQ(astc_statistics().textures, decoded + 1);
}

TEST_F(TextureUpload, TwelveByteTexelsStageAtAMultipleOfTheirSize) {
    // The stand-in driver's table gives every plain format 4 bytes; the
    // game's says 12 for this one.
    uint8_t* entry = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(
        nx::fixture::kGuestFormatTable + 34 * nx::fixture::kGuestFormatEntrySize));
    const uint8_t table_bytes = entry[8];
    entry[8] = 12;
    // The format table is shared with the other tests. The destructor puts the old byte back
    // however the test ends, including a failed ASSERT or the skip below, which both return early.
    struct Restore {
        uint8_t* at;
        uint8_t value;
        ~Restore() { *at = value; }
    } restore{entry + 8, table_bytes};
    HostTexture t = host_texture(1, 34, 4, 4, 1, 1, 48); // R32G32B32_SFLOAT
    const std::vector<uint8_t> texels = counting_bytes(192);
    t.set_storage(texels);
    upload_alloc(4, 4); // leave the bump allocator at an offset 12 does not divide
    const auto image = upload(t);
    if (!image) GTEST_SKIP() << "no optimal-tiling R32G32B32_SFLOAT here";
    ASSERT_EQ(calls().copies.size(), 1u);
    // Vulkan wants the buffer offset of a copy to be a multiple of the texel size, which 16-byte
    // alignment does not give for 12-byte texels. Passing both checks means a multiple of 48.
    EXPECT_EQ(calls().copies[0][0].bufferOffset % 12, 0u);
    EXPECT_EQ(calls().copies[0][0].bufferOffset % 16, 0u);
    EXPECT_EQ(read_back(*image, 0, 12), texels);
}

TEST_F(TextureUpload, AnUntileFailureSaysSoAndRecordsNothing) {
    HostTexture t = host_texture(1, 37, 64, 64);
    // 64 x 64 texels need 16384 bytes and one GOB alone is 512, so 100 bytes cannot be untiled.
    t.set_storage(std::vector<uint8_t>(100));
    CaptureStderr();
    const auto image = upload(t);
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(image);
    EXPECT_NE(log.find("nvn/vk: texture 64x64 format 0x25: could not untile (100 bytes)"),
              std::string::npos)
        << log;
    EXPECT_TRUE(calls().copies.empty());
    // The failure is found before anything goes into the command buffer, so there is not even a
    // layout transition. uploaded is 1 all the same.
    EXPECT_EQ(calls().barriers, 0u);
    EXPECT_EQ(image->uploaded, 1);
}

TEST_F(TextureUpload, StorageOutsideItsPoolIsClearedWithALineAndNeverRead) {
    const std::vector<uint8_t> texels = counting_bytes(64 * 64 * 4);
    struct Case {
        const char* name;
        bool in_a_pool;
        uint64_t pool_bytes;
    };
    for (const Case c : {Case{"one byte past its pool's end", true, texels.size() - 1},
                         Case{"in no pool", false, 0}}) {
        SCOPED_TRACE(c.name);
        HostTexture t = host_texture(1, 37, 64, 64, 1, 1, 256);
        t.set_storage(texels);
        // The pool is laid over the bytes that set_storage() made, so it has to come after that
        // call. In the first case the pool holds 16383 of the 16384 bytes, so one byte too few is
        // enough to refuse the read.
        t->gpu_address =
            c.in_a_pool ? nx::test::host_storage_pool(t.storage.data(), c.pool_bytes) : 0;
        calls().reset();
        CaptureStderr();
        const auto image = upload(t);
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(image);
        EXPECT_TRUE(calls().copies.empty());
        EXPECT_EQ(calls().colour_clears, 1u);
        // The host bytes are real and readable in both cases, so zeros here show that the decision
        // came from the pool's range and not from a failed read.
        EXPECT_EQ(read_back(*image, 0, 4), std::vector<uint8_t>(texels.size(), 0));
        EXPECT_NE(log.find("nvn/vk: texture 64x64 format 0x25: storage "), std::string::npos)
            << log;
        EXPECT_NE(log.find(" (16384 bytes) lies outside its memory pool: cleared instead\n"),
                  std::string::npos)
            << log;
    }
}

TEST_F(TextureUpload, ATextureInAVirtualPoolUploadsThroughItsMappingAndNotPastIt) {
    const std::vector<uint8_t> texels = counting_bytes(64 * 64 * 4);
    // The virtual pool maps 0x8000 bytes at its offset 0x10000 onto the
    // physical pool's bytes from 0x1000; the texels lie at virtual 0x10800.
    std::vector<uint8_t> physical_bytes(0x20000);
    std::copy(texels.begin(), texels.end(), physical_bytes.begin() + 0x1800);
    // Virtual 0x15000 is 0x5000 into the mapping, so physical 0x6000. The texels lie there too, so
    // an upload that ignored the mapping's end would read back as texels and fail the comparison
    // with zeros.
    std::copy(texels.begin(), texels.end(), physical_bytes.begin() + 0x6000);
    constexpr uint64_t kPhysical = 0x1000d00000, kVirtual = 0x1000d10000;
    MemoryPool* physical = initialize_object<MemoryPool>(kPhysical);
    physical->memory = reinterpret_cast<uintptr_t>(physical_bytes.data());
    physical->size = physical_bytes.size();
    physical->gpu_address = allocate_gpu_range(physical->size);
    register_pool_gpu_range(physical);
    MemoryPool* mapped = initialize_object<MemoryPool>(kVirtual);
    mapped->size = 0x40000;
    mapped->gpu_address = allocate_gpu_range(mapped->size);
    register_pool_gpu_range(mapped);
    {
        // The mappings are changed under the exclusive registry lock, and the scope releases it
        // before the uploads begin.
        ExclusiveRegistryLock lock;
        mapped->virtual_mappings[0x10000] = {kPhysical, 0x1000, 0x8000};
    }
    struct Case {
        uint64_t offset;
        bool uploads; // else it runs past the mapping's end: cleared
    };
    // The texture takes 0x4000 bytes. From 0x800 into the mapping it ends at 0x4800, inside the
    // 0x8000 mapped. From 0x5000 it ends at 0x9000, past them, although its first byte is mapped.
    for (const Case c : {Case{0x10800, true}, Case{0x15000, false}}) {
        SCOPED_TRACE(c.offset);
        HostTexture t = host_texture(1, 37, 64, 64, 1, 1, 256);
        t->host_address = pool_host_address(mapped, c.offset);
        t->gpu_address = mapped->gpu_address + c.offset;
        t->storage_size = texels.size();
        ASSERT_NE(t->host_address, 0u);
        CaptureStderr();
        const auto image = upload(t);
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(image);
        EXPECT_EQ(read_back(*image, 0, 4),
                  c.uploads ? texels : std::vector<uint8_t>(texels.size(), 0));
        EXPECT_EQ(log.find("lies outside its memory pool") == std::string::npos, c.uploads) << log;
    }
    // The ranges are unregistered while both pools still exist, and the virtual pool goes before
    // the one it maps onto. Both must be gone before physical_bytes, which the physical pool
    // points at, leaves scope.
    unregister_pool_gpu_range(mapped);
    unregister_pool_gpu_range(physical);
    destroy_object(kVirtual);
    destroy_object(kPhysical);
    set_replayed_mark(~uint64_t{0});
    reclaim_retired_objects();
}

TEST_F(TextureUpload, LargeUploadsTakeADedicatedStagingBufferInSynchronousMode) {
    HostTexture t = host_texture(1, 37, 1024, 1024);
    t.set_storage(tile(counting_bytes(4 << 20), 1024, 1024, 1, 1, 1, 1, 4));
    // Throws away what earlier work counted, so the values taken after the upload are this
    // upload's own.
    take_staging_counters();
    const auto image = upload(t);
    ASSERT_TRUE(image);
    const GpuImageCounters counters = take_staging_counters();
    // With NX_STAGING_RING set, no dedicated buffer is expected. Otherwise there is one, of
    // exactly 1024 x 1024 x 4 bytes, which is 4 << 20.
    const bool ring_only = std::getenv("NX_STAGING_RING") != nullptr;
    EXPECT_EQ(counters.staging_buffers, ring_only ? 0u : 1u);
    EXPECT_EQ(counters.staging_bytes, ring_only ? 0u : 4u << 20);
    EXPECT_EQ(wants_dedicated_staging(4 << 20), true); // no ring: synchronous submits
}

TEST_F(TextureUpload, GuardCountsRowsLayersAndBlocks) {
    HostTexture t = host_texture(1, 68, 16, 16);
    VkBufferImageCopy region{};
    region.bufferOffset = 32;
    // A row length of 0 means tightly packed in Vulkan, so the guard has to take the row from the
    // extent: 16 texels, or 4 blocks.
    region.bufferRowLength = 0;
    region.imageSubresource.layerCount = 2;
    region.imageExtent = {16, 16, 1};
    // 4 x 4 blocks of 16 bytes, two layers, after 32 bytes of base offset 0.
    EXPECT_TRUE(upload_guard(*t, &region, 1, 0, 32 + 512, 4, 4, 16));
    CaptureStderr();
    // One layer is 4 x 4 x 16 = 256 bytes, so two layers after offset 32 end at 544. With 543
    // bytes staged the last byte is missing and the guard must refuse.
    EXPECT_FALSE(upload_guard(*t, &region, 1, 0, 32 + 511, 4, 4, 16));
    // Ends the capture and drops the text. gtest allows one stderr capture at a time, so each
    // start needs its end.
    GetCapturedStderr();
    region.imageExtent.width = 0; // reads nothing past its offset
    EXPECT_TRUE(upload_guard(*t, &region, 1, 0, 32, 4, 4, 16));
    // With no regions there is nothing to exceed, so a null pointer and zero staged bytes pass.
    EXPECT_TRUE(upload_guard(*t, nullptr, 0, 0, 0, 4, 4, 16));
}

// Adds nothing to the fixture. The separate suite name lets a test filter pick this case for a run
// with NX_FORCE_BC_DECODE set.
class ForcedBcUpload : public TextureUpload {};

TEST_F(ForcedBcUpload, BlockLinearBc3DecodesToPillowsTexelsARegionPerLevel) {
    if (std::getenv("NX_FORCE_BC_DECODE") == nullptr) GTEST_SKIP() << "needs NX_FORCE_BC_DECODE";
    // The fixture is one block wide: 4 x 992 texels. Level 0 takes the first
    // 16 blocks (4 x 64), level 1 the next 8 (2 x 32, cropped blocks).
    const std::vector<uint8_t> blocks = read_file("texture-fixtures/bc68.blocks");
    const std::vector<uint8_t> ref = read_file("texture-fixtures/bc68.ref");
    // Ensures the 24 blocks sliced off below exist: 16 for level 0 and 8 for level 1, each 16
    // bytes.
    ASSERT_GE(blocks.size(), 24u * 16);
    std::vector<uint8_t> linear(blocks.begin(), blocks.begin() + 24 * 16);
    HostTexture t = host_texture(1, 68, 4, 64, 1, 2);
    t.set_storage(tile(linear, 4, 64, 1, 2, 4, 4, 16));
    const auto image = upload(t);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->format, VK_FORMAT_R8G8B8A8_UNORM);
    ASSERT_EQ(calls().copies.size(), 1u);
    EXPECT_EQ(calls().copies[0].size(), 2u);
    EXPECT_EQ(read_back(*image, 0, 4), std::vector<uint8_t>(ref.begin(), ref.begin() + 4 * 64 * 4));
    // Level 1 is 2 texels wide but its blocks decode to 4, so the right half of each block is
    // cropped. Its texel (1, 0) is the reference's texel 64 x 4 + 1 = 257, since the reference
    // keeps rows of four.
    const std::vector<uint8_t> level1 = read_back(*image, 1, 4);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 2; ++x)
            for (uint32_t c = 0; c < 4; ++c)
                ASSERT_EQ(level1[(y * 2 + x) * 4 + c], ref[((64 + y) * 4 + x) * 4 + c])
                    << x << "," << y;
}

} // namespace
} // namespace nx::nvn
