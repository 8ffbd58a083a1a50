// The Vulkan context on the software driver, with the validation layer's log
// checked after every test: creation and its log lines, the upload buffer and
// descriptor sets in use, the feature chain with faked offers, and one
// injected failure per checked call.
#include "nx/nvn/cmd/depth_stencil.h"
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nx/core/env_switch.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/context_testing.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/msaa.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/plat/display_options.h"
#include "nx/plat/window.h"
#include "tests/support/validation_log.h"
#include "vulkan_seam.h"

namespace {

using nx::test::vulkan_seam;

// The static runs the lambda once per process, since registering the same window class a second
// time would fail. The tests thus share one window, which stays hidden because its style lacks
// WS_VISIBLE.
HWND test_window() {
    static const HWND window = [] {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"VulkanContextTest";
        RegisterClassW(&window_class);
        return CreateWindowExW(0, L"VulkanContextTest", L"test", WS_OVERLAPPEDWINDOW, 0, 0, 320,
                               240, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    }();
    return window;
}

// Given as a submit-mode hook to make creation ask for a timeline semaphore in its first attempt.
bool timeline_wanted() {
    return true;
}

// Splits at newlines, and a last line without one still counts. "a\nb\n" gives "a" and "b" with no
// empty line after them, and empty text gives an empty list, which the tests take to mean that
// nothing was logged.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t stop = text.find('\n', start);
        if (stop == std::string::npos) stop = text.size();
        lines.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    return lines;
}

// Compares whole lines, so a line with more text around the wanted one does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool contains(const std::vector<VkStructureType>& chain, VkStructureType type) {
    return std::find(chain.begin(), chain.end(), type) != chain.end();
}

// Compares the text and not the pointers, so a Vulkan name macro can be passed directly.
bool contains(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The context, the seam and the hooks are global to the process, so the fixture puts them in a
// known state before each test and clears them after it. A test sets its faults on the seam first,
// then calls create(), and takes the Vulkan mutex itself if it goes on to record or allocate.
class VulkanDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked first because without a configured log the check in TearDown would have nothing
        // to read. A failure here skips the test body, though TearDown still runs.
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        // Clears faults and recorded calls left by the test before, so counts such as
        // device_creates.size() start at zero.
        vulkan_seam() = {};
        // Has to be in place before create(), because the context gets its Vulkan commands through
        // it and the seam can only fake or fail what passes through.
        nx::nvn::set_instance_proc_override(nx::test::seam_get_instance_proc);
        nx::nvn::set_window_handle_source(test_window);
        nx::nvn::set_submit_mode_hooks({});
    }
    void TearDown() override {
        // Destruction comes before the log is read, so that complaints raised while objects are
        // destroyed, such as one left alive on the device, count against this test.
        nx::nvn::testing::destroy_vulkan_context();
        nx::nvn::set_instance_proc_override(nullptr);
        nx::nvn::set_window_handle_source(nullptr);
        nx::nvn::set_submit_mode_hooks({});
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }

    // Creates under the Vulkan mutex and returns the log lines.
    std::vector<std::string> create(bool* created) {
        // Held only until the return, so a test that goes on to use the context locks the mutex
        // again for itself.
        std::lock_guard lock(nx::nvn::vulkan_mutex());
        testing::internal::CaptureStderr();
        *created = nx::nvn::create_vulkan_device();
        return lines_of(testing::internal::GetCapturedStderr());
    }
};

// The expected lines are tied to this software driver, its name, features and single memory type,
// so another driver build needs new text here. Their order is not checked, except that the summary
// must come last.
TEST_F(VulkanDevice, CreatesTheContextOnTheSoftwareDriverWithTheWindowSurface) {
    bool created = false;
    const std::vector<std::string> lines = create(&created);
    ASSERT_TRUE(created);
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    // The presence of the variable alone turns cached memory off, whatever its value, so the
    // upload ring line is expected exactly when it is absent.
    const bool cached_off = nx::env::present("NX_RING_CACHED");
    const std::vector<std::string> expected = {
        "nvn/vk: GPU 0: llvmpipe (LLVM 15.0.6, 256 bits) (CPU, Vulkan 1.3, driver 00000001)",
        "nvn/vk: using GPU 0, llvmpipe (LLVM 15.0.6, 256 bits) "
        "(NX_GPU=discrete|integrated|<index>|<name part>)",
        "nvn/vk: ASTC decoded to RGBA8 at upload (no textureCompressionASTC_LDR)",
        "nvn/vk: depthClamp 1, depthBiasClamp 1, depthBounds 0, depth clip control 1 (extension 1)",
        "nvn/vk: portability: format reinterpretation 0, format swizzle 0",
        "nvn/vk: extensions present: VK_KHR_push_descriptor VK_KHR_descriptor_update_template "
        "VK_EXT_graphics_pipeline_library VK_EXT_robustness2 VK_EXT_extended_dynamic_state "
        "VK_EXT_extended_dynamic_state2 VK_EXT_extended_dynamic_state3 "
        "VK_EXT_attachment_feedback_loop_layout",
        "nvn/vk: extensions missing: VK_EXT_descriptor_buffer VK_GOOGLE_display_timing "
        "VK_KHR_present_wait VK_KHR_present_id VK_KHR_dynamic_rendering_local_read "
        "VK_QCOM_render_pass_store_ops VK_EXT_load_store_op_none",
        "nvn/vk: memory types (D device-local, V host-visible, C coherent, $ cached, L lazy): "
        "0:DVC$/h0",
    };
    // The failure message carries the whole log, so a changed line can be found without running
    // the test again.
    for (const std::string& line : expected)
        EXPECT_TRUE(has_line(lines, line)) << line << "\n" << all;
    EXPECT_EQ(has_line(lines, "nvn/vk: upload ring in host-cached memory (type 0)"), !cached_off)
        << all;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "nvn/vk: llvmpipe (LLVM 15.0.6, 256 bits), Vulkan 1.3, queue family 0");

    EXPECT_NE(nx::nvn::vk_device(), VK_NULL_HANDLE);
    EXPECT_NE(nx::nvn::vk_queue(), VK_NULL_HANDLE);
    // The depth/stencil dynamic state has its calls and the device's feature.
    const nx::nvn::DepthStencilDeviceCalls calls = nx::nvn::depth_stencil_device_calls();
    EXPECT_TRUE(calls.set_stencil_reference && calls.set_depth_bias);
    // The clamp flag must follow the feature that was enabled on the device. A depth bias clamp
    // other than zero is invalid in Vulkan without it.
    EXPECT_EQ(calls.depth_bias_clamp, nx::nvn::enabled_device_features().depthBiasClamp != 0);
    EXPECT_EQ(nx::nvn::vk_queue_family(), 0u);
    EXPECT_NE(nx::nvn::vulkan_context().surface, VK_NULL_HANDLE);
    EXPECT_TRUE(nx::nvn::enabled_device_features().textureCompressionBC);
    EXPECT_FALSE(nx::nvn::enabled_device_features().depthBounds);
    EXPECT_TRUE(nx::nvn::depth_clip_control_enabled());
    // Descriptor buffers are not in use here, which shows as null properties and an upload address
    // of 0.
    EXPECT_EQ(nx::nvn::descriptor_buffer_properties(), nullptr);
    EXPECT_EQ(nx::nvn::upload_buffer_address(), 0u);
    EXPECT_NE(nx::nvn::upload_buffer(), VK_NULL_HANDLE);
    // Multisampled passes with 4 samples here (1 is no multisampling), and
    // the anti-aliasing option sees the same.
    EXPECT_EQ(nx::nvn::msaa_sample_counts(), uint32_t{VK_SAMPLE_COUNT_4_BIT});
    EXPECT_EQ(nx::plat::msaa_sample_counts(), nx::nvn::msaa_sample_counts());
    // The chain asked for the features the sampler and draw code rely on.
    ASSERT_EQ(vulkan_seam().device_creates.size(), 1u);
    const auto& extensions = vulkan_seam().device_creates[0].extensions;
    for (const char* name : {"VK_KHR_swapchain", "VK_KHR_sampler_mirror_clamp_to_edge",
                             "VK_EXT_index_type_uint8", "VK_EXT_depth_clip_control"})
        EXPECT_NE(std::find(extensions.begin(), extensions.end(), name), extensions.end()) << name;

    // Created once: a second call is silent.
    bool again = false;
    // The second call finds the context already made: it reports success, logs nothing and leaves
    // the device usable.
    EXPECT_TRUE(create(&again).empty());
    EXPECT_TRUE(again);
    EXPECT_TRUE(nx::nvn::wait_device_idle());
}

// Bytes written through the mapping reach the GPU and come back: the upload
// buffer, the command buffer, the fence and the queue work together.
TEST_F(VulkanDevice, UploadedBytesAreWhatTheGpuCopies) {
    // The flag is passed out through a pointer so that creation can be asserted here, in the test
    // body, where a fatal failure ends the test.
    bool created = false;
    create(&created);
    ASSERT_TRUE(created);
    std::lock_guard lock(nx::nvn::vulkan_mutex());
    const nx::nvn::VulkanContext& c = nx::nvn::vulkan_context();
    // Starts the buffer at offset 0, which the offsets checked below depend on.
    nx::nvn::reset_upload_bump();
    const char text[] = "bytes for the GPU";
    // The text takes 18 bytes with its terminator, so it fills offsets 0 to 17, and the next
    // 256-byte boundary puts the target at 256.
    const auto source = nx::nvn::upload_data(text, sizeof text, 256);
    // With no source bytes this only reserves the space, which the test fills itself.
    const auto target = nx::nvn::upload_data(nullptr, sizeof text, 256);
    ASSERT_NE(source.host, nullptr);
    EXPECT_EQ(source.offset, 0u);
    EXPECT_EQ(target.offset, 256u);
    // The gap before the target counts as used: 256 + 18 = 274 bytes, not 36.
    EXPECT_EQ(nx::nvn::upload_bytes_in_submit(), 256u + sizeof text);
    // Clears the target so that a match at the end can only come from the GPU's copy.
    std::memset(target.host, 0, sizeof text);

    auto begin =
        nx::nvn::vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    ASSERT_EQ(vkBeginCommandBuffer(c.command_buffer, &begin), VK_SUCCESS);
    const VkBufferCopy region{source.offset, target.offset, sizeof text};
    vkCmdCopyBuffer(c.command_buffer, source.buffer, target.buffer, 1, &region);
    // Waiting for the fence does not by itself make the GPU's writes visible to the CPU. This
    // barrier from transfer write to host read does, and it has to be recorded after the copy.
    auto barrier = nx::nvn::vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(c.command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
    ASSERT_EQ(vkEndCommandBuffer(c.command_buffer), VK_SUCCESS);
    auto submit = nx::nvn::vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &c.command_buffer;
    // Goes through the context's own submit function with its fence, under the mutex taken above.
    ASSERT_EQ(nx::nvn::queue_submit(c.queue, 1, &submit, c.submit_fence), VK_SUCCESS);
    // The timeout is in nanoseconds, so this is ten seconds. A submit that hangs fails the test
    // instead of blocking the run.
    ASSERT_EQ(vkWaitForFences(c.device, 1, &c.submit_fence, VK_TRUE, 10'000'000'000ull),
              VK_SUCCESS);
    // The terminator was copied too, so the comparison as a string ends inside the target.
    EXPECT_STREQ(reinterpret_cast<const char*>(target.host), text);
}

// Empties the pool twice. The first round shows that it holds exactly kDescriptorPoolSets sets,
// the second that the reset returned every one of them.
TEST_F(VulkanDevice, ThePoolGivesItsSetsThenReportsExhaustion) {
    bool created = false;
    create(&created);
    ASSERT_TRUE(created);
    std::lock_guard lock(nx::nvn::vulkan_mutex());
    const VkDevice device = nx::nvn::vk_device();
    VkDescriptorSetLayoutBinding binding{};
    binding.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_VERTEX_BIT;
    auto info = nx::nvn::vk_struct<VkDescriptorSetLayoutCreateInfo>(
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    info.bindingCount = 1;
    info.pBindings = &binding;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDescriptorSetLayout(device, &info, nullptr, &layout), VK_SUCCESS);
    for (int round = 0; round < 2; ++round) {
        uint32_t given = 0;
        // Adds 1 for each handle that is not null, so a set refused early shows up as a count that
        // is too low.
        for (uint32_t i = 0; i < nx::nvn::kDescriptorPoolSets; ++i)
            given += nx::nvn::allocate_descriptor_set(layout) != VK_NULL_HANDLE;
        EXPECT_EQ(given, nx::nvn::kDescriptorPoolSets);
        testing::internal::CaptureStderr();
        // One set past the limit must give a null handle and a single log line. The caller has to
        // test for null before using the set.
        EXPECT_EQ(nx::nvn::allocate_descriptor_set(layout), VK_NULL_HANDLE);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "nvn/vk: descriptor pool exhausted\n");
        // A reset gives them all back.
        nx::nvn::reset_context_descriptor_pool();
    }
    // The test made this layout, so it destroys it before TearDown takes the device away.
    vkDestroyDescriptorSetLayout(device, layout, nullptr);
}

// The program's own source: the platform's game window, started on demand
// (hidden here: the run sets NX_HEADLESS).
TEST_F(VulkanDevice, TheGameWindowGetsTheSurface) {
    // Replaces the source that SetUp installed. This must happen before create(), which asks the
    // source for the window when it makes the surface.
    nx::nvn::set_window_handle_source(nx::plat::window_start);
    bool created = false;
    create(&created);
    ASSERT_TRUE(created);
    EXPECT_NE(nx::plat::window_handle(), nullptr);
    EXPECT_NE(nx::nvn::vulkan_context().surface, VK_NULL_HANDLE);
}

// Having no source at all is allowed: creation succeeds without a surface, and the queue family
// then needs no present support. A source that returns no window is a different case and fails, as
// the next test shows.
TEST_F(VulkanDevice, WithoutAWindowTheQueueIsChosenForGraphicsAlone) {
    nx::nvn::set_window_handle_source(nullptr);
    bool created = false;
    create(&created);
    ASSERT_TRUE(created);
    EXPECT_EQ(nx::nvn::vulkan_context().surface, VK_NULL_HANDLE);
    EXPECT_EQ(nx::nvn::vk_queue_family(), 0u);
}

TEST_F(VulkanDevice, AWindowSourceWithoutAWindowFailsCreation) {
    nx::nvn::set_window_handle_source([]() -> HWND { return nullptr; });
    // Starts as true so that the false checked below must have come from the creation call.
    bool created = true;
    const auto lines = create(&created);
    EXPECT_FALSE(created);
    EXPECT_TRUE(has_line(lines, "nvn/vk: no game window for the surface"));
}

// Vulkan lists are read in two calls, first the count and then the entries. If the list grows in
// between, the second call returns VK_INCOMPLETE with a shortened list, and the whole read must be
// repeated.
TEST_F(VulkanDevice, AnExtensionListThatGrowsWhileReadIsReadAgain) {
    vulkan_seam().extensions_grow_once = true;
    bool created = false;
    const auto lines = create(&created);
    ASSERT_TRUE(created);
    // Exactly one short answer was given, so the retry path did run and the second read was
    // complete.
    EXPECT_EQ(vulkan_seam().incomplete_answers, 1);
    // The seam lists depth clip control last: read one short, it would be
    // missing from the device.
    EXPECT_TRUE(has_line(lines, "nvn/vk: depthClamp 1, depthBiasClamp 1, depthBounds 0, depth "
                                "clip control 1 (extension 1)"));
    ASSERT_EQ(vulkan_seam().device_creates.size(), 1u);
    EXPECT_TRUE(contains(vulkan_seam().device_creates[0].extensions,
                         VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME));
}

// An extension the device does not list must be missing in every place: the log, the enabled flag,
// the feature chain and the extension names. A feature record without its extension would be
// invalid when the device is created.
TEST_F(VulkanDevice, WithoutDepthClipControlListedTheFeatureStaysOff) {
    vulkan_seam().hidden_extension = VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME;
    bool created = false;
    const auto lines = create(&created);
    ASSERT_TRUE(created);
    EXPECT_TRUE(has_line(lines, "nvn/vk: depthClamp 1, depthBiasClamp 1, depthBounds 0, depth "
                                "clip control 0 (extension 0)"));
    EXPECT_FALSE(nx::nvn::depth_clip_control_enabled());
    ASSERT_EQ(vulkan_seam().device_creates.size(), 1u);
    const nx::test::DeviceCreateCall& call = vulkan_seam().device_creates[0];
    EXPECT_FALSE(
        contains(call.chain, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT));
    EXPECT_FALSE(contains(call.extensions, VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME));
}

// Without host-visible memory the upload buffer cannot be made; creation
// fails then instead of leaving a buffer in memory it may not use.
TEST_F(VulkanDevice, NoHostVisibleMemoryFailsCreationWithTheReason) {
    vulkan_seam().device_local_memory_only = true;
    bool created = true;
    const auto lines = create(&created);
    EXPECT_FALSE(created);
    ASSERT_FALSE(lines.empty());
    // Bits 0x1 means that the buffer allows memory type 0 only, and flags 0x6 is host-visible
    // (0x2) plus host-coherent (0x4), which the device-local type lacks.
    EXPECT_EQ(lines.back(), "nvn/vk: no memory type for the upload buffer (bits 0x1, flags 0x6)");
    // The type is looked up before anything is allocated, so there is no memory left to free.
    EXPECT_EQ(nx::nvn::vulkan_context().upload.memory, VK_NULL_HANDLE);
}

// The seam makes the device offer descriptor buffers, so their absence below comes from the switch
// and not from the driver. This test and the next one split on the same variable: in any one run
// one of them is skipped.
TEST_F(VulkanDevice, DescriptorBuffersAreNotConsideredUnlessSwitchedOn) {
    if (nx::env::first_character("NX_DESCRIPTOR_BUFFER") == '1') GTEST_SKIP() << "switched on";
    vulkan_seam().fake_descriptor_buffer = true;
    bool created = false;
    create(&created);
    ASSERT_TRUE(created);
    ASSERT_EQ(vulkan_seam().device_creates.size(), 1u);
    const nx::test::DeviceCreateCall& call = vulkan_seam().device_creates[0];
    EXPECT_FALSE(
        contains(call.chain, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_BUFFER_FEATURES_EXT));
    EXPECT_FALSE(
        contains(call.chain, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES));
    // The buffer address feature goes with descriptor buffers, so it has to be left out along with
    // the extension.
    EXPECT_FALSE(contains(call.extensions, VK_EXT_DESCRIPTOR_BUFFER_EXTENSION_NAME));
    // Timeline SyncWait is not wanted here: no timeline record either.
    EXPECT_FALSE(
        contains(call.chain, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES));
}

// Run with NX_DESCRIPTOR_BUFFER=1: the device seems to offer descriptor
// buffers, and a driver that refuses them still yields a device, after both
// fallbacks.
TEST_F(VulkanDevice, ARefusedDeviceFallsBackToFencesThenToDescriptorSets) {
    // The variable belongs to the process, so the test cannot turn it on halfway and skips itself
    // unless the run was started with it.
    if (nx::env::first_character("NX_DESCRIPTOR_BUFFER") != '1')
        GTEST_SKIP() << "needs NX_DESCRIPTOR_BUFFER=1";
    vulkan_seam().fake_descriptor_buffer = true;
    // Each vkCreateDevice call that names this extension is refused, so creation can succeed only
    // after the extension has been dropped.
    vulkan_seam().refuse_extension = VK_EXT_DESCRIPTOR_BUFFER_EXTENSION_NAME;
    nx::nvn::SubmitModeHooks hooks;
    hooks.timeline_sync_wanted = timeline_wanted;
    nx::nvn::set_submit_mode_hooks(hooks);
    bool created = false;
    const auto lines = create(&created);
    ASSERT_TRUE(created);
    const auto& calls = vulkan_seam().device_creates;
    // Three attempts are expected: timeline and descriptor buffers together, then descriptor
    // buffers with fences, then descriptor sets with fences. Only the third leaves out the refused
    // extension.
    ASSERT_EQ(calls.size(), 3u);
    constexpr auto kTimeline = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES;
    constexpr auto kDescriptorBuffer =
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_BUFFER_FEATURES_EXT;
    constexpr auto kAddress = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES;
    EXPECT_TRUE(contains(calls[0].chain, kTimeline));
    EXPECT_TRUE(contains(calls[0].chain, kDescriptorBuffer));
    EXPECT_TRUE(contains(calls[0].chain, kAddress));
    EXPECT_TRUE(calls[0].capture_replay_cleared);
    // Descriptor buffers come last in the extension list here.
    EXPECT_EQ(calls[0].extensions.back(), VK_EXT_DESCRIPTOR_BUFFER_EXTENSION_NAME);
    EXPECT_FALSE(contains(calls[1].chain, kTimeline));
    EXPECT_TRUE(contains(calls[1].chain, kDescriptorBuffer));
    EXPECT_FALSE(contains(calls[2].chain, kDescriptorBuffer));
    // The third attempt must drop the address feature and the extension name along with the
    // descriptor buffer record, not just the record.
    EXPECT_FALSE(contains(calls[2].chain, kAddress));
    EXPECT_FALSE(contains(calls[2].extensions, VK_EXT_DESCRIPTOR_BUFFER_EXTENSION_NAME));
    EXPECT_EQ(calls[2].result, VK_SUCCESS);

    const auto timeline_line = std::find(
        lines.begin(), lines.end(), "nvn/vk: timeline device setup failed, using submit fences");
    const auto sets_line =
        std::find(lines.begin(), lines.end(),
                  "nvn/vk: descriptor buffer device setup failed, using descriptor sets");
    // Both are asserted before the comparison, because an iterator at the end would make the order
    // check meaningless.
    ASSERT_NE(timeline_line, lines.end());
    ASSERT_NE(sets_line, lines.end());
    // The log must tell the fallbacks in the order in which they were taken.
    EXPECT_LT(timeline_line, sets_line);
    // The context has to describe the device that was finally made. The timeline semaphore was
    // dropped first and is not taken up again, although the refusal was about the other extension.
    EXPECT_FALSE(nx::nvn::vulkan_context().timeline_semaphore);
    EXPECT_FALSE(nx::nvn::vulkan_context().descriptor_buffers);
    EXPECT_EQ(nx::nvn::descriptor_buffer_properties(), nullptr);
    EXPECT_NE(nx::nvn::vk_device(), VK_NULL_HANDLE);
}

// Each case fails one command and expects three things: creation reports false, the last log line
// names the command with its result, and a second call fails again without a word.
TEST_F(VulkanDevice, AFailedCheckedCallFailsCreationOnceAndForGood) {
    struct Case {
        const char* command;
        VkResult result;
    };
    // A new checked call in the creation path gets a row here, with a result code that can be told
    // apart in the log line.
    const Case cases[] = {
        {"vkEnumerateInstanceExtensionProperties", VK_ERROR_OUT_OF_HOST_MEMORY},
        {"vkCreateInstance", VK_ERROR_INCOMPATIBLE_DRIVER},
        {"vkEnumeratePhysicalDevices", VK_ERROR_INITIALIZATION_FAILED},
        {"vkCreateWin32SurfaceKHR", VK_ERROR_OUT_OF_HOST_MEMORY},
        {"vkGetPhysicalDeviceSurfaceSupportKHR", VK_ERROR_SURFACE_LOST_KHR},
        {"vkEnumerateDeviceExtensionProperties", VK_ERROR_OUT_OF_HOST_MEMORY},
        {"vkCreateDevice", VK_ERROR_INITIALIZATION_FAILED},
        {"vkCreateCommandPool", VK_ERROR_OUT_OF_DEVICE_MEMORY},
        {"vkAllocateCommandBuffers", VK_ERROR_OUT_OF_DEVICE_MEMORY},
        {"vkCreateFence", VK_ERROR_OUT_OF_HOST_MEMORY},
        {"vkCreateSemaphore", VK_ERROR_OUT_OF_HOST_MEMORY},
        {"vkCreateBuffer", VK_ERROR_OUT_OF_DEVICE_MEMORY},
        {"vkAllocateMemory", VK_ERROR_OUT_OF_DEVICE_MEMORY},
        {"vkBindBufferMemory", VK_ERROR_OUT_OF_DEVICE_MEMORY},
        {"vkMapMemory", VK_ERROR_MEMORY_MAP_FAILED},
        {"vkCreateDescriptorPool", VK_ERROR_OUT_OF_POOL_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // The fault stays on the seam until it is cleared, so without this reset the previous
        // case's settings would carry over.
        vulkan_seam() = {};
        vulkan_seam().fail_command = c.command;
        vulkan_seam().failure = c.result;
        bool created = true;
        const auto lines = create(&created);
        EXPECT_FALSE(created);
        // The surface's failure is named after what failed, not the call.
        const std::string name =
            std::string(c.command) == "vkCreateWin32SurfaceKHR" ? "surface" : c.command;
        // The result is printed as its number: vkCreateBuffer with VK_ERROR_OUT_OF_DEVICE_MEMORY
        // gives "nvn/vk: vkCreateBuffer failed (-2)".
        const std::string expected =
            "nvn/vk: " + name + " failed (" + std::to_string(c.result) + ")";
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), expected);
        bool again = true;
        // The failure is remembered, so creation is not tried again and nothing more is logged.
        EXPECT_TRUE(create(&again).empty());
        EXPECT_FALSE(again);
        // Also forgets the remembered failure. Without it the next case would return false at once
        // with an empty log.
        nx::nvn::testing::destroy_vulkan_context();
        // Read inside the loop, while the trace still names the command, so an object left over
        // from a half-finished creation is reported for the right case.
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }
}

// Answers null for every name, which is what creation sees on a machine without a Vulkan loader.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL no_loader(VkInstance, const char*) {
    return nullptr;
}

TEST_F(VulkanDevice, WhatTheMachineLacksFailsCreationWithOneLine) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture and change only
        // global state.
        void (*arrange)();
        const char* line;
    };
    const Case cases[] = {
        {"loader", [] { nx::nvn::set_instance_proc_override(no_loader); },
         "nvn/vk: no Vulkan loader"},
        {"GPU", [] { vulkan_seam().no_gpus = true; }, "nvn/vk: no GPU"},
        {"queue", [] { vulkan_seam().no_present_support = true; },
         "nvn/vk: no graphics + present queue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vulkan_seam() = {};
        // The loader case replaces the override, so the seam must be put back before the next
        // case, or that case would fail for want of a loader.
        nx::nvn::set_instance_proc_override(nx::test::seam_get_instance_proc);
        // Comes after the two resets, which would otherwise undo it.
        c.arrange();
        bool created = true;
        const auto lines = create(&created);
        EXPECT_FALSE(created);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.line);
        // Starts as true for the same reason as above: the repeated call must itself report the
        // remembered failure.
        bool again = true;
        EXPECT_TRUE(create(&again).empty());
        EXPECT_FALSE(again);
        nx::nvn::testing::destroy_vulkan_context();
    }
}

// The layer is there and its log is read: a deliberate misuse shows up.
TEST_F(VulkanDevice, TheLayerLogShowsAMisuse) {
    bool created = false;
    create(&created);
    ASSERT_TRUE(created);
    auto info = nx::nvn::vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = 0; // a buffer must have a size
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    // The layer reports the misuse but the driver may still make the buffer, so it is destroyed if
    // there is one. Left alive, it would raise a second complaint when the device goes.
    if (vkCreateBuffer(nx::nvn::vk_device(), &info, nullptr, &buffer) == VK_SUCCESS && buffer)
        vkDestroyBuffer(nx::nvn::vk_device(), buffer, nullptr);
    bool seen = false;
    // Taking the errors here also removes them, so the deliberate one does not fail the test in
    // TearDown. Only the identifier is matched, since the wording of the message around it can
    // change.
    for (const std::string& error : nx::test::take_validation_errors())
        seen |= error.find("VUID-VkBufferCreateInfo-size-00912") != std::string::npos;
    EXPECT_TRUE(seen) << "the validation layer's log shows nothing";
}

} // namespace
