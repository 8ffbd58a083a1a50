// Mask-clear pipelines, multisampled passes and render-pass objects on the
// software driver, validation on.
#include "nx/nvn/cmd/clears.h"
#include "nx/nvn/cmd/mask_clear.h"
#include "nx/nvn/cmd/msaa_pass.h"
#include "nx/nvn/cmd/pass_hooks.h"
#include "nx/nvn/cmd/render_pass_objects.h"
#include "nx/nvn/cmd/replay_switches.h"
#include "nx/nvn/resources/image_purge.h"
#include "nx/nvn/vulkan/msaa.h"
#include "tests/nx/nvn/cmd/replay_fixture.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace nx::nvn;
using nx::test::fake_passes;
using nx::test::rgba_at;
using nx::test::vk_calls;

constexpr uint64_t kA = 0x10000, kB = 0x20000, kDepth = 0x30000;
constexpr float kRed[4] = {1, 0, 0, 1};
constexpr float kGreen[4] = {0, 1, 0, 1};
constexpr std::array<uint8_t, 4> kRedTexel{255, 0, 0, 255}, kGreenTexel{0, 255, 0, 255};

using MaskClears = nx::test::ReplayDevice;
using MsaaPasses = nx::test::ReplayDevice;
using RenderPassObjects = nx::test::ReplayDevice;

// Walks the SPIR-V words. The header takes five, and each instruction's first word holds its
// length in the high half and its opcode in the low half. 0x40047 is thus a four-word OpDecorate:
// target at +1, decoration at +2 (30 is Location), value at +3.
TEST(MaskClearShader, EveryLocationDecorationTakesTheSlot) {
    for (uint32_t slot : {0u, 3u, 7u}) {
        const std::vector<uint32_t> words = mask_clear_fragment_words(slot);
        int locations = 0;
        // The step is at least 1, so a zero length word cannot hold the loop in place.
        for (size_t at = 5; at < words.size(); at += std::max<uint32_t>(1, words[at] >> 16))
            if (words[at] == 0x40047 && words[at + 2] == 30) {
                EXPECT_EQ(words[at + 3], slot);
                ++locations;
            }
        EXPECT_EQ(locations, 1);
    }
}

TEST_F(MaskClears, TwoIdenticalMaskedClearsMakeOnePipelineAndAFailureIsNeverRetried) {
    make_image(kA, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    make_image(kB, VK_FORMAT_R16G16B16A16_SFLOAT, 8, 8);
    const int32_t rect[4] = {0, 0, 8, 8};
    VkCommandBuffer cb = begin();
    const TargetSet one = targets({kA});
    pass_hooks().begin_pass_for_targets(cb, one);
    const MaskClearCounters before = mask_clear_counters();
    EXPECT_TRUE(draw_mask_clear(cb, one, 0, 0x3, kRed, rect));
    // Only the colour differs from the clear before, and still no second pipeline is made. The
    // colour must therefore reach the draw by some way other than the pipeline.
    EXPECT_TRUE(draw_mask_clear(cb, one, 0, 0x3, kGreen, rect));
    EXPECT_EQ(mask_clear_counters().pipelines_created - before.pipelines_created, 1u);

    const TargetSet two = targets({kB});
    // This target has another format and the clears below another mask, so the pipeline made above
    // does not fit and a new one has to be created, which the switch then makes fail.
    pass_hooks().begin_pass_for_targets(cb, two);
    vk_calls().fail_graphics_pipelines = true;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(draw_mask_clear(cb, two, 0, 0x7, kRed, rect));
    EXPECT_FALSE(draw_mask_clear(cb, two, 0, 0x7, kRed, rect));
    // Two refused draws but a single line: the first failure is remembered, and the second call
    // returns false without creating or reporting anything.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "nvn/vk: mask clear pipeline (slot 0 mask 0x7) failed\n");
    EXPECT_EQ(vk_calls().create_graphics_pipelines, 2); // one success, one failure
    vk_calls().fail_graphics_pipelines = false;
    // A clear that cannot draw falls back to all channels inside the pass.
    const ClearCounters clears = clear_counters();
    // Mask 7 leaves out alpha, so the replay first tries the pipeline that is known to have
    // failed. It then uses vkCmdClearAttachments, which has no channel mask and so writes alpha
    // too.
    replay_clear_command(cb, two, nx::test::clear_colour_cmd(0, kRed, 7));
    EXPECT_EQ(clear_counters().all_channels - clears.all_channels, 1u);
    EXPECT_EQ(vk_calls().clear_attachments, 1);
    // Outside an open pass on the set, nothing is drawn.
    EXPECT_FALSE(draw_mask_clear(cb, one, 0, 0x3, kRed, rect));
}

TEST_F(MsaaPasses, FourSamplesHereSoEightStaysSingleSampled) {
    // The value is a mask of sample-count bits, so equality means that 4 is the only multisampled
    // count on offer.
    EXPECT_EQ(msaa_sample_counts(), uint32_t{VK_SAMPLE_COUNT_4_BIT});
    auto image = make_image(kA, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    make_image(kDepth, VK_FORMAT_D32_SFLOAT_S8_UINT, 8, 8);
    fake_passes().requested_samples = 8;
    VkCommandBuffer cb = begin();
    pass_hooks().begin_pass_for_targets(cb, targets({kA}, kDepth));
    // An unsupported count falls back to 1 and not to the nearest supported one: 8 requested does
    // not become 4. No companion image is made for such a pass either.
    EXPECT_EQ(fake_passes().samples, 1u);
    EXPECT_EQ(image->multisampled_companion, nullptr);
}

TEST_F(MsaaPasses, AFourSamplePassWithDepthLoadsDrawsAndResolves) {
    auto image = make_image(kA, VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
    auto depth = make_image(kDepth, VK_FORMAT_D32_SFLOAT_S8_UINT, 16, 16);
    fill(*image, kGreen);
    const float depth_one[4] = {1.0f, 0, 0, 0};
    fill(*depth, depth_one);
    fake_passes().requested_samples = 4;
    const TargetSet set = targets({kA}, kDepth);
    VkCommandBuffer cb = begin();
    // Depth cleared (not loaded), colour loaded: the companion is loaded
    // from the image first.
    replay_clear_command(cb, set, nx::test::clear_depth_stencil_cmd(1.0f, true, 0, 0xFF));
    const uint64_t loads = msaa_pass_counters().loads;
    pass_hooks().begin_pass_for_targets(cb, set);
    ASSERT_EQ(fake_passes().samples, 4u);
    // One load for two attachments: the colour image is copied into its companion, while the
    // pending clear spares depth the same.
    EXPECT_EQ(msaa_pass_counters().loads - loads, 1u);
    ASSERT_NE(image->multisampled_companion, nullptr);
    EXPECT_EQ(image->multisampled_companion->sample_count, 4u);
    const int32_t left[4] = {0, 0, 8, 16};
    EXPECT_TRUE(draw_mask_clear(cb, set, 0, 0xF, kRed, left));
    // The rectangle was drawn into the companion, so red in the image itself appears only once the
    // pass has ended and resolved.
    const auto texels = read(*image);
    EXPECT_EQ(rgba_at(texels, 16, 2, 5), kRedTexel);
    EXPECT_EQ(rgba_at(texels, 16, 12, 5), kGreenTexel);
    EXPECT_GT(msaa_companion_bytes(), 0u);
}

TEST_F(MsaaPasses, TheSameImageInTwoSlotsOrTooLittleRoomStaysSingleSampled) {
    make_image(kA, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    auto b = make_image(kB, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    auto depth = make_image(kDepth, VK_FORMAT_D32_SFLOAT_S8_UINT, 8, 8);
    fake_passes().requested_samples = 4;
    VkCommandBuffer cb = begin();
    // One image in both colour slots would have to be the resolve target of both, so the whole
    // pass stays at one sample although 4 is supported.
    pass_hooks().begin_pass_for_targets(cb, targets({kA, kA}, kDepth));
    EXPECT_EQ(fake_passes().samples, 1u);

    // The cap: the companion would take the total past 2 GiB. (Depth is
    // cleared, not loaded: a loaded depth needs a companion in sync.)
    const uint64_t held = msaa_companion_bytes();
    // Leaves room for 1000 bytes. An 8 x 8 RGBA8 companion at 4 samples needs at least 8 * 8 * 4 *
    // 4 = 1024, so it does not fit.
    nx::nvn::testing::set_msaa_companion_bytes(kMsaaCompanionCap - 1000);
    const TargetSet set = targets({kB}, kDepth);
    const Cmd depth_clear = nx::test::clear_depth_stencil_cmd(1.0f, true, 0, 0xFF);
    replay_clear_command(cb, set, depth_clear);
    pass_hooks().begin_pass_for_targets(cb, set);
    EXPECT_EQ(fake_passes().samples, 1u);
    EXPECT_EQ(b->multisampled_companion, nullptr);
    // A refused companion must add nothing to the total, or every refusal would shrink the room
    // for later ones.
    EXPECT_EQ(msaa_companion_bytes(), kMsaaCompanionCap - 1000);
    // The real total goes back before the retry, because the companions made next are added to it
    // and the checks at the end count from it.
    nx::nvn::testing::set_msaa_companion_bytes(held);
    // The single-sampled pass on the same set is ended here so that the next begin decides on the
    // sample count afresh. Its begin also used up the depth clear, which is why that is replayed
    // again below.
    pass_hooks().end_render_pass(cb, 1);
    replay_clear_command(cb, set, depth_clear);
    pass_hooks().begin_pass_for_targets(cb, set);
    EXPECT_EQ(fake_passes().samples, 4u);
    // The recorded commands use the companions, so they must have finished before
    // release_msaa_image takes those images away.
    submit();
    // Releasing the owner takes the companion's bytes off the total.
    ASSERT_NE(depth->multisampled_companion, nullptr);
    // Read before the release, since afterwards the companion may no longer be there to ask.
    const uint64_t depth_bytes = depth->multisampled_companion->msaa_bytes;
    release_msaa_image(*b);
    EXPECT_EQ(msaa_companion_bytes(), held + depth_bytes);
    release_msaa_image(*depth);
    EXPECT_EQ(msaa_companion_bytes(), held);
}

TEST_F(RenderPassObjects, SameViewsWithOtherLoadsShareOneFramebuffer) {
    if (!render_pass_objects_mode()) GTEST_SKIP() << "NX_RENDER_PASS_OBJECTS=1 runs only";
    EXPECT_EQ(empty_attachment_format(), VK_FORMAT_UNDEFINED);
    EXPECT_EQ(msaa_sample_counts(), 0u); // multisampled passes need dynamic rendering
    auto a = make_image(kA, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    auto b = make_image(kB, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    VkCommandBuffer cb = begin();
    const RenderPassCounts before = render_pass_counts();
    pass_hooks().begin_pass_for_targets(cb, targets({kA})); // loads
    replay_clear_command(cb, targets({kB}), nx::test::clear_colour_cmd(0, kRed));
    pass_hooks().begin_pass_for_targets(cb, targets({kB}));
    replay_clear_command(cb, targets({kA}), nx::test::clear_colour_cmd(0, kGreen));
    pass_hooks().begin_pass_for_targets(cb, targets({kA})); // clears
    const RenderPassCounts after = render_pass_counts();
    // A loading and A clearing, and the compatible pass the framebuffers and
    // pipelines are made for.
    EXPECT_EQ(after.render_passes - before.render_passes, 3u);
    // The third begin finds A's framebuffer again although its load operation differs, because a
    // framebuffer goes by its views and not by the loads.
    EXPECT_EQ(after.framebuffers_made - before.framebuffers_made, 2u); // A's, B's
    submit();
    EXPECT_EQ(rgba_at(read(*a), 8, 1, 1), kGreenTexel);
    EXPECT_EQ(rgba_at(read(*b), 8, 1, 1), kRedTexel);

    // Forgetting A's view destroys exactly A's framebuffer; the next pass on
    // it makes a new one.
    const int destroyed = vk_calls().destroy_framebuffer;
    // Done after the submit above, so no pending command buffer still uses the framebuffer that
    // this destroys.
    forget_image(a->image, a->default_view);
    EXPECT_EQ(vk_calls().destroy_framebuffer - destroyed, 1);
    EXPECT_EQ(render_pass_counts().framebuffers, after.framebuffers - 1);
    cb = begin();
    pass_hooks().begin_pass_for_targets(cb, targets({kA}));
    EXPECT_EQ(render_pass_counts().framebuffers_made, after.framebuffers_made + 1);
}

TEST_F(RenderPassObjects, AnotherWordKeepsDynamicRendering) {
    if (render_pass_objects_mode()) GTEST_SKIP() << "runs without render-pass objects only";
    EXPECT_EQ(empty_attachment_format(), VK_FORMAT_R8G8B8A8_UNORM);
    make_image(kA, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    VkCommandBuffer cb = begin();
    pass_hooks().begin_pass_for_targets(cb, targets({kA}));
    EXPECT_EQ(vk_calls().begin_rendering, 1);
    EXPECT_EQ(vk_calls().begin_render_pass, 0);
}

// Child: the render pass cannot be made.
TEST_F(RenderPassObjects, DISABLED_FailedRenderPassChild) {
    // The DISABLED_ prefix keeps this body out of normal runs, where it would end the whole test
    // process. RenderPassObjectFailure below starts it by name in a child.
    make_image(kA, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    vk_calls().fail_render_pass = true;
    VkCommandBuffer cb = begin();
    pass_hooks().begin_pass_for_targets(cb, targets({kA}));
}

TEST(RenderPassObjectFailure, AFailedRenderPassEndsTheProcessInsteadOfBeginningWithNull) {
    if (!render_pass_objects_mode()) GTEST_SKIP() << "NX_RENDER_PASS_OBJECTS=1 runs only";
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"RenderPassObjects.DISABLED_FailedRenderPassChild", options);
    // Exit code 4 together with the line tells the deliberate end from a crash or from a child
    // whose test passed, which would exit with 0.
    EXPECT_EQ(r.exit_code, 4u);
    EXPECT_NE(r.output.find("nvn/vk: vkCreateRenderPass failed\n"), std::string::npos) << r.output;
}

} // namespace
