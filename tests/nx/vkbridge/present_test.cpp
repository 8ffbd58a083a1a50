// The game's own present against a fake host: the results the host gives and
// what the game sees of them, the copy of virtual swapchains in one
// submission, the copy slots, the queue families, the statistics lines on the
// test's clock, the captures and their failures, and threads asking for
// queues and waiting for fences while another presents.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fake_vulkan.h"
#include "guest_calls.h"
#include "nx/nvn/queue/present_pacing.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/vkbridge/present.h"
#include "nx/vkbridge/surfaces.h"
#include "nx/vkbridge/swapchain.h"

namespace {

using nx::test::count_of;
using nx::test::fake_lock;
using nx::test::fake_vulkan;
using nx::test::guest_address;
using nx::test::GuestVulkan;
using nx::test::lines_of;

// Drives the bridge's Vulkan commands as the guest would and compares what reached the fake host
// with what came back to the game. A test builds a swapchain with make(), runs acquire and present
// through frame(), then inspects the calls the fake recorded, the bridge's own swapchain record
// and the captured stderr lines. Asking for three images gives a swapchain presented directly,
// while four or five give a virtual one whose images are copied in a submission before the
// present. The fake, the test clock and the present counters are shared by the whole process, so
// SetUp resets them before each fixture test and looping tests reset them again between cases.
constexpr uint64_t kDevice = 0x1D000;
// Nanoseconds in a millisecond, the unit of the test clock.
constexpr uint64_t kMs = 1'000'000;

// Atomic because the stress test's threads may read or advance it while the main thread presents.
std::atomic<uint64_t> clock_ns{0};
uint64_t fake_now() {
    return clock_ns.load();
}
// Moves the clock on instead of blocking, so a wait in the bridge takes test time but no real
// time.
void fake_sleep(int64_t ns) {
    clock_ns += static_cast<uint64_t>(ns);
}
bool never_minimized() {
    return false;
}

// The process id keeps two test runs at once apart, but every call with the same name in one
// process gives the same folder, so files of an earlier test are still there.
std::string temp_folder(const char* name) {
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    const std::string folder =
        std::string(base) + name + "_" + std::to_string(GetCurrentProcessId());
    // The result is not looked at: a folder that already exists makes the call fail and is just as
    // usable.
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder;
}

// A file that cannot be opened gives an empty vector, so callers must check the size before they
// index into it.
std::vector<uint8_t> file_bytes(const std::string& path) {
    // Binary mode matters on Windows, where text mode would turn CR LF pairs into LF and stop at a
    // 0x1A byte.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes with the lowest first and without a bounds check; at + 3 has to lie inside b.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    // The top byte is widened to unsigned before its shift, since a byte of 0x80 or more would
    // reach the sign bit of an int. The height -4 is stored as FC FF FF FF and needs this.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Fixture with a guest that already has an instance, a surface and the queue of family 0. The
// helpers that capture stderr end their capture before they return, because googletest allows one
// stderr capture at a time; a test that holds its own capture must call guest.vk directly.
class GuestPresent : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops all calls, answers and hooks an earlier test left in the shared fake.
        fake_vulkan() = {};
        // The guest member is constructed before SetUp runs, so the override has to be in place
        // before the first command below rather than before the guest exists.
        nx::nvn::set_instance_proc_override(nx::test::fake_get_instance_proc);
        // Both switches are cleared so that the environment the tests are started from cannot
        // change the lines or submissions they compare.
        SetEnvironmentVariableA("NX_VK_VALIDATION", nullptr);
        SetEnvironmentVariableA("NX_SCREENSHOT", nullptr);
        // From here the bridge's swapchain waits read and advance clock_ns, which makes the times
        // in the statistics lines exact.
        nx::vkbridge::set_swapchain_waits_for_testing({&fake_now, &fake_sleep, &never_minimized});
        clock_ns = 0;
        nx::vkbridge::reset_present_statistics_for_testing();
        testing::internal::CaptureStderr();
        const char* extensions[] = {"VK_KHR_surface", "VK_NN_vi_surface"};
        auto info =
            nx::nvn::vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
        info.enabledExtensionCount = 2;
        info.ppEnabledExtensionNames = extensions;
        guest.vk("vkCreateInstance", {guest_address(&info), 0, guest_address(&instance)});
        uint32_t count = 1;
        VkPhysicalDevice gpu = VK_NULL_HANDLE;
        guest.vk("vkEnumeratePhysicalDevices",
                 {instance, guest_address(&count), guest_address(&gpu)});
        nx::vkbridge::GuestViSurfaceCreateInfo surface_info{1000062000, 0, 0, 0x4242};
        guest.vk("vkCreateViSurfaceNN",
                 {instance, guest_address(&surface_info), 0, guest_address(&surface)});
        queue = device_queue(0);
        // Throws away what the setup printed and ends the capture before the assertions, so a
        // failure message still reaches the real stderr.
        testing::internal::GetCapturedStderr();
        ASSERT_NE(surface, 0u);
        ASSERT_EQ(queue, reinterpret_cast<uint64_t>(nx::test::fake_queue(0, 0)));
    }
    void TearDown() override {
        // Puts the default waits back, so tests outside this fixture do not run on the fake clock.
        nx::vkbridge::set_swapchain_waits_for_testing({});
        SetEnvironmentVariableA("NX_SCREENSHOT", nullptr);
        // Set by GuestCapture's SetUp; clearing it here covers the derived fixture too, as it has
        // no TearDown of its own.
        SetEnvironmentVariableA("NX_DATA_ROOT", nullptr);
    }

    uint64_t device_queue(uint32_t family) {
        uint64_t q = 0;
        guest.vk("vkGetDeviceQueue", {kDevice, family, 0, guest_address(&q)});
        return q;
    }

    // min_images picks the path under test: 3 is presented directly, 4 and 5 go through the copy.
    // The returned handle is the guest's, which host_of() turns into the host's. A failed creation
    // is recorded but does not stop the test.
    uint64_t make(uint32_t min_images, VkFormat format = VK_FORMAT_B8G8R8A8_UNORM) {
        auto info = nx::nvn::vk_struct<VkSwapchainCreateInfoKHR>(
            VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
        info.surface = reinterpret_cast<VkSurfaceKHR>(surface);
        info.minImageCount = min_images;
        info.imageFormat = format;
        info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        // The copy's region and the bitmap sizes checked further down, 8x4 pixels, follow from
        // this extent.
        info.imageExtent = {8, 4};
        info.imageArrayLayers = 1;
        info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
        uint64_t handle = 0;
        testing::internal::CaptureStderr();
        const uint64_t result = guest.vk(
            "vkCreateSwapchainKHR", {kDevice, guest_address(&info), 0, guest_address(&handle)});
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, 0u);
        return handle;
    }

    // Returns the image index as the game sees it, which for a virtual swapchain need not be the
    // host's index.
    uint32_t acquire(uint64_t swapchain) {
        // A start value no swapchain here can give, so an index the command did not write stands
        // out.
        uint32_t index = 0xFFFF;
        testing::internal::CaptureStderr();
        EXPECT_EQ(guest.vk("vkAcquireNextImageKHR",
                           {kDevice, swapchain, UINT64_MAX, 0x5E0, 0, guest_address(&index)}),
                  0u);
        testing::internal::GetCapturedStderr();
        return index;
    }

    struct Presented {
        uint32_t result;
        std::vector<std::string> lines;
    };
    // `indices` must have one entry for each swapchain, as only the swapchain count is passed on.
    // An `on` of 0 means the fixture's queue. The vectors are taken by value and so outlive the
    // call that reads them through raw pointers.
    Presented present(std::vector<uint64_t> swapchains, std::vector<uint32_t> indices,
                      std::vector<uint64_t> waits = {0xAA0}, uint64_t on = 0) {
        auto info = nx::nvn::vk_struct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
        info.waitSemaphoreCount = static_cast<uint32_t>(waits.size());
        // A guest handle is a plain 64-bit number and the host's handle type is as wide, so the
        // vector's storage can be read as an array of handles.
        info.pWaitSemaphores = reinterpret_cast<const VkSemaphore*>(waits.data());
        info.swapchainCount = static_cast<uint32_t>(swapchains.size());
        info.pSwapchains = reinterpret_cast<const VkSwapchainKHR*>(swapchains.data());
        info.pImageIndices = indices.data();
        testing::internal::CaptureStderr();
        const uint64_t result =
            guest.vk("vkQueuePresentKHR", {on ? on : queue, guest_address(&info)});
        return {static_cast<uint32_t>(result), lines_of(testing::internal::GetCapturedStderr())};
    }
    // One frame of a single swapchain: acquire, then present what it gave.
    Presented frame(uint64_t swapchain) { return present({swapchain}, {acquire(swapchain)}); }

    // The shared pointer keeps the record usable for the caller as long as it is held.
    std::shared_ptr<nx::vkbridge::SwapchainRecord> record_of(uint64_t swapchain) {
        return nx::vkbridge::find_guest_swapchain(swapchain);
    }
    // Takes the record's lock for the read, so it is called with that lock not held. The handle
    // must name a living swapchain, since the record is used without a null check.
    VkSwapchainKHR host_of(uint64_t swapchain) {
        const auto record = record_of(swapchain);
        std::lock_guard hold(record->lock);
        return record->swapchain.host_swapchain;
    }

    GuestVulkan guest;
    uint64_t instance = 0;
    uint64_t surface = 0;
    uint64_t queue = 0;
};

TEST_F(GuestPresent, TheHostsAnswerIsMappedForTheGame) {
    // `host` is what the fake answers, `guest` what the game must get, and `marked` whether the
    // swapchain is to be re-made at its next acquire.
    struct Case {
        const char* name;
        VkResult host;
        uint32_t guest;
        bool marked;
    };
    // Suboptimal, out of date and surface lost all become 0, so the game never has to deal with
    // the host's window. Only the last two also ask for a re-make. A lost device is passed on
    // unchanged, as a new swapchain would not cure it.
    const Case cases[] = {
        {"success", VK_SUCCESS, 0, false},
        {"suboptimal", VK_SUBOPTIMAL_KHR, 0, false},
        {"out of date", VK_ERROR_OUT_OF_DATE_KHR, 0, true},
        {"surface lost", VK_ERROR_SURFACE_LOST_KHR, 0, true},
        {"device lost", VK_ERROR_DEVICE_LOST, static_cast<uint32_t>(VK_ERROR_DEVICE_LOST), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t swapchain = make(4);
        // Taken before the present, to tell after the next acquire whether the host swapchain
        // behind the unchanged guest handle was replaced.
        const VkSwapchainKHR before = host_of(swapchain);
        fake_vulkan().present_answers = {c.host};
        const Presented p = frame(swapchain);
        EXPECT_EQ(p.result, c.guest);
        std::vector<std::string> expected;
        if (c.marked)
            expected.push_back("vkQueuePresentKHR -> " + std::to_string(static_cast<int>(c.host)) +
                               ": swapchain will be re-made");
        // The first present's statistics line is the only other one.
        std::vector<std::string> shown;
        // rfind with position 0 tests for a prefix only. Out of date, for example, leaves the
        // single line "vkQueuePresentKHR -> -1000001004: swapchain will be re-made".
        for (const std::string& line : p.lines)
            if (line.rfind("vk: frame", 0) != 0) shown.push_back(line);
        EXPECT_EQ(shown, expected);
        {
            // The braces release the lock before the acquire and before host_of(), which takes the
            // same lock again.
            const auto record = record_of(swapchain);
            std::lock_guard hold(record->lock);
            EXPECT_EQ(record->swapchain.remake_pending, c.marked);
        }
        // The next acquire makes the host swapchain again only when marked.
        acquire(swapchain);
        // Compares two booleans: a new host handle is required when marked and forbidden
        // otherwise.
        EXPECT_EQ(host_of(swapchain) != before, c.marked);
        guest.vk("vkDestroySwapchainKHR", {kDevice, swapchain, 0});
    }
}

TEST_F(GuestPresent, ADirectSwapchainShowsItsHostHandleAndIndex) {
    const uint64_t swapchain = make(3);
    fake_vulkan().acquire_index = 2;
    const Presented p = frame(swapchain);
    EXPECT_EQ(p.result, 0u);
    ASSERT_EQ(fake_vulkan().presents.size(), 1u);
    const nx::test::PresentCall& call = fake_vulkan().presents[0];
    EXPECT_EQ(call.queue, nx::test::fake_queue(0, 0));
    EXPECT_EQ(call.swapchains, std::vector<VkSwapchainKHR>{host_of(swapchain)});
    EXPECT_EQ(call.indices, std::vector<uint32_t>{2});
    EXPECT_EQ(call.waits, std::vector<VkSemaphore>{reinterpret_cast<VkSemaphore>(0xAA0)});
    // No submission at all shows that the direct path makes no copy; the game's semaphore goes
    // straight to the present.
    EXPECT_TRUE(fake_vulkan().submits.empty());
    EXPECT_EQ(nx::nvn::presented_frames().load(), 1u);
    EXPECT_EQ(nx::vkbridge::guest_presented_count(), 1u);
}

TEST_F(GuestPresent, TwoVirtualSwapchainsAreCopiedInOneSubmission) {
    const uint64_t a = make(4);
    const uint64_t b = make(5);
    // Both host swapchains answer with image 3, while va and vb are the game's own indices, so a
    // mix-up of the two numberings would show in the checks below.
    fake_vulkan().acquire_index = 3;
    const uint32_t va = acquire(a);
    const uint32_t vb = acquire(b);
    const Presented p = present({a, b}, {va, vb}, {0xAA0, 0xBB0});
    EXPECT_EQ(p.result, 0u);
    const auto ra = record_of(a);
    const auto rb = record_of(b);
    ASSERT_EQ(fake_vulkan().submits.size(), 1u);
    const nx::test::SubmitCall& submit = fake_vulkan().submits[0];
    // Three copy slots, each with a command buffer and a fence. The first present uses slot 0 of
    // the first swapchain, and its command buffer carries the copies of both.
    ASSERT_EQ(ra->swapchain.copy_command_buffers.size(), 3u);
    EXPECT_EQ(submit.command_buffers,
              std::vector<VkCommandBuffer>{ra->swapchain.copy_command_buffers[0]});
    EXPECT_EQ(submit.fence, ra->swapchain.copy_fences[0]);
    EXPECT_EQ(submit.waits, (std::vector<VkSemaphore>{reinterpret_cast<VkSemaphore>(0xAA0),
                                                      reinterpret_cast<VkSemaphore>(0xBB0)}));
    // One stage mask for each of the two waits, as a submission requires.
    EXPECT_EQ(submit.stages,
              std::vector<VkPipelineStageFlags>(2, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT));
    // The signalled semaphores are chosen by host image index, 3 here, and not by copy slot. The
    // present must then wait on exactly these, or it could show an image before its copy is done.
    const std::vector<VkSemaphore> signals = {ra->swapchain.host_image_semaphores[3],
                                              rb->swapchain.host_image_semaphores[3]};
    EXPECT_EQ(submit.signals, signals);
    // The second swapchain's own copy resources are never made.
    EXPECT_EQ(rb->swapchain.copy_command_pool, VK_NULL_HANDLE);
    EXPECT_EQ(fake_vulkan().pool_families, std::vector<uint32_t>{0});

    ASSERT_EQ(fake_vulkan().presents.size(), 1u);
    const nx::test::PresentCall& call = fake_vulkan().presents[0];
    EXPECT_EQ(call.waits, signals);
    EXPECT_EQ(call.swapchains, (std::vector<VkSwapchainKHR>{host_of(a), host_of(b)}));
    EXPECT_EQ(call.indices, (std::vector<uint32_t>{3, 3}));

    // Per swapchain: into transfer layouts, the copy, back to presenting.
    const std::vector<nx::test::RecordedCommand>& rec = fake_vulkan().recorded;
    // Two swapchains with three commands each; swapchain j owns entries 3 * j to 3 * j + 2, so the
    // second one's are 3, 4 and 5.
    ASSERT_EQ(rec.size(), 6u);
    for (int j = 0; j < 2; ++j) {
        const nx::vkbridge::GuestSwapchain& s = (j == 0 ? ra : rb)->swapchain;
        const VkImage from = s.game_visible_images[j == 0 ? va : vb];
        const VkImage to = s.host_images[3];
        const nx::test::RecordedCommand& in = rec[3 * j];
        const nx::test::RecordedCommand& copy = rec[3 * j + 1];
        const nx::test::RecordedCommand& out = rec[3 * j + 2];
        for (const auto* c : {&in, &copy, &out})
            EXPECT_EQ(c->command_buffer, submit.command_buffers[0]);
        ASSERT_EQ(in.kind, nx::test::RecordedCommand::Barrier);
        EXPECT_EQ(in.src_stage, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
        EXPECT_EQ(in.dst_stage, VK_PIPELINE_STAGE_TRANSFER_BIT);
        ASSERT_EQ(in.barriers.size(), 2u);
        EXPECT_EQ(in.barriers[0].image, from);
        EXPECT_EQ(in.barriers[0].oldLayout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
        EXPECT_EQ(in.barriers[0].newLayout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        // Makes whatever the game last wrote to its image available before the copy reads it.
        EXPECT_EQ(in.barriers[0].srcAccessMask, VK_ACCESS_MEMORY_WRITE_BIT);
        EXPECT_EQ(in.barriers[0].dstAccessMask, VK_ACCESS_TRANSFER_READ_BIT);
        EXPECT_EQ(in.barriers[0].srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
        EXPECT_EQ(in.barriers[1].image, to);
        // Coming from an undefined layout discards the host image's old contents, which is fine
        // because the copy overwrites all 8x4 pixels.
        EXPECT_EQ(in.barriers[1].oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
        EXPECT_EQ(in.barriers[1].newLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        EXPECT_EQ(in.barriers[1].dstAccessMask, VK_ACCESS_TRANSFER_WRITE_BIT);
        ASSERT_EQ(copy.kind, nx::test::RecordedCommand::CopyImage);
        EXPECT_EQ(copy.src, from);
        EXPECT_EQ(copy.dst, to);
        EXPECT_EQ(copy.region.extent.width, 8u);
        EXPECT_EQ(copy.region.extent.height, 4u);
        EXPECT_EQ(copy.region.extent.depth, 1u);
        EXPECT_EQ(copy.region.srcSubresource.layerCount, 1u);
        ASSERT_EQ(out.kind, nx::test::RecordedCommand::Barrier);
        EXPECT_EQ(out.src_stage, VK_PIPELINE_STAGE_TRANSFER_BIT);
        EXPECT_EQ(out.dst_stage, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
        ASSERT_EQ(out.barriers.size(), 2u);
        // The game's image goes back to the layout the game left it in, so its next use finds what
        // it expects.
        EXPECT_EQ(out.barriers[0].newLayout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
        EXPECT_EQ(out.barriers[0].dstAccessMask,
                  VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
        EXPECT_EQ(out.barriers[1].oldLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        EXPECT_EQ(out.barriers[1].newLayout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
        // Nothing on the queue reads the host image after this barrier; the semaphore orders the
        // presentation after it.
        EXPECT_EQ(out.barriers[1].dstAccessMask, 0u);
    }
}

TEST_F(GuestPresent, TheFourthPresentWaitsOnTheFirstsFence) {
    const uint64_t swapchain = make(4);
    // The slots are used in turn: presents 0, 1 and 2 take slots 0, 1 and 2, and present 3 takes 3
    // % 3 = 0 again.
    for (int i = 0; i < 4; ++i) frame(swapchain);
    const auto record = record_of(swapchain);
    const std::vector<VkFence>& fences = record->swapchain.copy_fences;
    ASSERT_EQ(fences.size(), 3u);
    // Even the first use of a slot waits on its fence, so the fences have to start out signalled.
    // The last entry is the real wait, which keeps slot 0's command buffer from being recorded
    // again while the first copy may still run.
    EXPECT_EQ(fake_vulkan().fence_waits,
              (std::vector<VkFence>{fences[0], fences[1], fences[2], fences[0]}));
    ASSERT_EQ(fake_vulkan().submits.size(), 4u);
    EXPECT_EQ(fake_vulkan().submits[3].fence, fences[0]);
    EXPECT_EQ(fake_vulkan().pool_families.size(), 1u) << "one pool for the swapchain's life";
}

TEST_F(GuestPresent, TheCopyPoolTakesTheQueuesFamily) {
    const uint64_t on_family_2 = device_queue(2);
    // A queue handle the guest never got from vkGetDeviceQueue, so the bridge knows no family for
    // it and the pool falls back to family 0.
    const uint64_t made_elsewhere = 0x0F00D000;
    fake_vulkan().queue_families = 3;
    // Two swapchains are needed, as each keeps the pool it made at its first copy; one swapchain
    // would show only the first family.
    const uint64_t first = make(4);
    const uint64_t second = make(4);
    present({first}, {acquire(first)}, {}, on_family_2);
    present({second}, {acquire(second)}, {}, made_elsewhere);
    EXPECT_EQ(fake_vulkan().pool_families, (std::vector<uint32_t>{2, 0}));
}

TEST_F(GuestPresent, AnImageNotAcquiredSinceTheRemakeIsNotPresented) {
    const uint64_t swapchain = make(5);
    // Both acquires below get host image 4, the one that no longer exists once the swapchain is
    // made again with images 0 to 3.
    fake_vulkan().acquire_index = 4;
    const uint32_t first = acquire(swapchain);
    const uint32_t before_remake = acquire(swapchain); // host image 4
    fake_vulkan().present_answers = {VK_ERROR_OUT_OF_DATE_KHR};
    // The game sees success, but the swapchain is now marked, and the next acquire makes it again.
    EXPECT_EQ(present({swapchain}, {first}).result, 0u);
    // Made again with four images: host image 4 is gone.
    fake_vulkan().swapchain_images = 4;
    fake_vulkan().acquire_index = 0;
    EXPECT_EQ(acquire(swapchain), 0u);
    // Counted after the re-make, to show below that none of the three refused presents got to the
    // host.
    const size_t presents = fake_vulkan().presents.size();
    // The game still holds image 1 from before the re-make. Its host image 4 is gone, so the
    // present is refused instead of handing the host a bad index.
    const Presented stale = present({swapchain}, {before_remake});
    EXPECT_EQ(stale.result, static_cast<uint32_t>(VK_ERROR_OUT_OF_DATE_KHR));
    EXPECT_EQ(count_of(stale.lines, "vkQueuePresentKHR: image 1 of a swapchain is not presentable"),
              1u);
    EXPECT_EQ(present({swapchain}, {2}).result, static_cast<uint32_t>(VK_ERROR_OUT_OF_DATE_KHR))
        << "never acquired";
    EXPECT_EQ(present({swapchain}, {7}).result, static_cast<uint32_t>(VK_ERROR_OUT_OF_DATE_KHR))
        << "not the game's";
    EXPECT_EQ(fake_vulkan().presents.size(), presents);
    EXPECT_TRUE(fake_vulkan().submits.size() == 1u) << "only the first present copied";
    // The refusals leave the swapchain in working order: image 0, acquired after the re-make, is
    // still presented.
    EXPECT_EQ(present({swapchain}, {0}).result, 0u);
}

TEST_F(GuestPresent, StatisticsLinesComeAtTheFirstAndEvery300thPresent) {
    // Each hook stands for the time the host spends in a call. A round of the loop below takes 10
    // ms of game time, 1 ms on the fence, 3 ms to acquire and 2 ms to present, 16 ms in all.
    fake_vulkan().on_present = [] { clock_ns += 2 * kMs; };
    fake_vulkan().on_fence_wait = [] { clock_ns += 1 * kMs; };
    fake_vulkan().on_acquire = [] { clock_ns += 3 * kMs; };
    const uint64_t swapchain = make(3);
    uint64_t fence = 0xFE0;
    std::vector<std::string> lines;
    for (int i = 1; i <= 600; ++i) {
        clock_ns += 10 * kMs;
        EXPECT_EQ(guest.vk("vkWaitForFences", {kDevice, 1, guest_address(&fence), 1, UINT64_MAX}),
                  0u);
        const Presented p = frame(swapchain);
        for (const std::string& line : p.lines) lines.push_back(std::to_string(i) + ": " + line);
    }
    const std::vector<std::string> expected = {
        "1: vk: frame 1 presented (0), 0.0 fps (last 0.0 s), 500.0 average; worst 0.0 ms; per "
        "frame: fences 0.00 ms, acquire 0.01 ms, present 0.01 ms",
        "300: vk: frame 300 presented (0), 62.7 fps (last 4.8 s), 62.7 average; worst 16.0 ms; "
        "per frame: fences 1.00 ms, acquire 2.99 ms, present 1.99 ms",
        "600: vk: frame 600 presented (0), 62.5 fps (last 4.8 s), 62.6 average; worst 16.0 ms; "
        "per frame: fences 1.00 ms, acquire 3.00 ms, present 2.00 ms",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(nx::nvn::presented_frames().load(), 600u);
    EXPECT_EQ(nx::vkbridge::guest_presented_count(), 600u);
}

TEST(ScreenshotFrames, AreReadUpToTheFirstItemThatIsNotANumber) {
    struct Case {
        const char* text;
        std::vector<uint64_t> frames;
    };
    // An item counts only if all of it is digits and fits 64 bits. An empty item, a space on
    // either side or too large a number ends the list there and keeps the frames read before it,
    // so "1,,3" gives only frame 1.
    const Case cases[] = {
        {"1,300", {1, 300}},
        {"1,,3", {1}},
        {"x", {}},
        {"", {}},
        {"5", {5}},
        {"2,x,4", {2}},
        {"7,", {7}},
        {" 1", {}},
        {"1 ,2", {}},
        {"18446744073709551615", {18446744073709551615ull}},
        {"99999999999999999999", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nx::vkbridge::parse_screenshot_frames(c.text), c.frames) << c.text;
}

// Adds a folder for the captures. The bridge writes below NX_DATA_ROOT, in captures, and the tests
// look for the files there.
class GuestCapture : public GuestPresent {
protected:
    void SetUp() override {
        GuestPresent::SetUp();
        root = temp_folder("nx_present_capture");
        SetEnvironmentVariableA("NX_DATA_ROOT", root.c_str());
        // The folder is shared by all tests of this process, so bitmaps left by an earlier one
        // would make exists() true without a capture.
        for (const char* name : {"frame_1.bmp", "frame_2.bmp", "frame_3.bmp", "frame_300.bmp"})
            DeleteFileA((root + "/captures/" + name).c_str());
    }
    bool exists(const char* name) {
        return GetFileAttributesA((root + "/captures/" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    // The objects alive besides the swapchains' own.
    size_t live_count() {
        std::lock_guard hold(fake_lock());
        return fake_vulkan().live.size();
    }
    std::string root;
};

TEST_F(GuestCapture, ChosenFramesAreWrittenAsBitmaps) {
    struct Case {
        const char* name;
        uint32_t images;
        VkFormat format;
        uint8_t first_byte; // of every pixel in the file
    };
    const Case cases[] = {
        {"direct, B8G8R8A8 as it is", 3, VK_FORMAT_B8G8R8A8_UNORM, 10},
        {"virtual, B8G8R8A8 as it is", 4, VK_FORMAT_B8G8R8A8_SRGB, 10},
        {"direct, R8G8B8A8 red and blue exchanged", 3, VK_FORMAT_R8G8B8A8_UNORM, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the frame numbers again at 1, so the 1 and 300 asked for are counted from this
        // case's first present.
        nx::vkbridge::reset_present_statistics_for_testing();
        SetEnvironmentVariableA("NX_SCREENSHOT", "1,300");
        DeleteFileA((root + "/captures/frame_1.bmp").c_str());
        DeleteFileA((root + "/captures/frame_300.bmp").c_str());
        const uint64_t swapchain = make(c.images, c.format);
        std::vector<std::string> lines;
        // The inner loop binds to the `lines` member of the returned temporary, which keeps the
        // whole result alive until that loop ends.
        for (int i = 1; i <= 300; ++i)
            for (const std::string& line : frame(swapchain).lines)
                if (line.rfind("screenshot:", 0) == 0) lines.push_back(line);
        const std::string format = std::to_string(static_cast<int>(c.format));
        EXPECT_EQ(
            lines,
            (std::vector<std::string>{
                "screenshot: " + root + "/captures/frame_1.bmp (8x4, format " + format + ")",
                "screenshot: " + root + "/captures/frame_300.bmp (8x4, format " + format + ")"}));
        EXPECT_FALSE(exists("frame_2.bmp"));
        const std::vector<uint8_t> bmp = file_bytes(root + "/captures/frame_300.bmp");
        // A header of 54 bytes, then 4 rows of 8 pixels at 4 bytes each: 54 + 128 = 182. It is an
        // assertion because the reads below index without a check.
        ASSERT_EQ(bmp.size(), 54u + 4 * 8 * 4);
        EXPECT_EQ(bmp[0], 'B');
        EXPECT_EQ(bmp[1], 'M');
        EXPECT_EQ(le32(bmp, 2), 54u + 128);
        EXPECT_EQ(le32(bmp, 6), 0u);
        EXPECT_EQ(le32(bmp, 10), 54u);
        EXPECT_EQ(le32(bmp, 14), 40u);
        EXPECT_EQ(le32(bmp, 18), 8u);
        // A negative height stores the rows from the top down, in the order Vulkan images have
        // them.
        EXPECT_EQ(static_cast<int32_t>(le32(bmp, 22)), -4);
        EXPECT_EQ(bmp[26] | bmp[27] << 8, 1);
        EXPECT_EQ(bmp[28] | bmp[29] << 8, 32);
        for (size_t at = 30; at < 54; ++at) EXPECT_EQ(bmp[at], 0) << at;
        // Blue, green, red, alpha as the file keeps them. A first byte of 10 gives 10, 20, 30,
        // 255; the R8G8B8A8 case gives 30, 20, 10, 255, which shows that red and blue changed
        // places.
        const uint8_t pixel[4] = {c.first_byte, 20, static_cast<uint8_t>(40 - c.first_byte), 255};
        for (size_t at = 54; at < bmp.size(); at += 4)
            ASSERT_EQ(std::memcmp(&bmp[at], pixel, 4), 0) << at;
        // A capture stalls twice and leaves nothing behind; its semaphore
        // alone is what the copy or the present waits for.
        guest.vk("vkDestroySwapchainKHR", {kDevice, swapchain, 0});
        EXPECT_EQ(live_count(), 0u);
    }
}

TEST_F(GuestCapture, TheCapturedFrameIsWaitedForBeforeThePresent) {
    SetEnvironmentVariableA("NX_SCREENSHOT", "1");
    // A direct swapchain makes no copy, so the one submission found below must be the capture's.
    const uint64_t swapchain = make(3);
    frame(swapchain);
    ASSERT_EQ(fake_vulkan().submits.size(), 1u);
    const nx::test::SubmitCall capture = fake_vulkan().submits[0];
    // The capture takes over the wait on the game's semaphore and signals one of its own for the
    // present. One signal of a binary semaphore serves a single wait, so both could not wait on
    // the game's.
    EXPECT_EQ(capture.waits, std::vector<VkSemaphore>{reinterpret_cast<VkSemaphore>(0xAA0)});
    // No fence: the capture waits for the whole queue to be idle instead, which the count of 2
    // below shows.
    EXPECT_EQ(capture.fence, VK_NULL_HANDLE);
    ASSERT_EQ(capture.signals.size(), 1u);
    EXPECT_EQ(fake_vulkan().presents.at(0).waits, capture.signals);
    EXPECT_EQ(fake_vulkan().queue_idles, 2u);
    EXPECT_EQ(fake_vulkan().memory_types.back(), 0u) << "the host-visible type";
}

TEST_F(GuestCapture, SwitchValuesChooseTheFrames) {
    struct Case {
        const char* value;
        std::vector<bool> written; // frames 1, 2, 3
    };
    const Case cases[] = {
        {"1,,3", {true, false, false}},
        {"x", {false, false, false}},
        {"2,3", {false, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Without the reset the second case would start at frame 4, and none of its frames would
        // match.
        nx::vkbridge::reset_present_statistics_for_testing();
        SetEnvironmentVariableA("NX_SCREENSHOT", c.value);
        for (const char* name : {"frame_1.bmp", "frame_2.bmp", "frame_3.bmp"})
            DeleteFileA((root + "/captures/" + name).c_str());
        const uint64_t swapchain = make(3);
        for (int i = 0; i < 3; ++i) frame(swapchain);
        EXPECT_EQ(exists("frame_1.bmp"), c.written[0]);
        EXPECT_EQ(exists("frame_2.bmp"), c.written[1]);
        EXPECT_EQ(exists("frame_3.bmp"), c.written[2]);
        guest.vk("vkDestroySwapchainKHR", {kDevice, swapchain, 0});
    }
}

TEST_F(GuestCapture, AQueueTheGuestDidNotAskForIsNotCaptured) {
    SetEnvironmentVariableA("NX_SCREENSHOT", "1");
    const uint64_t swapchain = make(3);
    // The same kind of unknown queue still gets its copy with family 0, but a capture is left out.
    // The swapchain is direct, so an empty submission list means no capture was tried.
    present({swapchain}, {acquire(swapchain)}, {0xAA0}, 0x0F00D000);
    EXPECT_FALSE(exists("frame_1.bmp"));
    EXPECT_TRUE(fake_vulkan().submits.empty());
}

// What a capture that cannot be made does: nothing written, everything it
// made freed, and the present goes on waiting for the game's semaphore.
TEST_F(GuestCapture, ACaptureThatCannotBeMadeLeavesThePresentAlone) {
    struct Case {
        const char* name;
        VkFormat format;
        // Bit i allows memory type i. 0x3 allows types 0 and 1, and 0x2 leaves only type 1, which
        // is not host-visible and coherent, so the capture finds nothing to read back from.
        uint32_t buffer_memory_bits;
        VkResult submit;
        VkResult map;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"an eight-byte format",
         VK_FORMAT_R16G16B16A16_SFLOAT,
         0x3,
         VK_SUCCESS,
         VK_SUCCESS,
         {"screenshot: format 97 not captured"}},
        {"no host-visible coherent type allowed",
         VK_FORMAT_B8G8R8A8_UNORM,
         0x2,
         VK_SUCCESS,
         VK_SUCCESS,
         {"screenshot: no host-visible memory, frame 1 not captured"}},
        {"the submission fails",
         VK_FORMAT_B8G8R8A8_UNORM,
         0x3,
         VK_ERROR_DEVICE_LOST,
         VK_SUCCESS,
         {"screenshot: vkQueueSubmit -> -4, frame 1 not captured"}},
        {"the map fails",
         VK_FORMAT_B8G8R8A8_UNORM,
         0x3,
         VK_SUCCESS,
         VK_ERROR_MEMORY_MAP_FAILED,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nx::vkbridge::reset_present_statistics_for_testing();
        SetEnvironmentVariableA("NX_SCREENSHOT", "1");
        DeleteFileA((root + "/captures/frame_1.bmp").c_str());
        const uint64_t swapchain = make(3, c.format);
        // Set after make(), so the limits and failures below meet only the capture and not the
        // creation of the swapchain.
        fake_vulkan().buffer_memory_bits = c.buffer_memory_bits;
        fake_vulkan().submit_answers = {c.submit};
        fake_vulkan().map_result = c.map;
        // The fake keeps its lists over all cases; clearing them lets the checks below speak of
        // this frame alone.
        fake_vulkan().presents.clear();
        fake_vulkan().memory_types.clear();
        const Presented p = frame(swapchain);
        EXPECT_EQ(p.result, 0u);
        std::vector<std::string> shown;
        for (const std::string& line : p.lines)
            if (line.rfind("vk: frame", 0) != 0) shown.push_back(line);
        EXPECT_EQ(shown, c.lines);
        EXPECT_FALSE(exists("frame_1.bmp"));
        ASSERT_EQ(fake_vulkan().presents.size(), 1u);
        // The map comes after the submission, which has by then used up the game's semaphore, so
        // the check for that semaphore applies only to the cases that fail earlier.
        const bool waited_for_capture = c.map != VK_SUCCESS;
        if (!waited_for_capture) {
            EXPECT_EQ(fake_vulkan().presents[0].waits,
                      std::vector<VkSemaphore>{reinterpret_cast<VkSemaphore>(0xAA0)});
        }
        for (uint32_t type : fake_vulkan().memory_types) EXPECT_EQ(type, 0u);
        guest.vk("vkDestroySwapchainKHR", {kDevice, swapchain, 0});
        // With the swapchain gone, anything still alive would be an object the failed capture did
        // not free.
        EXPECT_EQ(live_count(), 0u);
        // Back to an ordinary host before the next case makes its swapchain.
        fake_vulkan().buffer_memory_bits = 0x3;
        fake_vulkan().map_result = VK_SUCCESS;
    }
}

TEST_F(GuestPresent, AFailedCopySubmissionReachesTheGameAndNothingIsPresented) {
    const uint64_t swapchain = make(4);
    // A single answer, for the first submission; the three frames further down expect theirs to
    // succeed.
    fake_vulkan().submit_answers = {VK_ERROR_DEVICE_LOST};
    const Presented p = frame(swapchain);
    EXPECT_EQ(p.result, static_cast<uint32_t>(VK_ERROR_DEVICE_LOST));
    // The present would wait on a semaphore the failed submission never signals, so it must not be
    // made.
    EXPECT_TRUE(fake_vulkan().presents.empty());
    EXPECT_EQ(count_of(p.lines, "vkQueueSubmit of the swapchain copy -> -4: nothing presented"),
              1u);
    // The slot's fence was never signalled: a new one takes its place, so the
    // slot's next use does not wait for ever.
    const auto record = record_of(swapchain);
    const VkFence failed = fake_vulkan().submits.at(0).fence;
    EXPECT_NE(record->swapchain.copy_fences[0], failed);
    // Three frames pass through all three slots, so the one that failed is used again whichever
    // slot comes next.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frame(swapchain).result, 0u);
    EXPECT_EQ(fake_vulkan().presents.size(), 3u);
    // The single wait on the old fence is the one before the failed submission; the later use of
    // the slot waits on its replacement.
    EXPECT_EQ(
        std::count(fake_vulkan().fence_waits.begin(), fake_vulkan().fence_waits.end(), failed), 1);
}

// Guest threads make and destroy swapchains, ask for queues and wait for
// fences while another presents its own swapchain.
TEST_F(GuestPresent, StressThreadsBesideThePresent) {
    constexpr int kFrames = 600;
    const uint64_t mine = make(4);
    // Counted with `mine` already made, so the comparison at the end has to come before `mine` is
    // destroyed.
    const uint64_t swapchains_before = nx::vkbridge::guest_swapchain_count();
    std::atomic<bool> done{false};
    std::vector<std::thread> others;
    std::atomic<uint64_t> queues_right{0};
    for (int t = 0; t < 4; ++t) {
        others.emplace_back([&, t] {
            // Each thread has its own guest, because the registers in ctx belong to one caller at
            // a time.
            GuestVulkan g;
            uint64_t fence = 0xFE0 + t;
            while (!done.load()) {
                auto info = nx::nvn::vk_struct<VkSwapchainCreateInfoKHR>(
                    VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
                info.surface = reinterpret_cast<VkSurfaceKHR>(surface);
                // Threads 0 and 2 make direct swapchains, threads 1 and 3 virtual ones, so both
                // kinds come and go beside the present.
                info.minImageCount = 3 + t % 2;
                info.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
                info.imageExtent = {8, 4};
                info.imageArrayLayers = 1;
                info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
                info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
                info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
                uint64_t handle = 0;
                g.vk("vkCreateSwapchainKHR",
                     {kDevice, guest_address(&info), 0, guest_address(&handle)});
                uint64_t q = 0;
                g.vk("vkGetDeviceQueue", {kDevice, static_cast<uint64_t>(t), 0, guest_address(&q)});
                nx::vkbridge::GuestQueue found;
                // Each thread asks for the family of its own number, so an entry mixed up between
                // threads would not be counted.
                if (nx::vkbridge::find_guest_queue(reinterpret_cast<VkQueue>(q), found) &&
                    found.family == static_cast<uint32_t>(t))
                    ++queues_right;
                g.vk("vkWaitForFences", {kDevice, 1, guest_address(&fence), 1, UINT64_MAX});
                g.vk("vkDestroySwapchainKHR", {kDevice, handle, 0});
            }
        });
    }
    // The other threads' lines share the captured stream with the present's,
    // and concurrent writers may lose some there: the last frame is presented
    // alone, and its statistics line read.
    testing::internal::CaptureStderr();
    uint32_t failures = 0;
    // Calls the commands directly instead of through acquire() and present(), which would start a
    // second stderr capture inside the one already running.
    const auto present_mine = [&] {
        uint32_t index = 0;
        guest.vk("vkAcquireNextImageKHR",
                 {kDevice, mine, UINT64_MAX, 0x5E0, 0, guest_address(&index)});
        auto info = nx::nvn::vk_struct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
        const uint64_t handle = mine;
        info.swapchainCount = 1;
        info.pSwapchains = reinterpret_cast<const VkSwapchainKHR*>(&handle);
        info.pImageIndices = &index;
        if (guest.vk("vkQueuePresentKHR", {queue, guest_address(&info)}) != 0) ++failures;
    };
    // Presents 1 to 599. The 600th is kept for later, as a multiple of 300 prints a statistics
    // line.
    for (int i = 1; i < kFrames; ++i) present_mine();
    done = true;
    // All threads must have ended before the capture is closed and the counts are compared; each
    // finishes its round and so destroys the swapchain it made.
    for (std::thread& t : others) t.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(nx::vkbridge::guest_presented_count(), static_cast<uint64_t>(kFrames - 1));
    testing::internal::CaptureStderr();
    present_mine();
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
    EXPECT_EQ(failures, 0u);
    // How many rounds the threads manage depends on scheduling, so only some correct answer is
    // asked for, not a number.
    EXPECT_GT(queues_right.load(), 0u);
    EXPECT_EQ(nx::vkbridge::guest_presented_count(), static_cast<uint64_t>(kFrames));
    EXPECT_EQ(nx::nvn::presented_frames().load(), static_cast<uint64_t>(kFrames));
    ASSERT_EQ(lines.size(), 1u);
    // Only the start is compared: the frame count and the result are fixed, while the times after
    // them are not what this test is about.
    EXPECT_EQ(lines[0].rfind("vk: frame 600 presented (0), ", 0), 0u) << lines[0];
    // Equal counts show that the threads' swapchains all left the bridge's records and that `mine`
    // is still there.
    EXPECT_EQ(nx::vkbridge::guest_swapchain_count(), swapchains_before);
    guest.vk("vkDestroySwapchainKHR", {kDevice, mine, 0});
}

} // namespace
