// The game's own swapchain against a fake host surface: creation fitted to
// the surface, direct and virtual swapchains, acquires with re-makes inside
// them, the handles outside the map, destruction, the generated bridges'
// translation, the fatal cases in child runs, and guest threads creating and
// destroying swapchains while another acquires. The clock, the sleeps and the
// window's state are the test's.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_vulkan.h"
#include "guest_calls.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/vkbridge/surfaces.h"
#include "nx/vkbridge/swapchain.h"
#include "tests/support/child_process.h"

namespace {

using nx::test::fake_lock;
using nx::test::fake_vulkan;
using nx::test::guest_address;
using nx::test::GuestVulkan;
using nx::test::lines_of;

// create() puts this value in the handle before the call, so a test can tell "nothing was written"
// from a written 0.
constexpr uint64_t kUntouched = 0x5A5A5A5A5A5A5A5A;
// The same for acquires: an index that still holds this afterwards was never written, as a timeout
// or a failed acquire must leave it.
constexpr uint32_t kUntouchedIndex = 0x5A5A5A5A;
constexpr uint64_t kDevice = 0x1D000;
// Guest calls hand results back in a 64-bit register value that the helpers cut to 32 bits, so
// negative VkResult codes are compared in this unsigned form.
constexpr uint32_t kOutOfDate = static_cast<uint32_t>(VK_ERROR_OUT_OF_DATE_KHR);
constexpr uint64_t kMs = 1'000'000;

// The seams: a clock that moves only when the acquire sleeps, and a window
// minimized for as many polls as a test says.
std::atomic<uint64_t> clock_ns{0};
// The two kinds of wait can be told apart only by their length, so fake_sleep sorts them into
// these counters by duration.
std::atomic<uint64_t> minimized_waits{0}; // 50 ms sleeps
std::atomic<uint64_t> remake_pauses{0};   // 100 ms sleeps
std::atomic<uint64_t> other_sleeps{0};
// How many more polls will answer "minimized"; each such poll takes one off, and at 0 the window
// counts as restored.
std::atomic<int> minimized_polls{0};
std::atomic<bool> acquired_while_minimized{false};

// Since only fake_sleep moves this clock, elapsed time is an exact sum of the sleeps: fifty pauses
// of 100 ms read as 5000 ms, with no tolerance needed.
uint64_t fake_now() {
    return clock_ns.load();
}
// Returns at once after moving the clock, so a test with fifty failing attempts costs no real
// time. The duration must match exactly to be counted as 50 or 100 ms; other lengths land in
// other_sleeps.
void fake_sleep(int64_t ns) {
    clock_ns += static_cast<uint64_t>(ns);
    if (ns == 50 * kMs)
        ++minimized_waits;
    else if (ns == 100 * kMs)
        ++remake_pauses;
    else
        ++other_sleeps;
}
// Takes the fake's lock itself, so callers do not hold it. fake_minimized calls this from inside a
// guest acquire.
size_t acquire_count() {
    std::lock_guard hold(fake_lock());
    return fake_vulkan().acquires.size();
}
// The number of host acquires when the window was minimized. It must be set before minimized_polls
// becomes positive, because fake_minimized compares against it from its first "minimized" answer
// on.
std::atomic<size_t> acquires_at_minimize{0};
// Answers one poll and looks for a host acquire that slipped in while the window was still
// minimized: any change from acquires_at_minimize sets the flag. The test of the counter and its
// decrement are separate steps, so minimized_polls is raised only in a test where a single thread
// acquires.
bool fake_minimized() {
    if (minimized_polls.load() <= 0) return false;
    --minimized_polls;
    if (acquire_count() != acquires_at_minimize.load()) acquired_while_minimized = true;
    return true;
}

// What the tests vary in a create info; info_for fills in the rest. The defaults ask for three
// images, which the fake's usual surface grants as they are, so a plain Request{} gives a direct
// swapchain and min_images = 4 a virtual one.
struct Request {
    uint32_t min_images = 3;
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
    VkSurfaceTransformFlagBitsKHR transform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // A guest handle, or a bare number to try a handle the map does not know; 0 leaves
    // oldSwapchain null.
    uint64_t old = 0;
    uint64_t surface = 0; // 0: the fixture's
};

// Each test gets a fresh fake host, an instance and one surface, and speaks to the bridges only as
// a guest would, by name and with guest addresses. The helpers that capture standard error must
// not be called while another capture runs, as gtest allows one at a time.
class GuestSwapchain : public ::testing::Test {
protected:
    // The order matters: the fake is emptied and put behind the loader before the first guest
    // call, so that vkCreateInstance already resolves to it, and the surface needs the finished
    // instance. The capture is ended here, before a test's own helpers begin theirs.
    void SetUp() override {
        fake_vulkan() = {};
        nx::nvn::set_instance_proc_override(nx::test::fake_get_instance_proc);
        // Removes the variable for this process, so a setting in the developer's shell cannot
        // change what the instance creation does.
        SetEnvironmentVariableA("NX_VK_VALIDATION", nullptr);
        nx::vkbridge::set_swapchain_waits_for_testing({&fake_now, &fake_sleep, &fake_minimized});
        clock_ns = 0;
        minimized_waits = remake_pauses = other_sleeps = 0;
        minimized_polls = 0;
        acquired_while_minimized = false;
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
        surface = make_surface();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(gpu, nx::test::fake_gpu(0));
        ASSERT_NE(surface, 0u);
    }
    void TearDown() override { nx::vkbridge::set_swapchain_waits_for_testing({}); }

    // The handle starts at 0, so a call that writes none is caught by the check at the end of
    // SetUp.
    uint64_t make_surface() {
        nx::vkbridge::GuestViSurfaceCreateInfo info{1000062000, 0, 0, 0x4242};
        uint64_t made = 0;
        guest.vk("vkCreateViSurfaceNN", {instance, guest_address(&info), 0, guest_address(&made)});
        return made;
    }

    // Only reads the fixture, which lets the stress threads call it at the same time. The result
    // points at chained_, so it must not outlive the fixture.
    VkSwapchainCreateInfoKHR info_for(const Request& r) {
        auto info = nx::nvn::vk_struct<VkSwapchainCreateInfoKHR>(
            VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
        // A valid structure rather than a wild pointer: the test on the host's side can then check
        // that the chain was dropped, and a bridge that did follow it would not crash first.
        info.pNext = &chained_; // never passed
        info.surface = reinterpret_cast<VkSurfaceKHR>(r.surface ? r.surface : surface);
        info.minImageCount = r.min_images;
        info.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
        info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        info.imageExtent = {1280, 720};
        info.imageArrayLayers = 1;
        info.imageUsage = r.usage;
        info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.preTransform = r.transform;
        info.compositeAlpha = r.alpha;
        info.presentMode = r.mode;
        info.clipped = VK_TRUE;
        info.oldSwapchain = reinterpret_cast<VkSwapchainKHR>(r.old);
        return info;
    }

    // The guest's vkCreateSwapchainKHR: its result, the handle and the lines.
    uint32_t create(const Request& r, uint64_t* handle, std::vector<std::string>* lines = nullptr) {
        // The third argument, the allocator, is 0x1234, an address that cannot be read, so a
        // bridge that followed the guest's allocator would fault here.
        const VkSwapchainCreateInfoKHR info = info_for(r);
        *handle = kUntouched;
        testing::internal::CaptureStderr();
        const uint64_t result = guest.vk(
            "vkCreateSwapchainKHR", {kDevice, guest_address(&info), 0x1234, guest_address(handle)});
        const std::string text = testing::internal::GetCapturedStderr();
        if (lines) *lines = lines_of(text);
        return static_cast<uint32_t>(result);
    }
    // For the scenarios that end the process inside the call. A capture would still hold the
    // message at that point, and the parent, which searches the child's output, would not find it.
    void create_uncaptured(const Request& r) {
        const VkSwapchainCreateInfoKHR info = info_for(r);
        uint64_t handle = 0;
        guest.vk("vkCreateSwapchainKHR",
                 {kDevice, guest_address(&info), 0, guest_address(&handle)});
    }
    // Uses EXPECT because gtest's ASSERT cannot leave a function that returns a value. After a
    // failed creation the test goes on with whatever create() left in the handle, so the first
    // reported failure is the one to read.
    uint64_t make(const Request& r) {
        uint64_t handle = 0;
        EXPECT_EQ(create(r, &handle), 0u);
        return handle;
    }

    // The usual two calls of Vulkan: the first with a null array asks for the count, the second
    // fills an array of that size. For a virtual swapchain these are the game's images, not the
    // host's.
    std::vector<VkImage> images_of(uint64_t swapchain) {
        uint32_t count = 0;
        EXPECT_EQ(
            guest.vk("vkGetSwapchainImagesKHR", {kDevice, swapchain, guest_address(&count), 0}),
            0u);
        std::vector<VkImage> images(count);
        EXPECT_EQ(guest.vk("vkGetSwapchainImagesKHR", {kDevice, swapchain, guest_address(&count),
                                                       guest_address(images.data())}),
                  0u);
        return images;
    }

    struct Acquired {
        uint32_t result;
        uint32_t index;
        std::vector<std::string> lines;
    };
    // The timeout is fixed at 777 so that a test can recognise it at the host. The semaphore and
    // fence defaults are plain numbers, which is enough for a fake that only records them.
    Acquired acquire(uint64_t swapchain, uint64_t semaphore = 0x5E0, uint64_t fence = 0xFE0) {
        uint32_t index = kUntouchedIndex;
        testing::internal::CaptureStderr();
        const uint64_t result =
            guest.vk("vkAcquireNextImageKHR",
                     {kDevice, swapchain, 777, semaphore, fence, guest_address(&index)});
        return {static_cast<uint32_t>(result), index,
                lines_of(testing::internal::GetCapturedStderr())};
    }

    // Null has two meanings: the handle is not in the map, or its record is there but has no host
    // swapchain after a failed re-make. It takes the record's lock, so a caller must not already
    // hold it.
    VkSwapchainKHR host_of(uint64_t swapchain) {
        const auto record = nx::vkbridge::find_guest_swapchain(swapchain);
        if (!record) return VK_NULL_HANDLE;
        std::lock_guard hold(record->lock);
        return record->swapchain.host_swapchain;
    }

    // Drops what the destruction prints, to keep the test log readable. Tests that look at the
    // destruction itself call the guest function directly.
    void destroy(uint64_t swapchain) {
        testing::internal::CaptureStderr();
        guest.vk("vkDestroySwapchainKHR", {kDevice, swapchain, 0});
        testing::internal::GetCapturedStderr();
    }

    GuestVulkan guest;
    uint64_t instance = 0;
    uint64_t surface = 0;
    VkApplicationInfo chained_ =
        nx::nvn::vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
};

// The count after fitting decides, not the count asked for. Asking 3 on a surface with a minimum
// of 4 gives 4 host images and a virtual swapchain; asking 4 with a maximum of 3 gives 3 and a
// direct one. In each case the game is shown three images.
TEST_F(GuestSwapchain, TheImageCountDecidesDirectOrVirtual) {
    struct Case {
        const char* name;
        uint32_t asked, surface_min, surface_max;
        uint32_t host_count; // what the host was asked for and gave
        bool is_virtual;
    };
    const Case cases[] = {
        {"three: the host's own", 3, 3, 16, 3, false},
        {"four: virtual", 4, 3, 16, 4, true},
        {"raised to the surface's minimum", 3, 4, 16, 4, true},
        {"lowered to the surface's maximum", 4, 2, 3, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Empties the records as well as setting the limits: the checks below expect exactly
            // one creation, and an earlier case's images would otherwise be counted with this
            // one's.
            std::lock_guard hold(fake_lock());
            fake_vulkan().surface_caps.minImageCount = c.surface_min;
            fake_vulkan().surface_caps.maxImageCount = c.surface_max;
            fake_vulkan().images_made.clear();
            fake_vulkan().swapchain_creates.clear();
        }
        Request r;
        r.min_images = c.asked;
        uint64_t handle = 0;
        std::vector<std::string> lines;
        ASSERT_EQ(create(r, &handle, &lines), 0u);
        ASSERT_EQ(fake_vulkan().swapchain_creates.size(), 1u);
        const nx::test::SwapchainCreateCall call = fake_vulkan().swapchain_creates[0];
        EXPECT_EQ(call.info.minImageCount, c.host_count);
        // The guest's create info did carry a chain, so null here shows that the bridge removed
        // it.
        EXPECT_EQ(call.info.pNext, nullptr);
        EXPECT_EQ(call.info.surface, fake_vulkan().surfaces_made.at(0));
        EXPECT_EQ(call.info.imageFormat, VK_FORMAT_B8G8R8A8_UNORM);
        EXPECT_EQ(call.info.imageExtent.width, 1280u);
        // Both transfer bits the surface offers are added.
        EXPECT_EQ(call.info.imageUsage, 0x13u);
        // The line carries numbers, not names: 44 is VK_FORMAT_B8G8R8A8_UNORM, present mode 2 is
        // FIFO, and the 0 after the arrow is the result. The image count is the fitted one, not
        // the one asked for.
        std::vector<std::string> expected = {"vkCreateSwapchainKHR 1280x720 format 44, " +
                                             std::to_string(c.host_count) +
                                             " images, present mode 2 -> 0"};
        const std::vector<VkImage>& host = fake_vulkan().swapchain_images_of.at(call.made);
        const std::vector<VkImage> seen = images_of(handle);
        ASSERT_EQ(seen.size(), std::min<size_t>(c.host_count, 3));
        if (!c.is_virtual) {
            // A direct swapchain hands out the host's images themselves, in the host's order, and
            // makes none of its own.
            EXPECT_EQ(seen, host);
            EXPECT_TRUE(fake_vulkan().images_made.empty());
        } else {
            // The virtual case prints a second line, and the images the game sees must all be
            // newly made ones: the game draws to them, and the present copies them to a host
            // image.
            expected.push_back("vk: 4 host swapchain images, the game sees 3 (copied on present)");
            for (VkImage image : seen)
                EXPECT_EQ(std::count(host.begin(), host.end(), image), 0) << "a host image";
            ASSERT_EQ(fake_vulkan().images_made.size(), 3u);
            for (const VkImageCreateInfo& made : fake_vulkan().images_made) {
                EXPECT_EQ(made.format, VK_FORMAT_B8G8R8A8_UNORM);
                EXPECT_EQ(made.extent.width, 1280u);
                EXPECT_EQ(made.extent.height, 720u);
                EXPECT_EQ(made.extent.depth, 1u);
                EXPECT_EQ(made.arrayLayers, 1u);
                // 0x13 from the fitted swapchain usage plus 0x4 for sampling makes 0x17.
                EXPECT_EQ(made.usage, 0x17u); // the fitted usage, sampled too
                EXPECT_EQ(made.tiling, VK_IMAGE_TILING_OPTIMAL);
            }
            // One allocation for each of the three images, each from memory type 1. The list is
            // emptied afterwards because the next virtual case would otherwise find six entries.
            EXPECT_EQ(fake_vulkan().memory_types, std::vector<uint32_t>(3, 1)); // device-local
            fake_vulkan().memory_types.clear();
        }
        EXPECT_EQ(lines, expected);
        destroy(handle);
    }
}

// Each row gives the surface's abilities, the game's request and the four values that must reach
// the host. The request is changed only where the surface does not offer it, apart from alpha,
// where a supported opaque wins over what was asked.
TEST_F(GuestSwapchain, TheRequestIsFittedToTheSurface) {
    struct Case {
        const char* name;
        VkSurfaceCapabilitiesKHR caps;
        std::vector<VkPresentModeKHR> modes;
        Request request;
        VkPresentModeKHR mode;
        VkSurfaceTransformFlagBitsKHR transform;
        VkCompositeAlphaFlagBitsKHR alpha;
        VkImageUsageFlags usage;
    };
    const VkSurfaceCapabilitiesKHR lavapipe = nx::test::lavapipe_surface();
    // Works on a copy of the base capabilities, so a row differs from the others only in the field
    // its lambda sets.
    auto with = [&](auto change) {
        VkSurfaceCapabilitiesKHR caps = lavapipe;
        change(caps);
        return caps;
    };
    const std::vector<VkPresentModeKHR> all = {
        VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR,
        VK_PRESENT_MODE_FIFO_RELAXED_KHR};
    const std::vector<VkPresentModeKHR> no_mailbox = {VK_PRESENT_MODE_IMMEDIATE_KHR,
                                                      VK_PRESENT_MODE_FIFO_KHR};
    Request mailbox;
    mailbox.mode = VK_PRESENT_MODE_MAILBOX_KHR;
    Request rotated;
    rotated.transform = VK_SURFACE_TRANSFORM_ROTATE_180_BIT_KHR;
    Request premultiplied;
    premultiplied.alpha = VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR;
    const auto kOpaque = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    const auto kIdentity = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    // Alpha bits are opaque 0x1, pre-multiplied 0x2, post-multiplied 0x4 and inherit 0x8,
    // preferred in the order opaque, inherit, pre, post. So 0xC yields inherit and 0x6
    // pre-multiplied, and with no bit at all the game's own value stays. In the last row 0x9d has
    // the source bit 0x1 but not the destination bit 0x2, so 0x10 becomes 0x11.
    const Case cases[] = {
        {"mailbox offered", lavapipe, all, mailbox, VK_PRESENT_MODE_MAILBOX_KHR, kIdentity, kOpaque,
         0x13},
        {"mailbox missing", lavapipe, no_mailbox, mailbox, VK_PRESENT_MODE_FIFO_KHR, kIdentity,
         kOpaque, 0x13},
        {"no present modes",
         lavapipe,
         {},
         mailbox,
         VK_PRESENT_MODE_FIFO_KHR,
         kIdentity,
         kOpaque,
         0x13},
        {"unsupported transform", with([](auto& c) {
             // 0x3 is identity and 90 degrees. The request for 180 degrees, 0x4, is not among
             // them, so the surface's current transform is used. The next row offers 0x5, which
             // contains 0x4, and the request passes.
             c.supportedTransforms = 0x3;
             c.currentTransform = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
         }),
         all, rotated, VK_PRESENT_MODE_FIFO_KHR, VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR, kOpaque,
         0x13},
        {"supported transform", with([](auto& c) { c.supportedTransforms = 0x5; }), all, rotated,
         VK_PRESENT_MODE_FIFO_KHR, VK_SURFACE_TRANSFORM_ROTATE_180_BIT_KHR, kOpaque, 0x13},
        {"alpha: opaque first", lavapipe, all, premultiplied, VK_PRESENT_MODE_FIFO_KHR, kIdentity,
         kOpaque, 0x13},
        {"alpha: inherit before the multiplied ones",
         with([](auto& c) { c.supportedCompositeAlpha = 0xC; }), all, Request{},
         VK_PRESENT_MODE_FIFO_KHR, kIdentity, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR, 0x13},
        {"alpha: pre- before post-multiplied",
         with([](auto& c) { c.supportedCompositeAlpha = 0x6; }), all, Request{},
         VK_PRESENT_MODE_FIFO_KHR, kIdentity, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR, 0x13},
        {"alpha: none supported", with([](auto& c) { c.supportedCompositeAlpha = 0; }), all,
         premultiplied, VK_PRESENT_MODE_FIFO_KHR, kIdentity,
         VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR, 0x13},
        {"usage: only the source bit offered", with([](auto& c) { c.supportedUsageFlags = 0x9d; }),
         all, Request{}, VK_PRESENT_MODE_FIFO_KHR, kIdentity, kOpaque, 0x11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard hold(fake_lock());
            fake_vulkan().surface_caps = c.caps;
            fake_vulkan().present_modes = c.modes;
            fake_vulkan().swapchain_creates.clear();
        }
        uint64_t handle = 0;
        std::vector<std::string> lines;
        ASSERT_EQ(create(c.request, &handle, &lines), 0u);
        ASSERT_EQ(fake_vulkan().swapchain_creates.size(), 1u);
        const VkSwapchainCreateInfoKHR& got = fake_vulkan().swapchain_creates[0].info;
        EXPECT_EQ(got.presentMode, c.mode);
        EXPECT_EQ(got.preTransform, c.transform);
        EXPECT_EQ(got.compositeAlpha, c.alpha);
        EXPECT_EQ(got.imageUsage, c.usage);
        EXPECT_EQ(got.clipped, VK_TRUE);
        EXPECT_EQ(got.imageColorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
        ASSERT_FALSE(lines.empty());
        // The line shows the fitted mode, not the requested one: a mailbox request prints 1 where
        // mailbox is offered and 2 where it fell back to FIFO.
        EXPECT_EQ(lines[0], "vkCreateSwapchainKHR 1280x720 format 44, 3 images, present mode " +
                                std::to_string(c.mode) + " -> 0");
        destroy(handle);
    }
}

// Surfaces and swapchains draw their guest handles from one counter, so the handles can be
// predicted: the number after the newest surface belongs to the next swapchain. The test uses this
// to see whether a failed creation used a number up.
TEST_F(GuestSwapchain, HandlesComeFromTheSurfacesCounterAndFailuresDrawNone) {
    const uint64_t second_surface = make_surface();
    uint64_t handle = 0;
    ASSERT_EQ(create(Request{.surface = second_surface}, &handle), 0u);
    EXPECT_EQ(handle, second_surface + 1);
    EXPECT_EQ(host_of(handle), fake_vulkan().swapchain_creates.back().made);

    // A host error reaches the guest; nothing is recorded or drawn.
    fake_vulkan().create_swapchain = {VK_ERROR_NATIVE_WINDOW_IN_USE_KHR};
    // Measured as a difference, since only the change made by the failing creation matters.
    const uint64_t live = nx::vkbridge::guest_swapchain_count();
    uint64_t failed = 0;
    std::vector<std::string> lines;
    EXPECT_EQ(create(Request{}, &failed, &lines),
              static_cast<uint32_t>(VK_ERROR_NATIVE_WINDOW_IN_USE_KHR));
    // The failing bridge must not touch the guest's handle variable at all, not even to write 0.
    EXPECT_EQ(failed, kUntouched);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "vkCreateSwapchainKHR 1280x720 format 44, 3 images, present mode 2 -> "
                         "-1000000001"});
    EXPECT_EQ(nx::vkbridge::guest_swapchain_count(), live);
    uint64_t next = 0;
    ASSERT_EQ(create(Request{}, &next), 0u);
    // The failed creation lay between these two. Had it drawn a number, this handle would be two
    // above the first.
    EXPECT_EQ(next, handle + 1);

    // A surface the guest destroyed never reaches the host.
    guest.vk("vkDestroySurfaceKHR", {instance, second_surface, 0});
    const size_t creates = fake_vulkan().swapchain_creates.size();
    // The bridge answers by itself that the surface is lost; the unchanged number of host
    // creations below shows the host was never asked.
    EXPECT_EQ(create(Request{.surface = second_surface}, &failed),
              static_cast<uint32_t>(VK_ERROR_SURFACE_LOST_KHR));
    EXPECT_EQ(fake_vulkan().swapchain_creates.size(), creates);
    destroy(handle);
    destroy(next);
}

TEST_F(GuestSwapchain, AnOldSwapchainIsItsHostHandleAndAReMakePassesNone) {
    const uint64_t first = make(Request{});
    const VkSwapchainKHR first_host = host_of(first);
    // The guest passes its own handle as the old swapchain. The host knows nothing of that number,
    // so the bridge has to put the host's handle in its place.
    const uint64_t second = make(Request{.min_images = 4, .old = first});
    EXPECT_EQ(fake_vulkan().swapchain_creates.back().info.oldSwapchain, first_host);
    // A handle outside the map passes as it is; a dead made-up one not at all.
    const uint64_t third = make(Request{.old = 0x6000});
    EXPECT_EQ(reinterpret_cast<uint64_t>(fake_vulkan().swapchain_creates.back().info.oldSwapchain),
              0x6000u);
    destroy(third);
    // third was drawn by the bridge and is destroyed by now. Unlike 0x6000 it is known to be no
    // host handle, so the host gets null instead of a number it never gave out.
    const uint64_t fourth = make(Request{.old = third});
    EXPECT_EQ(fake_vulkan().swapchain_creates.back().info.oldSwapchain, VK_NULL_HANDLE);
    destroy(fourth);

    const VkSwapchainKHR second_host = host_of(second);
    // One queued answer: the first host acquire is out of date, the acquire re-makes the swapchain
    // and tries again, and the second attempt succeeds. The guest sees only the 0.
    fake_vulkan().acquire_answers = {VK_ERROR_OUT_OF_DATE_KHR};
    const Acquired a = acquire(second);
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(fake_vulkan().swapchain_creates.back().info.oldSwapchain, VK_NULL_HANDLE);
    EXPECT_EQ(fake_vulkan().swapchains_destroyed.back(), second_host);
    destroy(second);
    destroy(first);
}

TEST_F(GuestSwapchain, AConcurrentSwapchainsFamiliesAreKeptForItsReMakes) {
    uint32_t families[2] = {0, 2};
    // Built by hand because create() has no way to add queue families. Four images are needed:
    // only a virtual swapchain is re-made inside the acquire.
    VkSwapchainCreateInfoKHR info = info_for(Request{.min_images = 4});
    info.imageSharingMode = VK_SHARING_MODE_CONCURRENT;
    info.queueFamilyIndexCount = 2;
    info.pQueueFamilyIndices = families;
    uint64_t swapchain = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(guest.vk("vkCreateSwapchainKHR",
                       {kDevice, guest_address(&info), 0, guest_address(&swapchain)}),
              0u);
    EXPECT_EQ(fake_vulkan().swapchain_creates.back().families, (std::vector<uint32_t>{0, 2}));
    families[0] = families[1] = 0xDEAD; // the guest's list may be gone by a re-make
    fake_vulkan().acquire_answers = {VK_ERROR_OUT_OF_DATE_KHR};
    uint32_t index = kUntouchedIndex;
    EXPECT_EQ(
        guest.vk("vkAcquireNextImageKHR", {kDevice, swapchain, 1, 0, 0xFE0, guest_address(&index)}),
        0u);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(fake_vulkan().swapchain_creates.size(), 2u);
    const nx::test::SwapchainCreateCall& remade = fake_vulkan().swapchain_creates.back();
    EXPECT_EQ(remade.info.imageSharingMode, VK_SHARING_MODE_CONCURRENT);
    // Had the bridge kept the guest's pointer instead of a copy, the re-make would have read
    // 0xDEAD twice here.
    EXPECT_EQ(remade.families, (std::vector<uint32_t>{0, 2}));
    destroy(swapchain);
}

// The host may return its images in any order, but the game always sees 0, 1, 2, 0 and so on. The
// record keeps, for each game index, the host image acquired for it last.
TEST_F(GuestSwapchain, VirtualAcquiresGiveTheGameItsIndicesInTurn) {
    const uint64_t swapchain = make(Request{.min_images = 4});
    const uint32_t host_indices[] = {3, 1, 2, 0, 3};
    std::vector<uint32_t> seen;
    for (uint32_t host : host_indices) {
        fake_vulkan().acquire_index = host;
        const Acquired a = acquire(swapchain, 0x5E1, 0xFE1);
        EXPECT_EQ(a.result, 0u);
        EXPECT_TRUE(a.lines.empty());
        seen.push_back(a.index);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2, 0, 1}));
    const auto record = nx::vkbridge::find_guest_swapchain(swapchain);
    ASSERT_NE(record, nullptr);
    // Host images 3, 1, 2, 0, 3 went to game indices 0, 1, 2, 0, 1. The later acquires replace the
    // earlier entries: index 0 ends with host 0, index 1 with host 3, and index 2 keeps host 2.
    EXPECT_EQ(record->swapchain.acquired_host_index, (std::vector<uint32_t>{0, 3, 2}));
    // The guest's timeout, semaphore and fence reach the host.
    const nx::test::AcquireCall last = fake_vulkan().acquires.back();
    EXPECT_EQ(last.swapchain, host_of(swapchain));
    EXPECT_EQ(last.timeout, 777u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(last.semaphore), 0x5E1u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(last.fence), 0xFE1u);
    // Suboptimal is success, without a re-make.
    fake_vulkan().acquire_answers = {VK_SUBOPTIMAL_KHR};
    const size_t creates = fake_vulkan().swapchain_creates.size();
    const Acquired a = acquire(swapchain);
    EXPECT_EQ(a.result, 0u);
    // Five acquires used turns 0, 1, 2, 0, 1, so this sixth one gets 2: a suboptimal answer uses a
    // turn like any other success.
    EXPECT_EQ(a.index, 2u);
    EXPECT_TRUE(a.lines.empty());
    EXPECT_EQ(fake_vulkan().swapchain_creates.size(), creates);
    // Not ready and timeout end the attempts and reach the guest.
    fake_vulkan().acquire_answers = {VK_TIMEOUT};
    const Acquired late = acquire(swapchain);
    EXPECT_EQ(late.result, static_cast<uint32_t>(VK_TIMEOUT));
    // A timeout gave the game no image, so its index variable stays as it was.
    EXPECT_EQ(late.index, kUntouchedIndex);
    EXPECT_EQ(late.lines, std::vector<std::string>{"vkAcquireNextImageKHR -> 2"});
    destroy(swapchain);
}

// The game must not notice the loss of the host swapchain: its handle and images stay valid, and
// only the host's side is replaced.
TEST_F(GuestSwapchain, AnOutOfDateHostSwapchainIsReMadeInsideTheAcquire) {
    const uint64_t swapchain = make(Request{.min_images = 4});
    // Two acquires move the turn on to 2. The index 0 expected after the re-make can then only
    // come from the turn starting afresh, not from the old one running on.
    EXPECT_EQ(acquire(swapchain).index, 0u);
    EXPECT_EQ(acquire(swapchain).index, 1u);
    const VkSwapchainKHR before = host_of(swapchain);
    const std::vector<VkImage> game_images = images_of(swapchain);
    size_t live_before;
    {
        std::lock_guard hold(fake_lock());
        live_before = fake_vulkan().live.size();
    }
    const uint64_t idles = fake_vulkan().device_idles;
    fake_vulkan().acquire_answers = {VK_ERROR_OUT_OF_DATE_KHR};
    const Acquired a = acquire(swapchain);
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(a.lines, (std::vector<std::string>{
                           "vkAcquireNextImageKHR -> -1000001004: re-making the swapchain",
                           "vk: host swapchain 1280x720, transform 1, 4 images, copied"}));
    // A new host swapchain behind the same handle and the same game images;
    // the re-made one starts its turn again.
    EXPECT_EQ(a.index, 0u);
    EXPECT_NE(host_of(swapchain), before);
    EXPECT_EQ(fake_vulkan().swapchains_destroyed.back(), before);
    EXPECT_EQ(images_of(swapchain), game_images);
    // The device is waited for exactly once in a re-make, since work in flight may still use the
    // old host swapchain and its semaphores.
    EXPECT_EQ(fake_vulkan().device_idles, idles + 1);
    EXPECT_EQ(fake_vulkan().acquires.back().swapchain, host_of(swapchain));
    {
        // The old swapchain's semaphores went with it, one per new image came.
        std::lock_guard hold(fake_lock());
        EXPECT_EQ(fake_vulkan().live.size(), live_before);
    }
    // A re-make that succeeds goes straight to the next attempt; the 100 ms pause belongs to
    // failed ones.
    EXPECT_EQ(remake_pauses.load(), 0u);
    destroy(swapchain);
}

TEST_F(GuestSwapchain, EveryReMakeFailingIsOutOfDateAfterFiftyAttempts) {
    const uint64_t swapchain = make(Request{.min_images = 4});
    {
        // As an out-of-date present leaves it.
        const auto record = nx::vkbridge::find_guest_swapchain(swapchain);
        std::lock_guard hold(record->lock);
        // With this flag set the acquire begins with a re-make instead of asking the host for an
        // image. That is why no host acquire is recorded further down.
        record->swapchain.remake_pending = true;
    }
    // One failure for each attempt the acquire will make. The list is used up exactly, so the
    // acquire after it finds a host that succeeds again.
    fake_vulkan().create_swapchain.assign(50, VK_ERROR_INITIALIZATION_FAILED);
    const uint64_t spent = nx::vkbridge::acquire_time_ns().load();
    const Acquired a = acquire(swapchain);
    EXPECT_EQ(a.result, kOutOfDate);
    EXPECT_EQ(a.index, kUntouchedIndex);
    // Each failed attempt pauses, the last one too: 50 pauses of 100 ms make the 5000 ms that the
    // acquire time must have grown by.
    EXPECT_EQ(remake_pauses.load(), 50u);
    EXPECT_EQ(nx::vkbridge::acquire_time_ns().load() - spent, 5000 * kMs);
    std::vector<std::string> expected(50, "vk: swapchain re-make failed: -3");
    expected.push_back("vkAcquireNextImageKHR -> -1000001004");
    EXPECT_EQ(a.lines, expected);
    EXPECT_EQ(host_of(swapchain), VK_NULL_HANDLE);
    EXPECT_TRUE(fake_vulkan().acquires.empty());
    // A generated bridge refuses a swapchain without a host one.
    EXPECT_EQ(guest.vk("vkGetSwapchainStatusKHR", {kDevice, swapchain}), kOutOfDate);
    EXPECT_TRUE(fake_vulkan().status_asked.empty());

    // The next acquire makes it again.
    const Acquired b = acquire(swapchain);
    EXPECT_EQ(b.result, 0u);
    EXPECT_EQ(b.index, 0u);
    EXPECT_NE(host_of(swapchain), VK_NULL_HANDLE);
    destroy(swapchain);
}

// The game holds the host's own images here, so a re-make behind its back would leave it with dead
// ones. An out-of-date answer therefore goes to the game, and the index is the host's own.
TEST_F(GuestSwapchain, ADirectSwapchainPassesTheHostsAnswers) {
    const uint64_t swapchain = make(Request{});
    // A fresh virtual swapchain would give 0 first, so 2 shows that the host's index passed
    // through.
    fake_vulkan().acquire_index = 2;
    Acquired a = acquire(swapchain);
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(a.index, 2u); // the host's own index
    fake_vulkan().acquire_answers = {VK_SUBOPTIMAL_KHR};
    a = acquire(swapchain);
    EXPECT_EQ(a.result, 0u);
    EXPECT_TRUE(a.lines.empty());
    fake_vulkan().acquire_answers = {VK_ERROR_OUT_OF_DATE_KHR};
    const size_t creates = fake_vulkan().swapchain_creates.size();
    a = acquire(swapchain);
    EXPECT_EQ(a.result, kOutOfDate);
    EXPECT_EQ(a.lines, std::vector<std::string>{"vkAcquireNextImageKHR -> -1000001004"});
    EXPECT_EQ(fake_vulkan().swapchain_creates.size(), creates); // the game re-makes it
    // Its images are fetched again at each query.
    const size_t asked = fake_vulkan().images_asked.size();
    // Room for two of the three images: the call fills what fits, keeps the count at 2 and answers
    // VK_INCOMPLETE.
    uint32_t count = 2;
    VkImage images[2] = {};
    EXPECT_EQ(guest.vk("vkGetSwapchainImagesKHR",
                       {kDevice, swapchain, guest_address(&count), guest_address(images)}),
              static_cast<uint32_t>(VK_INCOMPLETE));
    EXPECT_EQ(count, 2u);
    EXPECT_GT(fake_vulkan().images_asked.size(), asked);
    destroy(swapchain);
}

// Both kinds of swapchain must hold back, so the loop runs once with three images and once with
// four.
TEST_F(GuestSwapchain, TheAcquireWaitsForTheWindowToBeRestored) {
    for (const uint32_t images : {3u, 4u}) {
        SCOPED_TRACE(images);
        const uint64_t swapchain = make(Request{.min_images = images});
        minimized_waits = 0;
        // Set before minimized_polls, as the first poll already compares with it.
        acquires_at_minimize = acquire_count();
        minimized_polls = 4;
        const Acquired a = acquire(swapchain);
        EXPECT_EQ(a.result, 0u);
        // Four polls say "minimized" and each is followed by one 50 ms sleep. The fifth poll finds
        // the window restored, and exactly one host acquire follows.
        EXPECT_EQ(minimized_waits.load(), 4u);
        EXPECT_FALSE(acquired_while_minimized.load());
        EXPECT_EQ(acquire_count(), acquires_at_minimize.load() + 1);
        destroy(swapchain);
    }
}

TEST_F(GuestSwapchain, HandlesOutsideTheMapReachTheHostUnchanged) {
    const uint64_t foreign = 0x77770000;
    uint32_t count = 0;
    // Surface lost is the fake host's answer to an unknown handle. The bridge itself says out of
    // date for a dead handle, so this value shows that the call went through.
    EXPECT_EQ(guest.vk("vkGetSwapchainImagesKHR", {kDevice, foreign, guest_address(&count), 0}),
              static_cast<uint32_t>(VK_ERROR_SURFACE_LOST_KHR)); // the fake does not know it
    EXPECT_EQ(reinterpret_cast<uint64_t>(fake_vulkan().images_asked.back()), foreign);
    guest.vk("vkDestroySwapchainKHR", {kDevice, foreign, 0});
    EXPECT_EQ(reinterpret_cast<uint64_t>(fake_vulkan().swapchains_destroyed.back()), foreign);
    const Acquired a = acquire(foreign);
    EXPECT_EQ(reinterpret_cast<uint64_t>(fake_vulkan().acquires.back().swapchain), foreign);
    EXPECT_EQ(a.result, 0u);

    // A made-up handle destroyed already reaches the host in none of them.
    const uint64_t gone = make(Request{.min_images = 4});
    destroy(gone);
    // The three counts are taken after the destruction, which itself adds to the host's list of
    // destroyed swapchains.
    const size_t asked = fake_vulkan().images_asked.size();
    const size_t destroyed = fake_vulkan().swapchains_destroyed.size();
    const size_t acquires = fake_vulkan().acquires.size();
    EXPECT_EQ(guest.vk("vkGetSwapchainImagesKHR", {kDevice, gone, guest_address(&count), 0}),
              kOutOfDate);
    guest.vk("vkDestroySwapchainKHR", {kDevice, gone, 0});
    EXPECT_EQ(acquire(gone).result, kOutOfDate);
    EXPECT_EQ(fake_vulkan().images_asked.size(), asked);
    EXPECT_EQ(fake_vulkan().swapchains_destroyed.size(), destroyed);
    EXPECT_EQ(fake_vulkan().acquires.size(), acquires);
}

TEST_F(GuestSwapchain, DestroyingAVirtualSwapchainLeavesNothingOnTheHost) {
    size_t live_before;
    {
        std::lock_guard hold(fake_lock());
        live_before = fake_vulkan().live.size();
    }
    // Compared as before and after, so the test depends only on what it makes itself.
    const uint64_t count_before = nx::vkbridge::guest_swapchain_count();
    const uint64_t swapchain = make(Request{.min_images = 4});
    const VkSwapchainKHR host = host_of(swapchain);
    {
        std::lock_guard hold(fake_lock());
        // Three images, their memory, the host swapchain, four semaphores.
        EXPECT_EQ(fake_vulkan().live.size(), live_before + 11);
    }
    EXPECT_EQ(nx::vkbridge::guest_swapchain_count(), count_before + 1);
    const uint64_t idles = fake_vulkan().device_idles;
    // The device 0x999 is not the one the swapchain was made with. The host objects must all go
    // nevertheless.
    guest.vk("vkDestroySwapchainKHR", {0x999, swapchain, 0});
    EXPECT_EQ(fake_vulkan().device_idles, idles + 1);
    EXPECT_EQ(fake_vulkan().swapchains_destroyed, std::vector<VkSwapchainKHR>{host});
    EXPECT_EQ(nx::vkbridge::guest_swapchain_count(), count_before);
    std::lock_guard hold(fake_lock());
    EXPECT_EQ(fake_vulkan().live.size(), live_before);
}

TEST_F(GuestSwapchain, TheGeneratedBridgesGetTheHostSwapchain) {
    const uint64_t swapchain = make(Request{.min_images = 4});
    // The fake's suboptimal answer comes back unchanged. A generated bridge only exchanges the
    // handle, while the acquire turns the same code into success.
    EXPECT_EQ(guest.vk("vkGetSwapchainStatusKHR", {kDevice, swapchain}),
              static_cast<uint32_t>(VK_SUBOPTIMAL_KHR));
    EXPECT_EQ(fake_vulkan().status_asked, std::vector<VkSwapchainKHR>{host_of(swapchain)});
    destroy(swapchain);
    EXPECT_EQ(guest.vk("vkGetSwapchainStatusKHR", {kDevice, swapchain}), kOutOfDate);
    // Still the one call from before the destruction: the dead handle was refused without asking
    // the host.
    EXPECT_EQ(fake_vulkan().status_asked.size(), 1u);
}

TEST_F(GuestSwapchain, VirtualImagesTakeOnlyMemoryTheirRequirementsAllow) {
    struct Case {
        const char* name;
        VkMemoryPropertyFlags type0, type1;
        // One bit for each memory type: 0x1 allows only type 0, 0x2 only type 1, and 0x3 both.
        uint32_t allowed;
        uint32_t chosen;
    };
    const VkMemoryPropertyFlags kHost =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    const VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    // A permitted device-local type comes first, the lowest index if there are several. Without
    // one, the first permitted type is taken even if it is host memory: in the third row type 0 is
    // device-local, but the mask 0x2 leaves only type 1.
    const Case cases[] = {
        {"the first device-local allowed", kHost, kLocal, 0x3, 1},
        {"no device-local allowed: the first allowed", kHost, kLocal, 0x1, 0},
        {"type 0 device-local but forbidden", kLocal, kHost, 0x2, 1},
        {"both device-local", kLocal, kLocal | kHost, 0x3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard hold(fake_lock());
            fake_vulkan().memory.memoryTypes[0].propertyFlags = c.type0;
            fake_vulkan().memory.memoryTypes[1].propertyFlags = c.type1;
            fake_vulkan().image_memory_bits = c.allowed;
            fake_vulkan().memory_types.clear();
        }
        const uint64_t swapchain = make(Request{.min_images = 4});
        EXPECT_EQ(fake_vulkan().memory_types, std::vector<uint32_t>(3, c.chosen));
        destroy(swapchain);
    }
}

TEST_F(GuestSwapchain, ASemaphoreThatCannotBeMadeFailsTheReMakeAndKeepsItPending) {
    const uint64_t swapchain = make(Request{.min_images = 4});
    const auto record = nx::vkbridge::find_guest_swapchain(swapchain);
    // Queued after the creation, so it hits the re-make: its first semaphore succeeds and its
    // second fails, which leaves one to be cleaned up.
    fake_vulkan().semaphore_answers = {VK_SUCCESS, VK_ERROR_OUT_OF_HOST_MEMORY};
    size_t live_before;
    {
        std::lock_guard hold(fake_lock());
        live_before = fake_vulkan().live.size();
    }
    {
        std::lock_guard hold(record->lock);
        testing::internal::CaptureStderr();
        // Called directly, with the record's lock held, to see the state right after one failed
        // attempt. Through an acquire, the next attempt would already have repaired it.
        EXPECT_FALSE(nx::vkbridge::remake_swapchain(record->swapchain));
        EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()),
                  std::vector<std::string>{"vk: swapchain re-make failed: -1"});
        EXPECT_TRUE(record->swapchain.remake_pending);
        EXPECT_EQ(record->swapchain.host_swapchain, VK_NULL_HANDLE);
        EXPECT_TRUE(record->swapchain.host_image_semaphores.empty());
    }
    {
        // Neither the new host swapchain nor a semaphore is left behind.
        std::lock_guard hold(fake_lock());
        // The old host swapchain and its four semaphores are gone, which makes 5. The new
        // swapchain and its first semaphore were undone as well, while the game's images and their
        // memory stay.
        EXPECT_EQ(fake_vulkan().live.size(), live_before - 5);
    }
    // The next acquire makes it whole.
    const Acquired a = acquire(swapchain);
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(record->swapchain.host_image_semaphores.size(), 4u);
    // A vector of the right size could still hold null entries from a half-finished attempt, so
    // they are counted too.
    EXPECT_EQ(std::count(record->swapchain.host_image_semaphores.begin(),
                         record->swapchain.host_image_semaphores.end(), VK_NULL_HANDLE),
              0);
    EXPECT_FALSE(record->swapchain.remake_pending);
    destroy(swapchain);
}

// The scenarios that end the process, each run as a child: the creation
// writes to standard error as it is.
TEST_F(GuestSwapchain, DISABLED_FourImagesWithoutTransferWrites) {
    // 0x9d lacks the transfer destination bit 0x2. Three images would do without it, but with four
    // the game's image has to be copied into the host's, so no virtual swapchain is possible.
    fake_vulkan().surface_caps.supportedUsageFlags = 0x9d;
    create_uncaptured(Request{.min_images = 4});
    // Reached only if the process did not end. The child then exits with a code other than the one
    // the parent expects. gtest skips tests named DISABLED_ in an ordinary run.
    ADD_FAILURE() << "the creation returned";
}

TEST_F(GuestSwapchain, DISABLED_ASemaphoreAtCreation) {
    // The third of four semaphores fails. In a re-make this is an error to try again later; at the
    // first creation there is no working swapchain to give the game, and the process ends.
    fake_vulkan().semaphore_answers = {VK_SUCCESS, VK_SUCCESS, VK_ERROR_OUT_OF_DEVICE_MEMORY};
    create_uncaptured(Request{.min_images = 4});
    ADD_FAILURE() << "the creation returned";
}

TEST_F(GuestSwapchain, DISABLED_NoMemoryTypeAllowed) {
    // The images' requirements permit no memory type, so not even the fallback to the first
    // permitted one finds any.
    fake_vulkan().image_memory_bits = 0;
    create_uncaptured(Request{.min_images = 4});
    ADD_FAILURE() << "the creation returned";
}

TEST_F(GuestSwapchain, AVirtualSwapchainThatCannotBeMadeEndsTheProcess) {
    for (const wchar_t* scenario : {L"GuestSwapchain.DISABLED_FourImagesWithoutTransferWrites",
                                    L"GuestSwapchain.DISABLED_ASemaphoreAtCreation",
                                    L"GuestSwapchain.DISABLED_NoMemoryTypeAllowed"}) {
        // Narrows character by character, which works because the test names are plain ASCII.
        SCOPED_TRACE(std::string(scenario, scenario + wcslen(scenario)));
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        const nx::test::ChildResult r = nx::test::run_this_test(scenario, options);
        ASSERT_TRUE(r.started) << r.problem;
        // All three causes must end the same way, with exit code 4 and the same message, which the
        // parent finds in the captured output.
        EXPECT_EQ(r.exit_code, 4u) << r.output;
        EXPECT_NE(r.output.find("swapchain has 4 images, the game handles 3, and no virtual "
                                "swapchain could be made\n"),
                  std::string::npos)
            << r.output;
    }
}

// Four guest threads create and destroy swapchains on the one surface while
// a fifth acquires on its own virtual swapchain. ctest runs it again under
// Wine's heap checking.
TEST_F(GuestSwapchain, StressThreadsCreateAndDestroyWhileOneAcquires) {
    // Made before the threads start and destroyed after they are joined, so it is the one
    // swapchain that lives through the whole run. live_before includes it.
    const uint64_t own = make(Request{.min_images = 4});
    const uint64_t live_before = nx::vkbridge::guest_swapchain_count();
    constexpr int kMakers = 4;
    constexpr int kRounds = 150;
    // Each maker writes only its own inner vector and the acquirer alone writes indices. Both are
    // read after the join, so neither needs a lock.
    std::vector<std::vector<uint64_t>> made(kMakers);
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::atomic<int> makers_done{0};
    std::vector<uint32_t> indices;
    // Looked up once before the threads start, so that they run against creation and destruction
    // themselves and not the lookup by name.
    const uint64_t create_stub = guest.proc("vkCreateSwapchainKHR");
    const uint64_t destroy_stub = guest.proc("vkDestroySwapchainKHR");
    const uint64_t images_stub = guest.proc("vkGetSwapchainImagesKHR");
    const uint64_t acquire_stub = guest.proc("vkAcquireNextImageKHR");
    std::vector<std::thread> threads;
    for (int t = 0; t < kMakers; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            // Each thread makes guest calls through an object of its own instead of sharing the
            // fixture's.
            GuestVulkan g;
            std::vector<uint64_t> alive;
            for (int round = 0; round < kRounds; ++round) {
                // Alternates between three images and four, so that direct and virtual swapchains
                // are made and destroyed side by side.
                const VkSwapchainCreateInfoKHR info =
                    info_for(Request{.min_images = 3u + round % 2});
                uint64_t handle = 0;
                // Calls the stub and not create(), which captures standard error: gtest allows a
                // single capture, and the main thread holds one for the whole run.
                if (g.call(create_stub,
                           {kDevice, guest_address(&info), 0, guest_address(&handle)})) {
                    ++failures;
                    continue;
                }
                made[t].push_back(handle);
                alive.push_back(handle);
                uint32_t count = 0;
                if (g.call(images_stub, {kDevice, handle, guest_address(&count), 0}) || count != 3)
                    ++failures;
                // Every third round destroys the oldest swapchain, so some are always alive during
                // the run: of 150 made, 50 go here and 100 after the loop. The list cannot be
                // empty at this point, as this round's handle was just added.
                if (round % 3 == 2) {
                    g.call(destroy_stub, {kDevice, alive.front(), 0});
                    alive.erase(alive.begin());
                }
            }
            for (uint64_t handle : alive) g.call(destroy_stub, {kDevice, handle, 0});
            ++makers_done;
        });
    }
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        GuestVulkan g;
        // At least 30 acquires, and then on until the last maker is done, so the acquirer overlaps
        // with all of their work however fast they are.
        for (int i = 0; i < 30 || makers_done.load() < kMakers; ++i) {
            uint32_t index = kUntouchedIndex;
            if (g.call(acquire_stub, {kDevice, own, 1, 0, 0xFE0, guest_address(&index)}) != 0)
                ++failures;
            indices.push_back(index);
        }
    });
    testing::internal::CaptureStderr();
    // Lets all five threads start together, and only once the capture is in place.
    go = true;
    for (std::thread& thread : threads) thread.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(failures.load(), 0);

    // Four makers with 150 handles each and this one make 601. A number drawn twice by two threads
    // would make the set smaller than the total.
    std::set<uint64_t> unique = {own};
    size_t total = 1;
    for (const auto& list : made) {
        EXPECT_EQ(list.size(), size_t{kRounds});
        total += list.size();
        unique.insert(list.begin(), list.end());
    }
    EXPECT_EQ(unique.size(), total);
    // An unbroken 0, 1, 2, 0 shows that no turn was lost or used twice, and also that the
    // swapchain was never re-made, since a re-make starts the turn at 0 again.
    for (size_t i = 0; i < indices.size(); ++i) ASSERT_EQ(indices[i], i % 3) << i;
    // The map holds the acquirer's swapchain whole, and nothing of the others.
    EXPECT_EQ(nx::vkbridge::guest_swapchain_count(), live_before);
    EXPECT_NE(host_of(own), VK_NULL_HANDLE);
    EXPECT_EQ(images_of(own).size(), 3u);
    for (const auto& list : made)
        for (uint64_t handle : list) EXPECT_EQ(nx::vkbridge::find_guest_swapchain(handle), nullptr);
    destroy(own);
    std::lock_guard hold(fake_lock());
    // The fake remembers the images of each swapchain it ever made, but lists a handle as live
    // only until it is destroyed. A handle in both was left behind on the host.
    std::set<uint64_t> still;
    for (const auto& [swapchain, images] : fake_vulkan().swapchain_images_of)
        if (fake_vulkan().live.count(reinterpret_cast<uint64_t>(swapchain)))
            still.insert(reinterpret_cast<uint64_t>(swapchain));
    EXPECT_TRUE(still.empty()) << still.size() << " host swapchains left";
}

} // namespace
