// Depth/stencil values: their records, the replay state they update, and
// the dynamic state set into a real Vulkan command buffer on the software
// driver with validation on, seen through a recording wrapper over the
// device calls.
#include "recording_fixture.h"

#include "nx/nvn/cmd/depth_stencil.h"
#include "nx/nvn/cmd/state_binds.h"

#include "tests/support/test_vulkan_device.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using test::record_one;
using test::registers;

// The entries cut the guest's arguments down as they record them, so replay can use the fields as
// they are.
TEST(DepthStencilTest, EntriesRecordTheirFields) {
    struct Case {
        void (*entry)(CPU&);
        CmdOp op;
        uint64_t face, value;
        uint32_t n, mask;
    };
    // The face keeps its low two bits and the value its low eight: face 6 becomes 2, 0x1FF becomes
    // 0xFF and 0x10F becomes 0x0F.
    for (const Case& k :
         {Case{&CommandBufferSetStencilRef, CmdOp::SetStencilRef, 3, 0x1FF, 0xFF, 3},
          Case{&CommandBufferSetStencilMask, CmdOp::SetStencilMask, 6, 0x10F, 0x0F, 2},
          Case{&CommandBufferSetStencilValueMask, CmdOp::SetStencilValueMask, 1, 0x80, 0x80, 1}}) {
        const Cmd c = record_one(k.entry, registers({0, k.face, k.value}))->commands.at(0);
        EXPECT_EQ(c.op, uint8_t(k.op));
        EXPECT_EQ(c.n, k.n);
        EXPECT_EQ(c.mask, k.mask);
    }
    // One register set serves two entries. The polygon offset takes the floats alone and leaves
    // `n` at 0 although x1 holds 3; the depth bounds read x1 as their enable.
    CPU cpu = registers({0, 3});
    set_s_register(cpu, 0, 1.5f);
    set_s_register(cpu, 1, 2.5f);
    set_s_register(cpu, 2, 0.25f);
    Cmd c = record_one(&CommandBufferSetPolygonOffsetClamp, cpu)->commands.at(0);
    EXPECT_EQ(c.n, 0u);
    EXPECT_EQ((std::array{c.f[0], c.f[1], c.f[2]}), (std::array{1.5f, 2.5f, 0.25f}));
    c = record_one(&CommandBufferSetDepthBounds, cpu)->commands.at(0);
    EXPECT_EQ(c.n, 1u);
    EXPECT_EQ(c.f[1], 2.5f);
    // An enable is its lowest bit, not any nonzero value: 2 gives 0 here, while 3 gave 1 for the
    // bounds above.
    c = record_one(&CommandBufferSetDepthClamp, registers({0, 2}))->commands.at(0);
    EXPECT_EQ(c.op, uint8_t(CmdOp::SetDepthClamp));
    EXPECT_EQ(c.n, 0u);
}

// Builds a stencil command in the layout the entries record: the value in `n`, the face bits in
// `mask`, everything else zero.
Cmd stencil(CmdOp op, uint32_t face, uint32_t value) {
    Cmd c{};
    c.op = static_cast<uint8_t>(op);
    c.n = value;
    c.mask = face;
    return c;
}

TEST(DepthStencilTest, ApplyingUpdatesTheFacesTheMaskNames) {
    DepthStencilReplayState s;
    // Before any command: both masks of both faces 0xFF, bounds 0..1.
    EXPECT_EQ((std::array{s.stencil_compare_mask[0], s.stencil_compare_mask[1],
                          s.stencil_write_mask[0], s.stencil_write_mask[1]}),
              (std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(s.depth_bounds_max, 1.0f);
    // Face bit 1 is the front, index 0 of the state's arrays, and bit 2 the back, index 1; 3 sets
    // both.
    EXPECT_TRUE(apply_depth_stencil_command(stencil(CmdOp::SetStencilRef, 3, 0xFF), s));
    EXPECT_TRUE(apply_depth_stencil_command(stencil(CmdOp::SetStencilMask, 1, 0x0F), s));
    EXPECT_TRUE(apply_depth_stencil_command(stencil(CmdOp::SetStencilMask, 2, 0xF0), s));
    // Only the back is named, so the front compare mask must keep its initial 0xFF.
    EXPECT_TRUE(apply_depth_stencil_command(stencil(CmdOp::SetStencilValueMask, 2, 0x3C), s));
    EXPECT_EQ((std::array{s.stencil_reference[0], s.stencil_reference[1]}),
              (std::array<uint8_t, 2>{0xFF, 0xFF}));
    EXPECT_EQ((std::array{s.stencil_write_mask[0], s.stencil_write_mask[1]}),
              (std::array<uint8_t, 2>{0x0F, 0xF0}));
    EXPECT_EQ((std::array{s.stencil_compare_mask[0], s.stencil_compare_mask[1]}),
              (std::array<uint8_t, 2>{0xFF, 0x3C}));
    Cmd clamp{};
    clamp.op = uint8_t(CmdOp::SetDepthClamp);
    clamp.n = 1;
    EXPECT_TRUE(apply_depth_stencil_command(clamp, s));
    EXPECT_EQ(s.depth_clamp_enable, 1);
    // The return value says whether the command belongs to this state. A draw gives false even
    // though its mask and value would pass for a stencil command.
    EXPECT_FALSE(apply_depth_stencil_command(stencil(CmdOp::DrawArrays, 3, 1), s));
}

TEST(DepthStencilTest, TheDepthBoundsLineIsPrintedOnce) {
    Cmd bounds{};
    bounds.op = uint8_t(CmdOp::SetDepthBounds);
    bounds.n = 1;
    bounds.f[0] = 0.25f;
    bounds.f[1] = 0.5f;
    DepthStencilReplayState s;
    // The whole of stderr is compared, so a second copy of the line or any other output during the
    // three calls fails the test.
    testing::internal::CaptureStderr();
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(apply_depth_stencil_command(bounds, s));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "nvn: depth bounds test enabled (0.25..0.5), not applied\n");
    // The state still remembers the enable; the line speaks only of the test not being applied to
    // the draw.
    EXPECT_EQ(s.depth_bounds_enable, 1);
}

// A record with the depth test on and all else zero, so that the function and the writes alone
// decide about slack.
DepthStencilRecord depth_state(uint32_t function, bool writes) {
    DepthStencilRecord r{};
    r.depth_test = 1;
    r.depth_write = writes;
    r.depth_func = function;
    return r;
}

TEST(DepthStencilTest, CompareSlackByFunctionAndWrites) {
    // The expectations hold for a slack size of 4 and no greater slack; both come from switches
    // outside the test.
    if (equal_slack() != 4.0f || greater_slack()) GTEST_SKIP() << "runs with the default slack";
    EXPECT_TRUE(needs_depth_compare_slack(depth_state(3, false)));
    // The same function with depth writes on gets no slack: the writes alone turn the answer
    // round.
    EXPECT_FALSE(needs_depth_compare_slack(depth_state(3, true)));
    EXPECT_FALSE(needs_depth_compare_slack(depth_state(5, false))) << "greater only when asked";
    EXPECT_FALSE(needs_depth_compare_slack(depth_state(2, false)));
}

TEST(SlackSwitchTest, GreaterSlackOnlyForALeadingOne) {
    // The variables are read here directly, so the expected result does not come from the
    // functions being tested.
    const char* value = std::getenv("NX_GREATER_SLACK");
    if (!value) GTEST_SKIP() << "runs with NX_GREATER_SLACK set";
    const char* equal = std::getenv("NX_EQUAL_SLACK");
    const bool slack = !(equal && equal[0] == '0'); // a size of 0 turns the slack off
    // Function 5 needs both: the slack not turned off, and a value whose first character is 1.
    // Later characters don't matter.
    EXPECT_EQ(needs_depth_compare_slack(depth_state(5, false)), slack && value[0] == '1') << value;
    // Function 3 does not depend on the greater switch.
    EXPECT_EQ(needs_depth_compare_slack(depth_state(3, false)), slack);
}

// ---- Dynamic state on the software driver ------------------------------------

struct Call {
    // One logged device call. Stencil calls fill the face and value; a bias call leaves those 0
    // and fills `bias` in the order of vkCmdSetDepthBias: constant, clamp, slope.
    std::string name;
    uint32_t face;
    uint32_t value;
    float bias[3];
};
// Global because Vulkan's function signatures have no room for a user pointer through which a
// wrapper could reach the fixture.
std::vector<Call> calls;

// The driver's own functions, to which the wrappers forward. They must be filled in before a
// wrapper is called.
struct RealCalls {
    PFN_vkCmdSetStencilReference reference;
    PFN_vkCmdSetStencilCompareMask compare;
    PFN_vkCmdSetStencilWriteMask write;
    PFN_vkCmdSetDepthBias bias;
} real;

VKAPI_ATTR void VKAPI_CALL wrap_reference(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v) {
    // Logged first, then passed on, so the driver and the validation layer still see every call as
    // it was made.
    calls.push_back({"reference", f, v, {}});
    real.reference(cb, f, v);
}
VKAPI_ATTR void VKAPI_CALL wrap_compare(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v) {
    calls.push_back({"compare", f, v, {}});
    real.compare(cb, f, v);
}
VKAPI_ATTR void VKAPI_CALL wrap_write(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v) {
    calls.push_back({"write", f, v, {}});
    real.write(cb, f, v);
}
VKAPI_ATTR void VKAPI_CALL wrap_bias(VkCommandBuffer cb, float constant, float clamp, float slope) {
    calls.push_back({"bias", 0, 0, {constant, clamp, slope}});
    real.bias(cb, constant, clamp, slope);
}

// An instance, a device with or without the depth-bias-clamp feature, and one
// command buffer being recorded.
class DynamicDepthStencilTest : public ::testing::Test {
protected:
    // A fatal failure inside a helper only leaves the helper. The macro makes the caller stop as
    // well, instead of going on with half a device.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(make(true)); }

    void make(bool bias_clamp) {
        ASSERT_NO_FATAL_FAILURE(vk_.create_instance());
        VkPhysicalDeviceFeatures offered{};
        // Enabling a feature the physical device does not offer makes vkCreateDevice fail, so the
        // offer is checked first.
        vk_.instance_fn<PFN_vkGetPhysicalDeviceFeatures>("vkGetPhysicalDeviceFeatures")(
            vk_.physical, &offered);
        ASSERT_TRUE(offered.depthBiasClamp) << "the software driver offers it";
        VkPhysicalDeviceFeatures enabled{};
        enabled.depthBiasClamp = bias_clamp;
        ASSERT_NO_FATAL_FAILURE(vk_.create_device(&enabled));
        // These pointers belong to the device just created and are fetched again with each one,
        // since a test may call `make` twice.
        real = {vk_.device_fn<PFN_vkCmdSetStencilReference>("vkCmdSetStencilReference"),
                vk_.device_fn<PFN_vkCmdSetStencilCompareMask>("vkCmdSetStencilCompareMask"),
                vk_.device_fn<PFN_vkCmdSetStencilWriteMask>("vkCmdSetStencilWriteMask"),
                vk_.device_fn<PFN_vkCmdSetDepthBias>("vkCmdSetDepthBias")};
        commands_ = vk_.commands();
        ASSERT_NE(commands_.buffer, VK_NULL_HANDLE);
        cb_ = commands_.buffer;
        // The vkCmd functions are valid only while the command buffer is being recorded.
        ASSERT_EQ(vk_.begin_one_shot(commands_), VK_SUCCESS);
        // The flag must match the feature enabled on the device, as it tells the code whether a
        // nonzero clamp may be passed.
        set_depth_stencil_device_calls(
            {&wrap_reference, &wrap_compare, &wrap_write, &wrap_bias, bias_clamp});
        calls.clear();
    }

    // Runs twice in a test that builds its own device, so it puts the members back to their empty
    // state. The commands go before the device they came from.
    void TearDown() override {
        // Null when SetUp stopped before a command buffer existed.
        if (cb_) vk_.device_fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb_);
        vk_.destroy(commands_);
        commands_ = {};
        cb_ = VK_NULL_HANDLE;
        // Takes the wrappers out before the device goes; `real` would otherwise lead into a
        // destroyed device.
        set_depth_stencil_device_calls({});
        vk_.destroy();
    }

    // Keeps the order of the calls, on which the check of front before back relies.
    std::vector<Call> calls_named(const char* name) {
        std::vector<Call> out;
        for (const Call& c : calls)
            if (c.name == name) out.push_back(c);
        return out;
    }

    nx::test::TestVulkanDevice vk_;
    nx::test::TestVulkanDevice::Commands commands_;
    VkCommandBuffer cb_ = VK_NULL_HANDLE;
};

TEST_F(DynamicDepthStencilTest, EqualFacesTakeOneCallOthersTwoFrontFirst) {
    DepthStencilReplayState s;
    apply_depth_stencil_command(stencil(CmdOp::SetStencilRef, 3, 0x1FF & 0xFF), s);
    apply_depth_stencil_command(stencil(CmdOp::SetStencilMask, 1, 0x0F), s);
    apply_depth_stencil_command(stencil(CmdOp::SetStencilMask, 2, 0xF0), s);
    apply_depth_stencil_command(stencil(CmdOp::SetStencilValueMask, 3, 0xFF), s);
    set_dynamic_depth_stencil(cb_, dynamic_depth_stencil_record(s, false));
    const std::vector<Call> reference = calls_named("reference");
    ASSERT_EQ(reference.size(), 1u);
    EXPECT_EQ(reference[0].face, uint32_t(VK_STENCIL_FACE_FRONT_AND_BACK));
    EXPECT_EQ(reference[0].value, 0xFFu);
    const std::vector<Call> write = calls_named("write");
    ASSERT_EQ(write.size(), 2u);
    EXPECT_EQ(write[0].face, uint32_t(VK_STENCIL_FACE_FRONT_BIT));
    EXPECT_EQ(write[0].value, 0x0Fu);
    EXPECT_EQ(write[1].face, uint32_t(VK_STENCIL_FACE_BACK_BIT));
    EXPECT_EQ(write[1].value, 0xF0u);
    // One reference, one compare, two write calls and one bias.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].name, "reference");
    EXPECT_EQ(calls[1].name, "compare");
    EXPECT_EQ(calls[4].name, "bias");
}

TEST_F(DynamicDepthStencilTest, DepthBiasWithAndWithoutSlack) {
    if (equal_slack() != 4.0f || depth_bias_units_scale() != 1.0f || old_stencil())
        GTEST_SKIP() << "runs with the default switches";
    // The same values are set twice, with slack and without, so any difference comes from `slack`
    // alone.
    DepthStencilDynamic d{};
    d.units = 2;
    d.factor = 1;
    d.clamp = 0.5f;
    d.slack = needs_depth_compare_slack(depth_state(3, false));
    set_dynamic_depth_stencil(cb_, d);
    d.slack = 0;
    set_dynamic_depth_stencil(cb_, d);
    const std::vector<Call> bias = calls_named("bias");
    ASSERT_EQ(bias.size(), 2u);
    // With slack the constant is the 2 units less the slack of 4, so -2, and neither the clamp nor
    // the slope reaches the device.
    EXPECT_EQ((std::array{bias[0].bias[0], bias[0].bias[1], bias[0].bias[2]}),
              (std::array{-2.0f, 0.0f, 0.0f}));
    // Without slack the units, clamp and factor pass unchanged; the clamp stands second because
    // Vulkan takes it between the two.
    EXPECT_EQ((std::array{bias[1].bias[0], bias[1].bias[1], bias[1].bias[2]}),
              (std::array{2.0f, 0.5f, 1.0f}));
}

TEST_F(DynamicDepthStencilTest, WithoutTheClampFeatureTheClampIsZero) {
    // SetUp has already made a device with the feature, so that one is taken down before another
    // is made without it.
    TearDown();
    ASSERT_NO_FATAL_FAILURE(make(false));
    DepthStencilDynamic d{};
    d.units = 1;
    d.clamp = 0.5f;
    set_dynamic_depth_stencil(cb_, d);
    const std::vector<Call> bias = calls_named("bias");
    ASSERT_EQ(bias.size(), 1u);
    // Vulkan requires a clamp of 0 when depthBiasClamp is not enabled, so the 0.5 must not reach
    // the call.
    EXPECT_EQ(bias[0].bias[1], 0.0f);
}

TEST_F(DynamicDepthStencilTest, OldStencilSetsFixedValues) {
    if (!old_stencil()) GTEST_SKIP() << "runs with NX_OLD_STENCIL set";
    DepthStencilDynamic d{};
    // Values that must have no effect: this mode sets fixed ones for both faces at once, which
    // gives four calls.
    d.front_reference = 3;
    d.back_write_mask = 1;
    set_dynamic_depth_stencil(cb_, d);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].value, 0u);
    EXPECT_EQ(calls[0].face, uint32_t(VK_STENCIL_FACE_FRONT_AND_BACK));
    // The third call is the write mask: 0xFF in place of the 1 asked for the back.
    EXPECT_EQ(calls[2].value, 0xFFu);
    EXPECT_EQ(depth_bias_units_scale(), 2.0f);
    d.units = 1.5f;
    // Emptied so that index 0 below is the bias of the second run: 1.5 units · 2 = 3.
    calls.clear();
    set_dynamic_depth_stencil(cb_, d);
    EXPECT_EQ(calls_named("bias").at(0).bias[0], 3.0f) << "NX_DEPTH_BIAS_UNITS doubles the units";
}

} // namespace
} // namespace nx::nvn
