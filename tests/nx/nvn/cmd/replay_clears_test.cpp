// Replay-side clears on the software driver, validation on, through a pass
// code of the draw path's shape: which Vulkan form each clear takes, what it
// leaves in the pixels, and the statistics lines. Run again with render-pass
// objects (the same pixels) and with the clear switches.
#include "nx/nvn/cmd/clears.h"
#include "nx/nvn/cmd/mask_clear.h"
#include "nx/nvn/cmd/msaa_pass.h"
#include "nx/nvn/cmd/pass_hooks.h"
#include "nx/nvn/cmd/render_pass_objects.h"
#include "nx/nvn/cmd/replay_switches.h"
#include "tests/nx/nvn/cmd/replay_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace nx::nvn;
using nx::test::fake_passes;
using nx::test::rgba_at;
using nx::test::vk_calls;

// Addresses that tie a test's images to its target sets: make_image registers an image under one
// and targets() names it by the same one.
constexpr uint64_t kA = 0x10000, kB = 0x20000, kDepth = 0x30000;
constexpr float kRed[4] = {1, 0, 0, 1};
constexpr float kGreen[4] = {0, 1, 0, 1};
// The alpha of 0.25 becomes 0.25 * 255 = 63.75 in an 8-bit UNORM image, which is why the masked
// clear test looks for 64 with a tolerance of 1.
constexpr float kGrey[4] = {0.5f, 0.5f, 0.5f, 0.25f};
constexpr std::array<uint8_t, 4> kGreenTexel{0, 255, 0, 255};

using ReplayClears = nx::test::ReplayDevice;

// Returns what log_clear_statistics writes to stderr. Captures of gtest cannot be nested, so
// nothing else may be capturing stderr during the call.
std::string clear_lines() {
    ::testing::internal::CaptureStderr();
    log_clear_statistics();
    return ::testing::internal::GetCapturedStderr();
}

// The aspects are Vulkan's bits: 1 colour, 2 depth, 4 stencil. A stencil mask of 0 drops the
// stencil aspect, so a clear with neither depth nor a stencil mask ends with aspect 0. Of a colour
// mask of 0x1F only the four channel bits, 0xF, remain.
TEST(ClearRequests, RecordedClearsBecomeRequests) {
    struct Case {
        Cmd cmd;
        uint32_t aspect, channel_mask, stencil_mask, is_colour;
    };
    const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    const Case cases[] = {
        {nx::test::clear_colour_cmd(3, colour, 0x1F), 1, 0xF, 0, 1},
        {nx::test::clear_depth_stencil_cmd(0.5f, true, 7, 0), 2, 0, 0, 0},
        {nx::test::clear_depth_stencil_cmd(0.5f, false, 7, 0x01), 4, 0, 1, 0},
        {nx::test::clear_depth_stencil_cmd(0.5f, true, 7, 0xFF), 6, 0, 0xFF, 0},
        {nx::test::clear_depth_stencil_cmd(0.5f, false, 7, 0), 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const ClearRequest r = clear_request_for(c.cmd);
        EXPECT_EQ(r.aspect, c.aspect);
        EXPECT_EQ(r.channel_mask, c.channel_mask);
        EXPECT_EQ(r.stencil_mask, c.stencil_mask);
        EXPECT_EQ(r.is_colour, c.is_colour);
        // flags keeps the recorded mask unreduced, next to the channel and stencil masks derived
        // from it.
        EXPECT_EQ(r.flags, c.cmd.mask);
        // is_colour decides which member of value has been filled, so only that one is compared.
        if (c.is_colour) {
            EXPECT_EQ(r.slot, 3u);
            EXPECT_EQ(std::memcmp(r.value.colour, colour, 16), 0);
        } else {
            EXPECT_EQ(r.value.depth_stencil.depth, 0.5f);
            EXPECT_EQ(r.value.depth_stencil.stencil, 7u);
        }
        uint8_t bytes[sizeof(ClearRequest)];
        clear_request_bytes(c.cmd, bytes);
        // Compares the whole struct byte for byte, which would include padding, so both ways of
        // building the request must agree in more than their fields.
        EXPECT_EQ(std::memcmp(bytes, &r, sizeof(r)), 0);
    }
}

// The first test of its run: the statistics start at zero.
TEST_F(ReplayClears, AClearThenADrawIsOneClearLoadAndNoClearCommand) {
    auto image = make_image(kA, VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
    // Starts from green, so the red found later can only come from the clear.
    fill(*image, kGreen);
    const TargetSet set = targets({kA});
    VkCommandBuffer cb = begin();
    replay_clear_command(cb, set, nx::test::clear_colour_cmd(0, kRed));
    // The clear is only remembered at this point. It waits for the next pass, which can take it as
    // a load operation.
    EXPECT_TRUE(deferred_clear_pending());
    pass_hooks().begin_pass_for_targets(cb, set); // the draw's pass
    // Bit 0 stands for colour slot 0: the pass took over that slot's clear.
    EXPECT_EQ(fake_passes().last_fold, 1u);
    const auto texels = read(*image);
    EXPECT_EQ(rgba_at(texels, 16, 3, 9), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    // With render pass objects the same fold goes through vkCmdBeginRenderPass, so the load
    // operations of dynamic rendering are checked only in the other branch.
    if (render_pass_objects_mode()) {
        EXPECT_EQ(vk_calls().begin_render_pass, 1);
        EXPECT_EQ(vk_calls().begin_rendering, 0);
    } else {
        ASSERT_EQ(vk_calls().begin_rendering, 1);
        EXPECT_EQ(vk_calls().last_colour_loads,
                  std::vector<VkAttachmentLoadOp>{VK_ATTACHMENT_LOAD_OP_CLEAR});
    }
    EXPECT_EQ(vk_calls().clear_attachments, 0);
    EXPECT_EQ(vk_calls().clear_colour_image, 0);
    const std::string lines = clear_lines();
    // Only the first line of the statistics is compared. Its numbers are totals since the process
    // began, not differences, so no earlier clear may have been counted.
    EXPECT_EQ(lines.substr(0, lines.find('\n') + 1),
              "nvn clears: 1 deferred to the next pass on their targets, 1 of those passes with "
              "draws, 0 alone (0 of those as transfer clears)\n");
}

TEST_F(ReplayClears, TwoSlotsAndDepthStencilFoldIntoOnePass) {
    auto a = make_image(kA, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    auto b = make_image(kB, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    auto d = make_image(kDepth, VK_FORMAT_D32_SFLOAT_S8_UINT, 8, 8);
    const TargetSet set = targets({kA, kB}, kDepth);
    VkCommandBuffer cb = begin();
    replay_clear_command(cb, set, nx::test::clear_colour_cmd(0, kRed));
    replay_clear_command(cb, set, nx::test::clear_colour_cmd(1, kGreen));
    replay_clear_command(cb, set, nx::test::clear_depth_stencil_cmd(0.25f, true, 0x5A, 0xFF));
    pass_hooks().begin_pass_for_targets(cb, set);
    // 0x103 is bits 0 and 1 for the two colour slots plus bit 8 for depth and stencil.
    EXPECT_EQ(fake_passes().last_fold, 0x103u);
    EXPECT_EQ(fake_passes().begun, 1);
    EXPECT_EQ(rgba_at(read(*a), 8, 7, 7), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(rgba_at(read(*b), 8, 0, 0), (std::array<uint8_t, 4>{0, 255, 0, 255}));
    const auto depth = read(*d, 0, 0, VK_IMAGE_ASPECT_DEPTH_BIT);
    float z;
    // Depth comes back as one 4-byte float per texel, so this reads texel 10, which is x 2, y 1 in
    // an image 8 wide. Stencil has one byte per texel, and index 20 below is x 4, y 2.
    std::memcpy(&z, depth.data() + 4 * 10, 4);
    EXPECT_EQ(z, 0.25f);
    EXPECT_EQ(read(*d, 0, 0, VK_IMAGE_ASPECT_STENCIL_BIT)[20], 0x5A);
    EXPECT_EQ(vk_calls().clear_attachments + vk_calls().clear_colour_image +
                  vk_calls().clear_depth_stencil_image,
              0);
}

// The pending clear belongs to A, and a pass on B alone cannot carry it as a load operation. It
// has to be carried out before that pass begins, or A would never turn red.
TEST_F(ReplayClears, AClearBeforeOtherTargetsIsFlushedAlone) {
    auto a = make_image(kA, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    make_image(kB, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    // Clear counters run on from test to test, so differences are taken. The Vulkan call counts
    // and the fake passes are compared as plain numbers.
    const ClearCounters before = clear_counters();
    VkCommandBuffer cb = begin();
    replay_clear_command(cb, targets({kA}), nx::test::clear_colour_cmd(0, kRed));
    pass_hooks().begin_pass_for_targets(cb, targets({kB}));
    const ClearCounters after = clear_counters();
    EXPECT_EQ(after.flushed_alone - before.flushed_alone, 1u);
    EXPECT_EQ(after.consumed_by_pass - before.consumed_by_pass, 0u);
    EXPECT_EQ(rgba_at(read(*a), 8, 4, 4), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    if (clears_transfer_enabled()) {
        EXPECT_EQ(after.by_transfer - before.by_transfer, 1u);
        EXPECT_EQ(vk_calls().clear_colour_image, 1);
        EXPECT_EQ(fake_passes().begun, 1); // only the other targets' pass
    } else {
        EXPECT_EQ(after.by_transfer, before.by_transfer);
        EXPECT_EQ(fake_passes().begun, 2); // a pass that only clears, then B's
    }
}

// A clear inside an open pass cannot become a load operation, so its channel mask has to be
// honoured there. For UNORM the masked channel survives, while for UINT the mask is given up, all
// four channels are written and all_channels counts it.
TEST_F(ReplayClears, AMaskedClearInAnOpenPassKeepsAlphaOnUnormAndClearsAllOnUint) {
    struct Case {
        VkFormat format;
        std::array<uint8_t, 4> expected;
        uint64_t all_channels;
    };
    const Case cases[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, {255, 0, 0, 64}, 0},
        {VK_FORMAT_R8G8B8A8_UINT, {1, 0, 0, 1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // Adding the format gives each case its own address, so the second image does not meet the
        // first one's registration.
        auto image = make_image(kA + c.format, c.format, 8, 8);
        uint32_t grey_bits[4] = {7, 7, 7, 9};
        float grey[4];
        // fill() takes floats, so for the integer format the bits of the integers are carried over
        // unchanged. Converting 7 to 7.0f would store a different pattern.
        std::memcpy(grey, grey_bits, sizeof(grey));
        fill(*image, c.format == VK_FORMAT_R8G8B8A8_UINT ? grey : kGrey);
        const TargetSet set = targets({kA + c.format});
        VkCommandBuffer cb = begin();
        // The pass is opened before the clear, which rules out deferring the clear to a pass that
        // has yet to begin.
        pass_hooks().begin_pass_for_targets(cb, set);
        const ClearCounters before = clear_counters();
        float value[4] = {1, 0, 0, 1};
        if (c.format == VK_FORMAT_R8G8B8A8_UINT) {
            const uint32_t ones[4] = {1, 0, 0, 1};
            std::memcpy(value, ones, sizeof(value));
        }
        // Mask 7 names red, green and blue. Alpha keeps its old value in the UNORM case, while in
        // the UINT case it goes from 9 to 1.
        replay_clear_command(cb, set, nx::test::clear_colour_cmd(0, value, 7));
        EXPECT_EQ(clear_counters().channel_masked - before.channel_masked, 1u);
        EXPECT_EQ(clear_counters().all_channels - before.all_channels, c.all_channels);
        EXPECT_EQ(fake_passes().cleared & 1u, 1u);
        const auto texels = read(*image);
        const auto got = rgba_at(texels, 8, 5, 2);
        if (c.format == VK_FORMAT_R8G8B8A8_UNORM) {
            EXPECT_EQ(got[0], 255);
            EXPECT_EQ(got[1], 0);
            EXPECT_EQ(got[2], 0);
            // The stored value comes from rounding 63.75, so one step either way is accepted.
            EXPECT_NEAR(got[3], 64, 1); // alpha kept
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST_F(ReplayClears, DepthStencilClearsOnlyWhatItsFlagsName) {
    auto d = make_image(kDepth, VK_FORMAT_D32_SFLOAT_S8_UINT, 8, 8);
    // The first number is the depth, and 0.75 must still be there at the end, because neither
    // clear below names depth.
    const float start[4] = {0.75f, 3.0f, 0, 0};
    fill(*d, start);
    const TargetSet set = targets({}, kDepth);
    VkCommandBuffer cb = begin();
    replay_clear_command(cb, set, nx::test::clear_depth_stencil_cmd(0.5f, false, 0xAB, 0));
    // Neither depth nor any stencil bit is named, so there is nothing to defer.
    EXPECT_FALSE(deferred_clear_pending());
    // A stencil mask of 0x01 still writes the whole value.
    replay_clear_command(cb, set, nx::test::clear_depth_stencil_cmd(0.5f, false, 0xAB, 0x01));
    EXPECT_TRUE(deferred_clear_pending());
    // No pass has begun since the clear was deferred, so this also checks that a pending clear has
    // reached the image by the time its pixels are read.
    EXPECT_EQ(read(*d, 0, 0, VK_IMAGE_ASPECT_STENCIL_BIT)[9], 0xAB);
    const auto depth = read(*d, 0, 0, VK_IMAGE_ASPECT_DEPTH_BIT);
    float z;
    std::memcpy(&z, depth.data(), 4);
    EXPECT_EQ(z, 0.75f);
}

// A pass on both targets can cover only the 8x8 area they share, so clearing A through it would
// miss most of its 16x16 texels. The clear is therefore done at once with vkCmdClearColorImage,
// and texel (15, 15), outside the shared area, proves that it reached the whole level.
TEST_F(ReplayClears, ALevelLargerThanThePassIsAWholeSubresourceTransferClear) {
    auto big = make_image(kA, VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
    make_image(kB, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    VkCommandBuffer cb = begin();
    replay_clear_command(cb, targets({kA, kB}), nx::test::clear_colour_cmd(0, kRed));
    EXPECT_FALSE(deferred_clear_pending());
    EXPECT_EQ(vk_calls().clear_colour_image, 1);
    EXPECT_EQ(vk_calls().clear_attachments, 0);
    const auto texels = read(*big);
    EXPECT_EQ(rgba_at(texels, 16, 15, 15), (std::array<uint8_t, 4>{255, 0, 0, 255}));
}

TEST_F(ReplayClears, AScissorClipsTheClearOrLeavesNothingToClear) {
    if (!clears_scissor()) GTEST_SKIP() << "NX_CLEARS_SCISSOR runs only";
    auto image = make_image(kA, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    fill(*image, kGreen);
    const TargetSet set = targets({kA});
    fake_passes().scissor_set = true;
    // The scissor is x, y, width and height. Its x range of 4 to 104 is cut to 4..8 and its y
    // range of -2 to 2 is cut to 0..2, which gives the rectangle at (4, 0) of size 4x2 checked
    // below.
    const int32_t partly[4] = {4, -2, 100, 4}; // x 4..8, y 0..2
    std::memcpy(fake_passes().scissor, partly, sizeof(partly));
    VkCommandBuffer cb = begin();
    replay_clear_command(cb, set, nx::test::clear_colour_cmd(0, kRed));
    // A clipped clear covers part of the target, so it is issued as vkCmdClearAttachments with a
    // rectangle and not left for a load operation.
    EXPECT_EQ(vk_calls().clear_attachments, 1);
    EXPECT_EQ(vk_calls().last_clear_rect.rect.offset.x, 4);
    EXPECT_EQ(vk_calls().last_clear_rect.rect.offset.y, 0);
    EXPECT_EQ(vk_calls().last_clear_rect.rect.extent.width, 4u);
    EXPECT_EQ(vk_calls().last_clear_rect.rect.extent.height, 2u);
    const int32_t outside[4] = {20, 20, 4, 4};
    std::memcpy(fake_passes().scissor, outside, sizeof(outside));
    replay_clear_command(cb, set, nx::test::clear_colour_cmd(0, kRed));
    // The second scissor starts at 20 in an 8x8 image and leaves no area, so the count stays at
    // the one call made before.
    EXPECT_EQ(vk_calls().clear_attachments, 1);
    const auto texels = read(*image);
    // One texel inside the rectangle, then one just left of it and one just below it, which must
    // still be green.
    EXPECT_EQ(rgba_at(texels, 8, 5, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(rgba_at(texels, 8, 3, 1), (std::array<uint8_t, 4>{0, 255, 0, 255}));
    EXPECT_EQ(rgba_at(texels, 8, 5, 2), (std::array<uint8_t, 4>{0, 255, 0, 255}));
}

// The smaller second target again forces the transfer path. With mirroring on, the four-sample
// companion gets a clear of its own, which makes two image clears and sets multisample_pending.
// Without it the companion is left alone and the flag stays 0.
TEST_F(ReplayClears, ATransferClearAlsoClearsTheFourSampleCompanion) {
    auto big = make_image(kA, VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
    make_image(kB, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    ASSERT_TRUE(create_msaa_companion(*big, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT));
    EXPECT_EQ(big->multisample_pending, 0);
    VkCommandBuffer cb = begin();
    replay_clear_command(cb, targets({kA, kB}), nx::test::clear_colour_cmd(0, kRed));
    EXPECT_EQ(vk_calls().clear_colour_image, mirror_clears_to_msaa() ? 2 : 1);
    EXPECT_EQ(big->multisample_pending, mirror_clears_to_msaa() ? 1 : 0);
    // No pixels are checked here. Submitting still runs the recorded commands on the device, under
    // validation.
    submit();
}

// What the diagnostic switches change, in the runs that set them.
TEST_F(ReplayClears, TheSwitchesPickTheForm) {
    // Both images have the same extent, so size alone does not force the transfer path that
    // ALevelLargerThanThePassIsAWholeSubresourceTransferClear covers.
    auto a = make_image(kA, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    make_image(kB, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    fill(*a, kGreen);
    VkCommandBuffer cb = begin();
    const ClearCounters before = clear_counters();
    // A clear of A, then a pass on A and B of the same extent.
    replay_clear_command(cb, targets({kA}), nx::test::clear_colour_cmd(0, kRed));
    // With both switches on, the clear is carried out at once. The checks further down assume a
    // clear that is still pending, so the test ends here.
    if (eager_clears() && transfer_clears()) {
        EXPECT_FALSE(deferred_clear_pending());
        EXPECT_EQ(vk_calls().clear_colour_image, 1);
        EXPECT_EQ(vk_calls().clear_attachments, 0);
        return;
    }
    pass_hooks().begin_pass_for_targets(cb, targets({kA, kB}));
    const ClearCounters after = clear_counters();
    // A's clear may join a pass that has A among more targets only when this switch is on.
    // Otherwise the target sets must match, and the clear is flushed alone before the pass starts,
    // leaving the fold at 0.
    if (clears_subset()) {
        EXPECT_EQ(fake_passes().last_fold, 1u); // folded into the larger set's pass
        EXPECT_EQ(after.flushed_alone, before.flushed_alone);
    } else {
        EXPECT_EQ(fake_passes().last_fold, 0u);
        EXPECT_EQ(after.flushed_alone - before.flushed_alone, 1u);
    }
    // A masked clear inside the open pass: all channels when masks are off.
    replay_clear_command(cb, targets({kA, kB}), nx::test::clear_colour_cmd(0, kGreen, 0x1));
    // Measured from the snapshot taken after the pass began, so the first clear does not count.
    // When masks are ignored the request is an ordinary clear and is not counted as masked.
    EXPECT_EQ(clear_counters().channel_masked - after.channel_masked,
              clears_ignore_masks() ? 0u : 1u);
    // vkCmdClearAttachments writes all channels and has no way to take a mask, so it is used only
    // when masks are ignored. The masked clear has to reach the pixels by another route.
    EXPECT_EQ(vk_calls().clear_attachments, clears_ignore_masks() ? 1 : 0);
    // Only red (mask bit 0) takes the clear colour's 0; green, blue and alpha
    // keep what the earlier red clear left.
    const std::array<uint8_t, 4> red_masked{0, 0, 0, 255};
    EXPECT_EQ(rgba_at(read(*a), 8, 1, 1), clears_ignore_masks() ? kGreenTexel : red_masked);
}

} // namespace
