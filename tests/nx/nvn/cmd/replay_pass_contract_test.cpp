// The pass contract with the draw path's own pass code: its begin folds the
// deferred clear and asks for multisampled passes, the clears begin, query
// and end its passes. The same scenes as the clear tests, through the real
// pass begin and end on the software driver.
#include "nx/nvn/cmd/clears.h"
#include "nx/nvn/cmd/mask_clear.h"
#include "nx/nvn/cmd/msaa_pass.h"
#include "nx/nvn/cmd/pass_hooks.h"
#include "nx/nvn/cmd/render_pass_objects.h"
#include "nx/nvn/cmd/replay_switches.h"
#include "nx/nvn/draw/render_pass.h"
#include "tests/nx/nvn/cmd/replay_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace nx::nvn;
using nx::test::rgba_at;
using nx::test::vk_calls;

// These numbers serve only as names: make_image files an image under each, and the target_image
// hook set in SetUp finds it again by the same number.
constexpr uint64_t kA = 0x10000, kB = 0x20000, kDepth = 0x30000;
constexpr float kRed[4] = {1, 0, 0, 1};
constexpr float kGreen[4] = {0, 1, 0, 1};
// In an 8-bit channel 0.5 is 127.5 and may round either way, and 0.25 is 63.75. Texels filled with
// this are therefore compared within 1 of 128 and 64, not exactly.
constexpr float kGrey[4] = {0.5f, 0.5f, 0.5f, 0.25f};
constexpr std::array<uint8_t, 4> kRedTexel{255, 0, 0, 255}, kGreenTexel{0, 255, 0, 255};

// At file level because the msaa_count lambda captures nothing. A test sets it before it begins
// the pass that should be multisampled.
uint32_t requested_samples = 1;

class PassContract : public nx::test::ReplayDevice {
protected:
    // The base runs first so that the hooks set below are the ones in force during the test. The
    // render-pass state is reset before that, so no open pass or pending clear is carried in from
    // an earlier test.
    void SetUp() override {
        nx::test::ReplayDevice::SetUp();
        nx::nvn::testing::reset_render_pass_state();
        requested_samples = 1;
        RenderPassHooks hooks{};
        hooks.deferred_clear_pending = deferred_clear_pending;
        hooks.deferred_clear_matches_pass = deferred_clear_matches_pass;
        hooks.fold_deferred_clear_into_pass = fold_deferred_clear_into_pass;
        hooks.flush_deferred_clear = flush_deferred_clear;
        hooks.deferred_clear_targets = deferred_clear_targets;
        hooks.msaa_count = [] { return requested_samples; };
        hooks.begin_msaa_pass = begin_msaa_pass;
        hooks.render_pass_objects_mode = render_pass_objects_mode;
        hooks.begin_render_pass_object = begin_render_pass_object;
        hooks.target_image = nx::test::fixture_image;
        set_render_pass_hooks(hooks);
        // Filled by position, so the order here must follow the members of the hook struct. The
        // last two hooks stay null.
        set_pass_hooks({pass_is_open, open_pass_matches, pass_extent, pass_sample_count,
                        begin_pass_for_targets, end_render_pass, close_pass, reset_target_state,
                        nullptr, nullptr});
    }
    // The base tears down while the render-pass hooks are still installed; only then are they
    // emptied and the pass state reset.
    void TearDown() override {
        nx::test::ReplayDevice::TearDown();
        set_render_pass_hooks({});
        nx::nvn::testing::reset_render_pass_state();
    }
};

TEST_F(PassContract, AClearThenADrawBeginsTheDrawsPassWithAClearLoad) {
    auto image = make_image(kA, VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
    fill(*image, kGreen);
    const TargetSet set = targets({kA});
    VkCommandBuffer cb = begin();
    // The counters run on across tests, so each test compares differences from a copy taken before
    // its own commands.
    const ClearCounters before = clear_counters();
    replay_clear_command(cb, set, nx::test::clear_colour_cmd(0, kRed));
    begin_pass(cb, set, true); // the draw's
    EXPECT_EQ(clear_counters().consumed_by_pass - before.consumed_by_pass, 1u);
    // One clear consumed by the pass and no Vulkan clear command together show that the clear
    // became the attachment's load operation. A clear recorded separately would leave the same red
    // pixels.
    EXPECT_EQ(vk_calls().clear_attachments + vk_calls().clear_colour_image, 0);
    // With render-pass objects the load operation is part of the VkRenderPass and
    // vkCmdBeginRendering is not used, so these two checks hold for dynamic rendering only.
    if (!render_pass_objects_mode()) {
        ASSERT_EQ(vk_calls().begin_rendering, 1);
        EXPECT_EQ(vk_calls().last_colour_loads,
                  std::vector<VkAttachmentLoadOp>{VK_ATTACHMENT_LOAD_OP_CLEAR});
    }
    EXPECT_EQ(rgba_at(read(*image), 16, 9, 2), kRedTexel);
}

TEST_F(PassContract, AClearBeforeOtherTargetsIsDoneAloneAndAMaskedOneKeepsAlpha) {
    auto a = make_image(kA, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    auto b = make_image(kB, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    fill(*b, kGrey);
    VkCommandBuffer cb = begin();
    const ClearCounters before = clear_counters();
    replay_clear_command(cb, targets({kA}), nx::test::clear_colour_cmd(0, kRed));
    // The pending clear names A, which is no target of this pass, so no load operation here can
    // carry it. The begin has to flush it on its own first.
    begin_pass(cb, targets({kB}), true);
    EXPECT_EQ(clear_counters().flushed_alone - before.flushed_alone, 1u);
    // Inside the open pass on B: the masked clear is drawn.
    replay_clear_command(cb, targets({kB}), nx::test::clear_colour_cmd(0, kGreen, 0x3));
    EXPECT_EQ(clear_counters().channel_masked - before.channel_masked, 1u);
    EXPECT_EQ(clear_counters().all_channels, before.all_channels);
    EXPECT_EQ(rgba_at(read(*a), 8, 2, 2), kRedTexel);
    const auto texels = read(*b);
    // Mask 0x3 writes red and green only. Grey (0.5, 0.5, 0.5, 0.25) becomes (0, 1, 0.5, 0.25), so
    // green reads 255 while blue and alpha keep about 128 and 64.
    EXPECT_EQ(rgba_at(texels, 8, 5, 5)[1], 255);
    EXPECT_NEAR(rgba_at(texels, 8, 5, 5)[2], 128, 1);
    EXPECT_NEAR(rgba_at(texels, 8, 5, 5)[3], 64, 1);
}

TEST_F(PassContract, AFourSamplePassResolvesIntoItsTargets) {
    if (render_pass_objects_mode()) GTEST_SKIP() << "no multisampling with render-pass objects";
    auto image = make_image(kA, VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
    make_image(kDepth, VK_FORMAT_D32_SFLOAT_S8_UINT, 16, 16);
    fill(*image, kGreen);
    requested_samples = 4;
    const TargetSet set = targets({kA}, kDepth);
    VkCommandBuffer cb = begin();
    replay_clear_command(cb, set, nx::test::clear_depth_stencil_cmd(1.0f, true, 0, 0xFF));
    begin_pass(cb, set, true);
    ASSERT_EQ(pass_sample_count(), 4u);
    // Covers columns 0 to 7 of 16 at full height, so x = 3 falls inside the drawn part and x = 12
    // outside it.
    const int32_t left[4] = {0, 0, 8, 16};
    EXPECT_TRUE(draw_mask_clear(cb, set, 0, 0xF, kRed, left));
    end_render_pass(cb, 0); // the submission's end resolves
    const auto texels = read(*image);
    EXPECT_EQ(rgba_at(texels, 16, 3, 3), kRedTexel);
    // Green outside the rectangle shows that the old contents were loaded into the multisampled
    // attachment before the draw. Without that load the resolve would overwrite this half as well.
    EXPECT_EQ(rgba_at(texels, 16, 12, 3), kGreenTexel);
}

} // namespace
