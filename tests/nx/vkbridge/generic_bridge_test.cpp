// The generated command bridges as the guest calls them: every register and
// stack slot the command does not read poisoned, a recording stand-in in the
// command's slot, and what the host received compared with the command's
// placement; results, the null slot, made-up handles and the registrations.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fake_vulkan.h"
#include "guest/guest_functions.h"
#include "guest_calls.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/vkbridge/bridge_capture.h"
#include "nx/vkbridge/generic_bridges.h"
#include "nx/vkbridge/loader.h"
#include "nx/vkbridge/surfaces.h"

namespace {

using nx::test::guest_address;
using nx::test::kPoison;
using nx::test::lines_of;
using nx::vkbridge::captured_call;

// Goes in as the return address of each call; a test that reads X30 afterwards must find it there
// again.
constexpr uint64_t kReturn = 0x7000040004;

// The float's 32 bits zero-extended to 64, which is how a float parameter appears in the recorded
// list: 1.5f becomes 0x3FC00000.
uint64_t bits(float f) {
    return __builtin_bit_cast(uint32_t, f);
}

// One row of the placement test: what the guest puts in its registers and stack, and what must
// come out at the host. Places a row does not list hold poison, so a parameter taken from the
// wrong one makes the comparison fail.
struct Placement {
    const char* name;
    std::vector<uint64_t> x;
    std::vector<float> s;
    // 8-byte slots from SP upwards; they carry the parameters after the eighth integer one.
    std::vector<uint64_t> stack;
    std::vector<uint64_t> host; // what the host must receive, in prototype order
};

// Swaps functions in the Vulkan function table, calls the command through its guest stub and puts
// the table back in TearDown. The order in a test is capture() or put() first, then call(), then a
// look at captured_call() or at ctx, which keeps the registers as the call left them.
class GenericBridge : public ::testing::Test {
protected:
    void TearDown() override {
        // Newest first, because a slot replaced twice was saved twice. After capture() and then
        // put() on vkCmdDraw the second entry holds the recorder and the first the pointer from
        // before the test; only the reverse order ends on that one.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) *it->first = it->second;
    }
    // The stand-in in the command's slot; the slot is restored after the test.
    void capture(const char* name, uint64_t answer = 0) {
        // All captures share one record, so it is cleared here: the call count starts again from
        // zero, and the earlier parameters are gone.
        put(name, nx::vkbridge::capturing_function(name));
        captured_call() = {};
        captured_call().answer = answer;
    }
    void put(const char* name, PFN_vkVoidFunction f) {
        PFN_vkVoidFunction* slot = nx::nvn::find_vulkan_slot(name);
        // A name without a slot ends put() alone, not the test: nothing is saved or replaced and
        // the caller carries on after the recorded failure.
        ASSERT_NE(slot, nullptr) << name;
        saved_.push_back({slot, *slot});
        *slot = f;
    }
    // The command through its stub, X0.. from `x`, S0.. from `s`, the stack
    // from `stack`; every other register and slot poisoned. Returns X0.
    uint64_t call(const char* name, const std::vector<uint64_t>& x,
                  const std::vector<float>& s = {}, const std::vector<uint64_t>& stack = {}) {
        // Poison goes in before the arguments, in the vector registers, the stack and the X
        // registers alike. Reversed, it would wipe the arguments out.
        for (auto& v : ctx.v) v = {kPoison, kPoison};
        // The float sits in the low 32 bits of the register with zeros up to bit 63; the upper 64
        // bits stay poisoned.
        for (size_t i = 0; i < s.size(); ++i) ctx.v[i] = {bits(s[i]), kPoison};
        // `stack` may hold at most these 16 entries, since the copy below relies on it; the
        // longest row here uses seven.
        stack_.assign(16, kPoison);
        for (size_t i = 0; i < stack.size(); ++i) stack_[i] = stack[i];
        for (uint64_t& r : ctx.x) r = kPoison;
        for (size_t i = 0; i < x.size(); ++i) ctx.x[i] = x[i];
        // Taken after the assign above, which may move the buffer and leave an older address
        // dangling.
        ctx.sp = guest_address(stack_.data());
        nx::fixture::call_indirect(&ctx, nx::nvn::graphics_proc_address(name), kReturn);
        return ctx.x[0];
    }

    // A guest surface made through the guest platform's command, on a fake
    // host; the host's surface is host_surface().
    uint64_t make_guest_surface() {
        // Starts from an empty fake, so that the one surface made below is surfaces_made[0], the
        // entry host_surface() reads.
        nx::test::fake_vulkan() = {};
        // Has to come before vkCreateInstance, so that the host functions are looked up in the
        // fake.
        nx::nvn::set_instance_proc_override(nx::test::fake_get_instance_proc);
        VkInstanceCreateInfo create{};
        create.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        uint64_t instance = 0;
        EXPECT_EQ(
            guest.vk("vkCreateInstance", {guest_address(&create), 0, guest_address(&instance)}),
            0u);
        nx::vkbridge::GuestViSurfaceCreateInfo info{1000071000, 0, 0, 0x4242};
        uint64_t surface = 0;
        EXPECT_EQ(guest.vk("vkCreateViSurfaceNN",
                           {instance, guest_address(&info), 0, guest_address(&surface)}),
                  0u);
        EXPECT_EQ(nx::test::fake_vulkan().surfaces_made.size(), 1u);
        return surface;
    }
    // Meaningful after make_guest_surface(). With no surface made it gives 0, so a comparison
    // fails instead of reading an empty vector.
    static uint64_t host_surface() {
        const auto& made = nx::test::fake_vulkan().surfaces_made;
        return made.empty() ? 0 : guest_address(made[0]);
    }

    nx::test::GuestVulkan guest;
    nx::GuestContext ctx{};
    // Backs ctx.sp; as a member it outlives call(), so the SP left in ctx still points at storage.
    std::vector<uint64_t> stack_;
    // Each slot with the pointer it held before put(), in the order of the calls.
    std::vector<std::pair<PFN_vkVoidFunction*, PFN_vkVoidFunction>> saved_;
};

TEST_F(GenericBridge, HostReceivesEachParameterFromItsPlaceAtItsWidth) {
    // Both values need more than 32 bits, so a handle or pointer cut to 32 would not compare
    // equal.
    const uint64_t h = 0x1000CAFE0000;
    const uint64_t p = 0x2000BEEF0008;
    // High halves are filled with junk where a parameter is narrower. In vkCmdPipelineBarrier X0
    // to X7 carry eight parameters and the stack the last two: the ninth, 0x1234567800000006, is
    // 32 bits wide and must arrive as 6, the tenth is a pointer and arrives whole. The stipple
    // pattern is 16 bits wide, so 0xFFFFABCD1234 arrives as 0x1234.
    const std::vector<Placement> cases = {
        // Three floats from S0..S2; X1..X3 hold poison and are not read.
        {"vkCmdSetDepthBias",
         {h},
         {1.5f, -2.25f, 3.0f},
         {},
         {h, bits(1.5f), bits(-2.25f), bits(3.0f)}},
        // The third parameter is a float: it comes from S0, not X2.
        {"vkSetDeviceMemoryPriorityEXT", {h, p, 0x77}, {0.75f}, {}, {h, p, bits(0.75f)}},
        {"vkCmdSetLineStippleEXT", {h, 0xFFFFFFFF00000002, 0xFFFFABCD1234}, {}, {}, {h, 2, 0x1234}},
        {"vkCmdSetBlendConstants", {h, p}, {}, {}, {h, p}},
        // Only the low half of a 32-bit parameter counts.
        {"vkCmdDraw",
         {h, (uint64_t{1} << 32) | 3, 0xFFFFFFFF00000001, 7, 9},
         {},
         {},
         {h, 3, 1, 7, 9}},
        {"vkCmdPipelineBarrier",
         {h, 0xAA00000001, 0xBB00000002, 0xCC00000003, 0xDD00000004, p, 0xEE00000005, p + 8},
         {},
         {0x1234567800000006, p + 16},
         {h, 1, 2, 3, 4, p, 5, p + 8, 6, p + 16}},
        {"vkCmdTraceRaysNV",
         {h, 1, 2, 3, 4, 5, 6, 7},
         {},
         {8, 9, 10, 11, 0xFFFF000000000640, 0x1000000000000380, 0x0000000100000001},
         {h, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x640, 0x380, 1}},
        // The allocation callbacks never reach the host.
        {"vkAllocateMemory", {h, p, p + 64, p + 128}, {}, {}, {h, p, 0, p + 128}},
        {"vkCreateGraphicsPipelines",
         {h, p, 0x500000002, p + 8, p + 16, p + 24},
         {},
         {},
         {h, p, 2, p + 8, 0, p + 24}},
        {"vkDestroyDevice", {h, p}, {}, {}, {h, 0}},
        {"vkGetBufferDeviceAddress", {h, p}, {}, {}, {h, p}},
    };
    for (const Placement& c : cases) {
        SCOPED_TRACE(c.name);
        capture(c.name);
        call(c.name, c.x, c.s, c.stack);
        EXPECT_EQ(captured_call().calls, 1u);
        // Compares whole lists, so a missing or extra parameter fails as well as a wrong value.
        EXPECT_EQ(captured_call().parameters, c.host);
        // Run by hand so that each row gives its slot back before the next one starts. Clearing
        // saved_ then keeps later TearDown calls, gtest's own included, from going over finished
        // rows.
        TearDown();
        saved_.clear();
    }
}

TEST_F(GenericBridge, ResultsReachX0ByTheirWidth) {
    const uint64_t h = 0x1000CAFE0000;
    // VkResult is 32 bits wide: the error is -2, given here as 0xFFFFFFFFFFFFFFFE, and X0 must
    // hold 0xFFFFFFFE with its upper half zero.
    capture("vkCreateBuffer", static_cast<uint64_t>(int64_t{VK_ERROR_OUT_OF_DEVICE_MEMORY}));
    EXPECT_EQ(call("vkCreateBuffer", {h, 0, 0, 0}), 0x00000000FFFFFFFEu);
    capture("vkGetBufferDeviceAddress", 0x123456789000);
    EXPECT_EQ(call("vkGetBufferDeviceAddress", {h, 0}), 0x123456789000u);
    // The low half is zero, so a 64-bit result cut to 32 bits would read as 0.
    capture("vkGetDeviceMemoryOpaqueCaptureAddress", 0xFFFFFFFF00000000);
    EXPECT_EQ(call("vkGetDeviceMemoryOpaqueCaptureAddress", {h, 0}), 0xFFFFFFFF00000000u);
    capture("vkCmdDraw");
    EXPECT_EQ(call("vkCmdDraw", {h, 3, 1, 0, 0}), h); // a void command leaves X0
    // X5 is the first register past the five arguments of vkCmdDraw and must still hold its
    // poison.
    EXPECT_EQ(ctx.x[5], kPoison);
    EXPECT_EQ(ctx.x[30], kReturn);
}

// Succeeds and writes the handle only when the allocator arrives as null, so the test's two checks
// on result and handle prove that the guest's callbacks were dropped.
VkResult VKAPI_PTR allocate_writing_handle(VkDevice, const VkMemoryAllocateInfo*,
                                           const VkAllocationCallbacks* allocator,
                                           VkDeviceMemory* memory) {
    if (allocator) return VK_ERROR_UNKNOWN;
    *memory = reinterpret_cast<VkDeviceMemory>(uintptr_t{0x3000D00D0000});
    return VK_SUCCESS;
}

bool callbacks_entered = false;
void* VKAPI_PTR trapping_allocation(void*, size_t, size_t, VkSystemAllocationScope) {
    callbacks_entered = true;
    return nullptr;
}

TEST_F(GenericBridge, AllocateMemoryNeverEntersTheGuestsCallbacks) {
    put("vkAllocateMemory", reinterpret_cast<PFN_vkVoidFunction>(&allocate_writing_handle));
    VkAllocationCallbacks callbacks{};
    callbacks.pfnAllocation = &trapping_allocation;
    VkMemoryAllocateInfo info{};
    uint64_t memory = 0;
    EXPECT_EQ(call("vkAllocateMemory", {0x1000CAFE0000, guest_address(&info),
                                        guest_address(&callbacks), guest_address(&memory)}),
              0u);
    EXPECT_EQ(memory, 0x3000D00D0000u);
    EXPECT_FALSE(callbacks_entered);
}

int wrapper_calls = 0;
void VKAPI_PTR counting_draw(VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t) {
    ++wrapper_calls;
}

// One call counted on each side shows that the bridge reads the slot at every call: a pointer kept
// from the first would send both to the recorder.
TEST_F(GenericBridge, ASlotChangedBetweenCallsIsSeenAtTheNext) {
    capture("vkCmdDraw");
    call("vkCmdDraw", {1, 3, 1, 0, 0});
    put("vkCmdDraw", reinterpret_cast<PFN_vkVoidFunction>(&counting_draw));
    call("vkCmdDraw", {1, 3, 1, 0, 0});
    EXPECT_EQ(captured_call().calls, 1u);
    EXPECT_EQ(wrapper_calls, 1);
}

// The answer depends on the return type: a VkResult command gives VK_ERROR_INITIALIZATION_FAILED,
// one returning an address gives 0, and a void one leaves X0 as it was, here 0x42.
TEST_F(GenericBridge, ANullSlotAnswersByResultKindAndSaysSoOncePerCommand) {
    put("vkCreateSampler", nullptr);
    put("vkGetBufferDeviceAddressKHR", nullptr);
    put("vkCmdSetDepthBias", nullptr);
    testing::internal::CaptureStderr();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(call("vkCreateSampler", {1, 0, 0, 0}),
                  static_cast<uint32_t>(VK_ERROR_INITIALIZATION_FAILED));
        EXPECT_EQ(call("vkGetBufferDeviceAddressKHR", {1, 0}), 0u);
        EXPECT_EQ(call("vkCmdSetDepthBias", {0x42}, {1, 2, 3}), 0x42u);
    }
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
    EXPECT_EQ(nx::test::count_of(lines, "vk: vkCreateSampler called before the host resolved it"),
              1u);
    EXPECT_EQ(nx::test::count_of(
                  lines, "vk: vkGetBufferDeviceAddressKHR called before the host resolved it"),
              1u);
    EXPECT_EQ(nx::test::count_of(lines, "vk: vkCmdSetDepthBias called before the host resolved it"),
              1u);
    // Six calls were made, so three lines in total means that the second round printed nothing.
    EXPECT_EQ(lines.size(), 3u);
}

TEST_F(GenericBridge, MadeUpSurfacesThatNoMapHoldsAreRefusedOthersPassUnchanged) {
    const uint64_t gpu = 0x1000CAFE0000;
    // Drawn from the source of made-up handles but entered in no map, which is how a destroyed
    // surface looks to the bridge.
    const uint64_t destroyed = nx::vkbridge::next_guest_handle(); // made up, never mapped
    capture("vkGetPhysicalDevicePresentRectanglesKHR", VK_SUCCESS);
    EXPECT_EQ(call("vkGetPhysicalDevicePresentRectanglesKHR", {gpu, destroyed, 0, 0}),
              static_cast<uint32_t>(VK_ERROR_SURFACE_LOST_KHR));
    EXPECT_EQ(captured_call().calls, 0u);
    // A surface the guest made through the host's own surface command is the
    // host's handle and passes as it is.
    const uint64_t host_made = 0x5000AAAA0000;
    EXPECT_EQ(call("vkGetPhysicalDevicePresentRectanglesKHR", {gpu, host_made, 0, 0}), 0u);
    ASSERT_EQ(captured_call().calls, 1u);
    EXPECT_EQ(captured_call().parameters[1], host_made);

    // A live made-up surface reaches the host as the host's surface.
    const uint64_t surface = make_guest_surface();
    // Captures again to bring the count back to zero; the host-made surface above already used one
    // call.
    capture("vkGetPhysicalDevicePresentRectanglesKHR", VK_SUCCESS);
    EXPECT_EQ(call("vkGetPhysicalDevicePresentRectanglesKHR", {gpu, surface, 0, 0}), 0u);
    ASSERT_EQ(captured_call().calls, 1u);
    EXPECT_EQ(captured_call().parameters[1], host_surface());
}

// What the host saw inside the structures it was handed, while it had them.
std::vector<uint64_t> seen_handles;
// Shows that the copy carries the other fields along and not just the translated handle.
uint32_t seen_stype = 0;

VkResult VKAPI_PTR seeing_capabilities(VkPhysicalDevice,
                                       const VkPhysicalDeviceSurfaceInfo2KHR* info,
                                       VkSurfaceCapabilities2KHR*) {
    seen_handles = {reinterpret_cast<uint64_t>(info->surface)};
    seen_stype = info->sType;
    return VK_SUCCESS;
}

VkResult VKAPI_PTR seeing_shared(VkDevice, uint32_t count, const VkSwapchainCreateInfoKHR* infos,
                                 const VkAllocationCallbacks*, VkSwapchainKHR*) {
    seen_handles.clear();
    // Two values for each entry, surface then old swapchain, so two entries give four.
    for (uint32_t i = 0; i < count; ++i) {
        seen_handles.push_back(reinterpret_cast<uint64_t>(infos[i].surface));
        seen_handles.push_back(reinterpret_cast<uint64_t>(infos[i].oldSwapchain));
    }
    return VK_SUCCESS;
}

void VKAPI_PTR seeing_hdr(VkDevice, uint32_t count, const VkSwapchainKHR* swapchains,
                          const VkHdrMetadataEXT*) {
    seen_handles.assign(reinterpret_cast<const uint64_t*>(swapchains),
                        reinterpret_cast<const uint64_t*>(swapchains) + count);
}

TEST_F(GenericBridge, MadeUpHandlesInsideStructuresReachTheHostTranslatedInACopy) {
    const uint64_t surface = make_guest_surface();
    const uint64_t gpu = 0x1000CAFE0000;
    put("vkGetPhysicalDeviceSurfaceCapabilities2KHR",
        reinterpret_cast<PFN_vkVoidFunction>(&seeing_capabilities));
    VkPhysicalDeviceSurfaceInfo2KHR info{};
    info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SURFACE_INFO_2_KHR;
    info.surface = reinterpret_cast<VkSurfaceKHR>(surface);
    VkSurfaceCapabilities2KHR caps{};
    EXPECT_EQ(call("vkGetPhysicalDeviceSurfaceCapabilities2KHR",
                   {gpu, guest_address(&info), guest_address(&caps)}),
              0u);
    EXPECT_EQ(seen_handles, std::vector<uint64_t>{host_surface()});
    EXPECT_EQ(seen_stype,
              static_cast<uint32_t>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SURFACE_INFO_2_KHR));
    EXPECT_EQ(reinterpret_cast<uint64_t>(info.surface), surface); // the guest's own is untouched

    // One entry of an array holding a destroyed made-up surface refuses the call.
    seen_handles = {};
    put("vkCreateSharedSwapchainsKHR", reinterpret_cast<PFN_vkVoidFunction>(&seeing_shared));
    VkSwapchainCreateInfoKHR infos[2]{};
    infos[0].surface = reinterpret_cast<VkSurfaceKHR>(surface);
    infos[1].surface = reinterpret_cast<VkSurfaceKHR>(surface);
    infos[1].oldSwapchain = reinterpret_cast<VkSwapchainKHR>(uintptr_t{0x6000});
    EXPECT_EQ(
        call("vkCreateSharedSwapchainsKHR", {1, 2, guest_address(infos), 0, guest_address(&caps)}),
        0u);
    EXPECT_EQ(seen_handles, (std::vector<uint64_t>{host_surface(), 0, host_surface(), 0x6000}));
    // Emptied so that it can still be empty after the refusal only if the host was not reached.
    seen_handles = {};
    infos[1].surface = reinterpret_cast<VkSurfaceKHR>(nx::vkbridge::next_guest_handle());
    EXPECT_EQ(
        call("vkCreateSharedSwapchainsKHR", {1, 2, guest_address(infos), 0, guest_address(&caps)}),
        static_cast<uint32_t>(VK_ERROR_SURFACE_LOST_KHR));
    EXPECT_TRUE(seen_handles.empty());

    // Swapchain arrays are copied; swapchains the bridge did not make pass as they are.
    put("vkSetHdrMetadataEXT", reinterpret_cast<PFN_vkVoidFunction>(&seeing_hdr));
    const uint64_t chains[2] = {0x7000, 0x7008};
    // A void command, so X0 comes back as the device argument.
    EXPECT_EQ(call("vkSetHdrMetadataEXT", {0x99, 2, guest_address(chains), 0}), 0x99u);
    EXPECT_EQ(seen_handles, (std::vector<uint64_t>{0x7000, 0x7008}));
}

TEST_F(GenericBridge, AMadeUpSwapchainOnlyInAChainIsRefused) {
    capture("vkCreateImage", VK_SUCCESS);
    VkImageSwapchainCreateInfoKHR chained{};
    chained.sType = VK_STRUCTURE_TYPE_IMAGE_SWAPCHAIN_CREATE_INFO_KHR;
    // The handle sits two links down, info to first to chained, so looking at the first pNext
    // structure alone would miss it.
    chained.swapchain = reinterpret_cast<VkSwapchainKHR>(nx::vkbridge::next_guest_handle());
    VkExternalMemoryImageCreateInfo first{};
    first.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    first.pNext = &chained;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.pNext = &first;
    uint64_t image = 0;
    EXPECT_EQ(call("vkCreateImage", {1, guest_address(&info), 0, guest_address(&image)}),
              static_cast<uint32_t>(VK_ERROR_INITIALIZATION_FAILED));
    EXPECT_EQ(captured_call().calls, 0u);
    // Only the handle changes. The same chain now passes, which ties the refusal to the made-up
    // swapchain and not to the structure's presence.
    chained.swapchain = reinterpret_cast<VkSwapchainKHR>(uintptr_t{0x6000}); // the host's own
    EXPECT_EQ(call("vkCreateImage", {1, guest_address(&info), 0, guest_address(&image)}), 0u);
    EXPECT_EQ(captured_call().calls, 1u);
}

TEST_F(GenericBridge, EachTableNameHasExactlyOneHostFunction) {
    std::set<std::string> bridged;
    for (const nx::vkbridge::BridgedCommand& c : nx::vkbridge::bridged_commands()) {
        // insert() reports false for a name already there, so a duplicate fails here.
        EXPECT_TRUE(bridged.insert(c.name).second) << c.name;
        EXPECT_FALSE(nx::vkbridge::in_intercept_set(c.name)) << c.name;
        EXPECT_EQ(nx::nvn::registered_host_function(c.name), c.bridge) << c.name;
        EXPECT_EQ(nx::nvn::direct_graphics_function(c.bridge), nullptr) << c.name;
    }
    for (const nx::nvn::VulkanFunctionEntry& e : nx::nvn::kVulkanFunctionTable) {
        const bool intercepted = nx::vkbridge::in_intercept_set(e.name);
        // Unequal booleans mean exactly one is true: a table name is either intercepted or
        // bridged, and both or neither fails.
        EXPECT_NE(intercepted, bridged.count(e.name) == 1) << e.name;
    }
    // Name order, as they register.
    const auto commands = nx::vkbridge::bridged_commands();
    // Compared as strings, since the bare pointers would compare by address. Strictly less also
    // rules out equal neighbours.
    for (size_t i = 1; i < commands.size(); ++i)
        EXPECT_LT(std::string(commands[i - 1].name), std::string(commands[i].name));
}

} // namespace
