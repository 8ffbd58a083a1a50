// The guest's Vulkan bridge on the software driver under Wine, with the
// validation layer's log checked after every test: the guest's instance,
// device, surface and swapchain on the game window, what Wine does with a layer asked
// for from inside, and guest threads looking up names and making surfaces
// while the renderer makes its own device. ctest runs the threads again under
// Wine's heap checking.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guest_calls.h"
#include "nx/nvn/entry/device_queries.h"
#include "nx/nvn/queue/present_pacing.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/context_testing.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/vulkan_platform.h"
#include "nx/plat/window.h"
#include "nx/vkbridge/loader.h"
#include "nx/vkbridge/present.h"
#include "nx/vkbridge/surfaces.h"
#include "nx/vkbridge/swapchain.h"
#include "tests/nx/vkbridge/swapchain_device_info.h"
#include "tests/support/validation_log.h"

namespace {

using nx::test::guest_address;
using nx::test::GuestVulkan;
using nx::test::lines_of;

// Goes to guest.call as the target itself, where the Vulkan commands pass an address they looked
// up by name first.
constexpr uint64_t kViGetNativeWindow = 0x70053b9d10;
// Fill for output handles before a call. It tells "never written" from "written as zero": a
// successful vkCreateInstance must replace it and a refused one must leave it standing.
constexpr uint64_t kUntouched = 0x5A5A5A5A5A5A5A5A;
// Compared as a whole line, driver version included, so moving to another llvmpipe or LLVM build
// means changing this string even when the bridge behaves the same.
constexpr const char* kUsing = "vk: using llvmpipe (LLVM 15.0.6, 256 bits) (api 1.3.230)";

void* start_game_window() {
    return nx::plat::window_start();
}

// Each test gets a fresh fixture and guest, but the environment, the window hook, the guest
// surface registry and the handle numbering belong to the process and carry over from one test to
// the next.
class GuestVulkanOnLavapipe : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, so no test can pass merely because nobody was
        // collecting validation errors.
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        nx::nvn::set_display_window_start(&start_game_window);
        // A null value removes the variable. If it were inherited from the shell, the bridge would
        // ask for the validation layer too, and under Wine each vkCreateInstance here would be
        // refused.
        SetEnvironmentVariableA("NX_VK_VALIDATION", nullptr);
    }
    void TearDown() override {
        SetEnvironmentVariableA("NX_VK_VALIDATION", nullptr);
        // Runs after the body has destroyed its own objects, so complaints about leftovers at
        // device or instance destruction count against the test that caused them. ADD_FAILURE is
        // not fatal, so the whole list is reported.
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }

    // Returns the low 32 bits of the guest's result register, so errors compare as unsigned: -6
    // arrives as 0xFFFFFFFA. Whatever the call logged goes to lines. Google Test allows one stderr
    // capture at a time, so this must not be called while a caller is capturing.
    uint32_t create_instance(uint64_t* instance, std::vector<std::string>* lines) {
        const char* extensions[] = {"VK_KHR_surface", "VK_NN_vi_surface"};
        auto app = nx::nvn::vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
        app.apiVersion = VK_API_VERSION_1_1;
        auto info =
            nx::nvn::vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
        info.pApplicationInfo = &app;
        info.enabledExtensionCount = 2;
        info.ppEnabledExtensionNames = extensions;
        testing::internal::CaptureStderr();
        // Guest arguments are plain 64-bit values: structures and outputs travel as addresses, and
        // 0 stands for the null allocator.
        const uint64_t result =
            guest.vk("vkCreateInstance", {guest_address(&info), 0, guest_address(instance)});
        *lines = lines_of(testing::internal::GetCapturedStderr());
        return static_cast<uint32_t>(result);
    }

    VkPhysicalDevice physical_device(uint64_t instance) {
        // On input this is the room in the list, one handle. The result code is dropped, so a
        // failed or empty enumeration shows only as VK_NULL_HANDLE.
        uint32_t count = 1;
        VkPhysicalDevice device = VK_NULL_HANDLE;
        guest.vk("vkEnumeratePhysicalDevices",
                 {instance, guest_address(&count), guest_address(&device)});
        return device;
    }

    HWND game_window() {
        uint64_t window = 0;
        // The window arrives as a 64-bit integer and becomes an HWND again below. A failed call is
        // recorded but not fatal, and then the caller gets a null window.
        EXPECT_EQ(guest.call(kViGetNativeWindow, {guest_address(&window), 1}), 0u);
        return reinterpret_cast<HWND>(window);
    }

    // Serves the main thread only. A call changes the guest's register context, so the threaded
    // tests build one GuestVulkan per thread instead of sharing this one.
    GuestVulkan guest;
};

// Asks the host directly, past the bridge, to give the answer the bridge is measured against. room
// is the capacity going in and the number written coming out, and the list is cut to that, so a
// short list with VK_INCOMPLETE keeps only real entries.
std::vector<VkSurfaceFormatKHR> formats(VkPhysicalDevice gpu, VkSurfaceKHR surface, uint32_t room,
                                        VkResult* result) {
    std::vector<VkSurfaceFormatKHR> list(room);
    *result = ::vkGetPhysicalDeviceSurfaceFormatsKHR(gpu, surface, &room, list.data());
    list.resize(room);
    return list;
}

bool same(const std::vector<VkSurfaceFormatKHR>& a, const std::vector<VkSurfaceFormatKHR>& b) {
    // Passing both end iterators makes lists of different length unequal instead of reading past
    // the shorter one. Order counts as well.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](auto& x, auto& y) {
        return x.format == y.format && x.colorSpace == y.colorSpace;
    });
}

// Walks the guest from instance to surface to device. Where the bridge must translate a handle,
// the same question is put to the host through a surface of the test's own, and the two answers
// must agree.
TEST_F(GuestVulkanOnLavapipe, TheGuestsInstanceDeviceAndSurfaceOnTheGameWindow) {
    uint64_t instance = kUntouched;
    std::vector<std::string> lines;
    ASSERT_EQ(create_instance(&instance, &lines), 0u);
    // Two extensions are asked for and one is dropped, yet the summary counts two: it counts what
    // goes to the host, including the one the bridge adds. The surface made below is logged as a
    // VK_KHR_win32_surface one.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "vkCreateInstance: game wants VK_KHR_surface",
                  "vkCreateInstance: game wants VK_NN_vi_surface (not on this host, dropped)",
                  "vkCreateInstance -> 0 (2 extensions, 0 layers)"}));
    ASSERT_NE(instance, kUntouched);

    testing::internal::CaptureStderr();
    uint32_t count = 0;
    // A null list asks for the count alone.
    EXPECT_EQ(guest.vk("vkEnumeratePhysicalDevices", {instance, guest_address(&count), 0}), 0u);
    EXPECT_EQ(count, 1u);
    const VkPhysicalDevice gpu = physical_device(instance);
    // The device line appears once per enumeration, so the count query above and the fetch in
    // physical_device give it twice.
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()),
              (std::vector<std::string>{kUsing, kUsing}));
    ASSERT_NE(gpu, VK_NULL_HANDLE);

    // The first guest surface of the run, on the window the display layer gave.
    const HWND window = game_window();
    ASSERT_NE(window, nullptr);
    nx::vkbridge::GuestViSurfaceCreateInfo info{1000062000, 0, 0,
                                                reinterpret_cast<uint64_t>(window)};
    uint64_t surface = kUntouched;
    testing::internal::CaptureStderr();
    EXPECT_EQ(guest.vk("vkCreateViSurfaceNN",
                       {instance, guest_address(&info), 0, guest_address(&surface)}),
              0u);
    char line[160];
    // The window is printed with %p here as well, so the expected line follows whatever handle
    // this run received.
    std::snprintf(line, sizeof line, "vkCreateViSurfaceNN -> VK_KHR_win32_surface surface on %p: 0",
                  static_cast<void*>(window));
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()), std::vector<std::string>{line});
    // Pins the first number the bridge hands out, so this test has to make its surface before any
    // other test in the same process does. Being defined first keeps it there, unless tests are
    // shuffled.
    EXPECT_EQ(surface, 0xFA4E00000001u);

    // Formats through the guest surface are the host's for the window.
    VkSurfaceKHR own = VK_NULL_HANDLE;
    // A second surface on the same window, unknown to the bridge. The guest's instance handle is
    // the host's own, so a cast is enough to use it in direct host calls.
    ASSERT_EQ(nx::plat::create_vulkan_surface(reinterpret_cast<VkInstance>(instance), window, &own,
                                              nx::vkbridge::host_loader_entry()),
              VK_SUCCESS);
    VkResult host_result = VK_SUCCESS;
    const std::vector<VkSurfaceFormatKHR> host = formats(gpu, own, 16, &host_result);
    ASSERT_EQ(host_result, VK_SUCCESS);
    std::vector<int> host_formats;
    for (const auto& f : host) host_formats.push_back(f.format);
    EXPECT_EQ(host_formats, (std::vector<int>{VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_UNORM}));
    // With the two formats expected above, this runs with room for 2 and then for 1. The first
    // fits and gives VK_SUCCESS; the second is cut short and must give VK_INCOMPLETE with one
    // entry.
    for (uint32_t room : {uint32_t(host.size()), uint32_t(host.size() - 1)}) {
        SCOPED_TRACE(room);
        std::vector<VkSurfaceFormatKHR> seen(room);
        uint32_t n = room;
        // The guest's surface handle is the bridge's own number, not a host handle, so this
        // succeeds only if the bridge swaps in the host surface on the way through.
        const uint64_t result =
            guest.vk("vkGetPhysicalDeviceSurfaceFormatsKHR",
                     {guest_address(gpu), surface, guest_address(&n), guest_address(seen.data())});
        seen.resize(n);
        VkResult expected = VK_SUCCESS;
        // The host is asked again with the same room, so a shortened list is compared with an
        // equally shortened one, and its result code becomes the expected one.
        EXPECT_TRUE(same(seen, formats(gpu, own, room, &expected)));
        EXPECT_EQ(result, static_cast<uint32_t>(expected));
    }
    // Starts as false so that an answer the bridge never wrote fails the check.
    VkBool32 supported = VK_FALSE;
    EXPECT_EQ(guest.vk("vkGetPhysicalDeviceSurfaceSupportKHR",
                       {guest_address(gpu), 0, surface, guest_address(&supported)}),
              0u);
    EXPECT_EQ(supported, VK_TRUE);
    ::vkDestroySurfaceKHR(reinterpret_cast<VkInstance>(instance), own, nullptr);

    // A device through the guest's own create info.
    uint32_t families = 0;
    guest.vk("vkGetPhysicalDeviceQueueFamilyProperties",
             {guest_address(gpu), guest_address(&families), 0});
    EXPECT_GE(families, 1u);
    EXPECT_LE(families, 3u);
    const nx::test::SwapchainDeviceInfo device_info;
    uint64_t device = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(guest.vk("vkCreateDevice", {guest_address(gpu), guest_address(&device_info.device), 0,
                                          guest_address(&device)}),
              0u);
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()),
              (std::vector<std::string>{"vkCreateDevice: game wants VK_KHR_swapchain",
                                        "vkCreateDevice -> 0"}));
    // The device handle too is the host's own, which is why the host's vkDestroyDevice can take it
    // directly.
    ASSERT_NE(device, 0u);
    ::vkDestroyDevice(reinterpret_cast<VkDevice>(device), nullptr);

    // The guest surface goes back through the bridge, which has to forget its number as well as
    // destroy the host surface. Surfaces must be gone before their instance.
    guest.vk("vkDestroySurfaceKHR", {instance, surface, 0});
    guest.vk("vkDestroyInstance", {instance, 0});
}

// With validation asked for, the bridge adds one layer and one more extension, hence 3 and 1 in
// the summary against 2 and 0 in the first test. Wine offers no such layer, and the refusal must
// reach the guest unchanged.
TEST_F(GuestVulkanOnLavapipe, WineRefusesTheValidationLayerAskedForFromInside) {
    SetEnvironmentVariableA("NX_VK_VALIDATION", "1");
    uint64_t instance = kUntouched;
    std::vector<std::string> lines;
    EXPECT_EQ(create_instance(&instance, &lines),
              static_cast<uint32_t>(VK_ERROR_LAYER_NOT_PRESENT));
    // A refused creation must not write the guest's handle.
    EXPECT_EQ(instance, kUntouched);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "vkCreateInstance -> -6 (3 extensions, 1 layers)");
}

// Eight guest threads look up names and make surfaces while this thread creates the renderer's
// device. The checks are that a name keeps one address everywhere, that no surface handle is given
// out twice, and that the registry's count comes out exact.
TEST_F(GuestVulkanOnLavapipe, ThreadsLookUpAndMakeSurfacesWhileTheRendererMakesItsDevice) {
    uint64_t instance = kUntouched;
    std::vector<std::string> lines;
    ASSERT_EQ(create_instance(&instance, &lines), 0u);
    const HWND window = game_window();
    // The registry is shared by the process, so the counts below are taken relative to this one.
    const uint64_t live_before = nx::vkbridge::guest_surface_count();

    // Mixes surface, swapchain and plain device commands with one name that does not exist,
    // vkFooBarNN, which must come back as 0 on each thread.
    const std::vector<std::string> names = {
        "vkCreateViSurfaceNN",  "vkGetDeviceProcAddr", "vkQueuePresentKHR",
        "vkCreateSwapchainKHR", "vkDestroySurfaceKHR", "vkGetPhysicalDeviceSurfaceFormatsKHR",
        "vkCreateDevice",       "vkWaitForFences",     "vkFooBarNN"};
    constexpr int kThreads = 8;
    constexpr int kSurfaces = 6;
    // Both lists get their full size before the threads start, and each thread touches only its
    // own element. That is why they need no lock; growing them while threads run would move
    // elements under their owners.
    std::vector<std::map<std::string, uint64_t>> seen(kThreads);
    std::vector<std::vector<uint64_t>> handles(kThreads);
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable moves on while the thread runs; the
        // rest is shared by reference and outlives the joins. The threads then spin on go, so they
        // all start together with the device creation.
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            GuestVulkan g;
            std::vector<std::string> order = names;
            // Seeding with the thread number gives the threads different lookup orders that stay
            // the same from run to run.
            std::mt19937 random(t);
            for (int round = 0; round < kSurfaces; ++round) {
                std::shuffle(order.begin(), order.end(), random);
                for (const std::string& name : order) {
                    const uint64_t address = g.proc(name.c_str());
                    // emplace keeps the first address seen. The five later rounds compare against
                    // it, so an address that changes while the renderer sets itself up counts as a
                    // failure.
                    auto [it, fresh] = seen[t].emplace(name, address);
                    if (!fresh && it->second != address) ++failures;
                }
                nx::vkbridge::GuestViSurfaceCreateInfo info{1000062000, 0, 0,
                                                            reinterpret_cast<uint64_t>(window)};
                uint64_t surface = 0;
                if (g.vk("vkCreateViSurfaceNN",
                         {instance, guest_address(&info), 0, guest_address(&surface)}) != 0) {
                    ++failures;
                    continue;
                }
                // Recorded even when the surface is destroyed just below, so the uniqueness check
                // also catches a number being reused after its surface is gone.
                handles[t].push_back(surface);
                if (!nx::vkbridge::host_surface_or_null(surface)) ++failures;
                // Rounds 1, 3 and 5 destroy their surface and rounds 0, 2 and 4 keep it. The
                // survivors therefore sit at the even indices of handles[t], which the checks
                // after the join rely on.
                if (round % 2) g.vk("vkDestroySurfaceKHR", {instance, surface, 0});
            }
        });
    }
    // The capture redirects stderr for the whole process, so one capture on this thread covers all
    // of them. It begins before go is set and ends after the joins.
    testing::internal::CaptureStderr();
    go = true;
    bool created = false;
    {
        // create_vulkan_device is called with the renderer's mutex held; the inner block releases
        // it before the joins.
        std::lock_guard lock(nx::nvn::vulkan_mutex());
        created = nx::nvn::create_vulkan_device();
    }
    for (std::thread& thread : threads) thread.join();
    // The text is thrown away, since the order of its lines depends on scheduling.
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(created);
    EXPECT_EQ(failures.load(), 0);

    std::set<uint64_t> unique;
    size_t made = 0;
    for (int t = 0; t < kThreads; ++t) {
        // Compares whole maps, so a missing name counts as much as a different address. With
        // thread 0 as the reference, all eight must agree.
        EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
        made += handles[t].size();
        unique.insert(handles[t].begin(), handles[t].end());
    }
    // Without failures, 8 threads times 6 rounds make 48 handles, and the set must hold 48 too. A
    // number handed to two threads would make it smaller.
    EXPECT_EQ(unique.size(), made);
    EXPECT_EQ(seen[0].at("vkFooBarNN"), 0u);
    // Half of what was made survives: 24 of 48 on top of the starting count.
    EXPECT_EQ(nx::vkbridge::guest_surface_count(), live_before + made / 2);
    // The survivors are intact: each still has its host surface.
    for (int t = 0; t < kThreads; ++t)
        for (size_t i = 0; i < handles[t].size(); i += 2) {
            EXPECT_NE(nx::vkbridge::host_surface_or_null(handles[t][i]), 0u);
            guest.vk("vkDestroySurfaceKHR", {instance, handles[t][i], 0});
        }
    EXPECT_EQ(nx::vkbridge::guest_surface_count(), live_before);
    // Removes the device created above, so that later tests don't start with a live renderer
    // context.
    nx::nvn::testing::destroy_vulkan_context();
    guest.vk("vkDestroyInstance", {instance, 0});
}

} // namespace

namespace {

// The guest's side of a device command: its address from the guest's own
// vkGetDeviceProcAddr, then the call, with the stack at `stack` for
// commands that reach it.
struct GuestDevice {
    // A reference, not a copy: the stack pointer set below has to land in the same guest context
    // that the call then runs on.
    GuestVulkan& guest;
    uint64_t device;
    uint64_t operator()(const char* name, std::initializer_list<uint64_t> args,
                        const uint64_t* stack = nullptr) {
        // The address is looked up again for each command, so every use also exercises the guest's
        // name lookup.
        const uint64_t address = guest.device_proc(name, device);
        EXPECT_NE(address, 0u) << name;
        // Set on every call, also when stack is null, so a command without stack arguments does
        // not inherit the pointer of an earlier one.
        guest.ctx.sp = guest_address(stack);
        return guest.call(address, args);
    }
};

// Returns the first type that is allowed by bits and has at least the wanted properties, or ~0u if
// there is none. With bits 0b110 and want 0, type 0 is skipped and the answer is 1. Drivers list
// types in order of preference, so the first match is the one to take.
uint32_t memory_type(VkPhysicalDeviceMemoryProperties& props, uint32_t bits,
                     VkMemoryPropertyFlags want) {
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & want) == want) return i;
    return ~0u;
}

} // namespace

// Clears a 4x4 image to green, copies it to a buffer and reads the buffer through a mapping. Each
// Vulkan step, cleanup included, goes through a guest address, so a bridge that misplaces an
// argument shows up as a wrong pixel, a failed call or a validation error.
TEST_F(GuestVulkanOnLavapipe, AnImageClearedAndReadBackThroughTheBridgesAlone) {
    uint64_t instance = 0;
    std::vector<std::string> lines;
    ASSERT_EQ(create_instance(&instance, &lines), 0u);
    testing::internal::CaptureStderr();
    const VkPhysicalDevice gpu = physical_device(instance);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(gpu, VK_NULL_HANDLE);
    const float priority = 1.0f;
    auto queue_info =
        nx::nvn::vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    auto device_info = nx::nvn::vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    uint64_t device = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(guest.vk("vkCreateDevice", {guest_address(gpu), guest_address(&device_info), 0,
                                          guest_address(&device)}),
              0u);
    testing::internal::GetCapturedStderr();
    GuestDevice vk{guest, device};

    VkPhysicalDeviceMemoryProperties props{};
    guest.vk("vkGetPhysicalDeviceMemoryProperties", {guest_address(gpu), guest_address(&props)});
    ASSERT_GT(props.memoryTypeCount, 0u);

    auto queue_query =
        nx::nvn::vk_struct<VkDeviceQueueInfo2>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_INFO_2);
    uint64_t queue = 0;
    vk("vkGetDeviceQueue2", {device, guest_address(&queue_query), guest_address(&queue)});
    ASSERT_NE(queue, 0u);

    auto image_info = nx::nvn::vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    image_info.extent = {4, 4, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // The clear needs the destination bit and the copy to the buffer needs the source bit.
    image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    uint64_t image = 0;
    ASSERT_EQ(vk("vkCreateImage", {device, guest_address(&image_info), 0, guest_address(&image)}),
              0u);
    VkMemoryRequirements image_needs{};
    vk("vkGetImageMemoryRequirements", {device, image, guest_address(&image_needs)});
    auto alloc = nx::nvn::vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    alloc.allocationSize = image_needs.size;
    // No property is asked for, because the image's memory is never mapped; the first type the
    // image allows will do.
    alloc.memoryTypeIndex = memory_type(props, image_needs.memoryTypeBits, 0);
    uint64_t image_memory = 0;
    ASSERT_EQ(
        vk("vkAllocateMemory", {device, guest_address(&alloc), 0, guest_address(&image_memory)}),
        0u);
    ASSERT_EQ(vk("vkBindImageMemory", {device, image, image_memory, 0}), 0u);

    auto buffer_info = nx::nvn::vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    // Exactly the image: 4 x 4 texels of 4 bytes each.
    buffer_info.size = 64;
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    uint64_t buffer = 0;
    ASSERT_EQ(
        vk("vkCreateBuffer", {device, guest_address(&buffer_info), 0, guest_address(&buffer)}), 0u);
    VkMemoryRequirements buffer_needs{};
    vk("vkGetBufferMemoryRequirements", {device, buffer, guest_address(&buffer_needs)});
    // The same structure is used again, so both size and type must be replaced. The size comes
    // from the requirements, which may be larger than the 64 bytes asked for.
    alloc.allocationSize = buffer_needs.size;
    // Host visible so that it can be mapped, and coherent so that the mapping needs no
    // vkInvalidateMappedMemoryRanges before it is read.
    alloc.memoryTypeIndex =
        memory_type(props, buffer_needs.memoryTypeBits,
                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    ASSERT_NE(alloc.memoryTypeIndex, ~0u);
    uint64_t buffer_memory = 0;
    ASSERT_EQ(
        vk("vkAllocateMemory", {device, guest_address(&alloc), 0, guest_address(&buffer_memory)}),
        0u);
    ASSERT_EQ(vk("vkBindBufferMemory", {device, buffer, buffer_memory, 0}), 0u);

    auto pool_info =
        nx::nvn::vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    uint64_t pool = 0;
    ASSERT_EQ(
        vk("vkCreateCommandPool", {device, guest_address(&pool_info), 0, guest_address(&pool)}),
        0u);
    auto cb_info = nx::nvn::vk_struct<VkCommandBufferAllocateInfo>(
        VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    cb_info.commandPool = reinterpret_cast<VkCommandPool>(pool);
    cb_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cb_info.commandBufferCount = 1;
    uint64_t cb = 0;
    ASSERT_EQ(vk("vkAllocateCommandBuffers", {device, guest_address(&cb_info), guest_address(&cb)}),
              0u);
    auto begin =
        nx::nvn::vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    ASSERT_EQ(vk("vkBeginCommandBuffer", {cb, guest_address(&begin)}), 0u);

    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    auto barrier = nx::nvn::vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // An undefined old layout lets the driver drop the contents, which costs nothing here because
    // the clear overwrites the whole image.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = reinterpret_cast<VkImage>(image);
    barrier.subresourceRange = range;
    // The image-barrier count and pointer are the two stack arguments; the
    // count's upper half is noise the bridge must ignore.
    const uint64_t stack[2] = {0xFFFFFFFF00000001, guest_address(&barrier)};
    // The braces hold the eight register arguments: command buffer, two stage masks, flags, and
    // the empty memory and buffer barrier pairs. What is left, the image barrier pair, is read
    // from the stack.
    vk("vkCmdPipelineBarrier",
       {cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, 0, 0, 0},
       stack);
    const VkClearColorValue color{{0.0f, 1.0f, 0.0f, 1.0f}};
    vk("vkCmdClearColorImage", {cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                guest_address(&color), 1, guest_address(&range)});
    // Editing the barrier in place is enough for the second call. The first was recorded with its
    // values at the time, and stack[1] still holds this structure's address. The new one makes the
    // clear's writes visible to the copy and moves the image to the source layout.
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    vk("vkCmdPipelineBarrier",
       {cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, 0, 0, 0}, stack);
    // Row length and image height stay zero, which in Vulkan means tightly packed, so the 16
    // texels follow one another from the start of the buffer.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {4, 4, 1};
    vk("vkCmdCopyImageToBuffer",
       {cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, guest_address(&region)});
    ASSERT_EQ(vk("vkEndCommandBuffer", {cb}), 0u);
    auto submit = nx::nvn::vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    // A guest handle is a 64-bit integer as wide as the host's pointer, so the address of one
    // serves as an array of one.
    submit.pCommandBuffers = reinterpret_cast<const VkCommandBuffer*>(&cb);
    ASSERT_EQ(vk("vkQueueSubmit", {queue, 1, guest_address(&submit), 0}), 0u);
    // Must come before the pixels are read: no fence is passed to the submit, so nothing else
    // tells that the copy has finished.
    ASSERT_EQ(vk("vkQueueWaitIdle", {queue}), 0u);

    uint64_t mapped = 0;
    ASSERT_EQ(vk("vkMapMemory", {device, buffer_memory, 0, 64, 0, guest_address(&mapped)}), 0u);
    ASSERT_NE(mapped, 0u);
    // The address the bridge returns can be read here directly, since the guest shares the
    // process's memory.
    const auto* pixels = reinterpret_cast<const uint32_t*>(mapped);
    // Green with full alpha is the bytes 00 FF 00 FF in R8G8B8A8 order, which a little-endian
    // 32-bit read turns into 0xFF00FF00.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(pixels[i], 0xFF00FF00u) << i;
    vk("vkUnmapMemory", {device, buffer_memory});

    // Children go before the device, and each image or buffer before the memory bound to it.
    // Anything forgotten would be reported by the validation layer when the device is destroyed.
    vk("vkFreeCommandBuffers", {device, pool, 1, guest_address(&cb)});
    vk("vkDestroyCommandPool", {device, pool, 0});
    vk("vkDestroyBuffer", {device, buffer, 0});
    vk("vkFreeMemory", {device, buffer_memory, 0});
    vk("vkDestroyImage", {device, image, 0});
    vk("vkFreeMemory", {device, image_memory, 0});
    vk("vkDestroyDevice", {device, 0});
    guest.vk("vkDestroyInstance", {instance, 0});
}

// Bridged calls on eight guest threads while the guest makes and destroys a
// second instance and the table is refilled under them: each call finds the
// old function or the new one, never an empty slot (which would leave the
// answer unwritten).
TEST_F(GuestVulkanOnLavapipe, ThreadsCallBridgesWhileTheTableIsRefilled) {
    uint64_t instance = 0;
    std::vector<std::string> lines;
    ASSERT_EQ(create_instance(&instance, &lines), 0u);
    testing::internal::CaptureStderr();
    const VkPhysicalDevice gpu = physical_device(instance);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(gpu, VK_NULL_HANDLE);
    // Looked up once and then called from all the threads: the guest address stays fixed while the
    // host function behind it is replaced.
    const uint64_t properties = guest.proc("vkGetPhysicalDeviceMemoryProperties", instance);
    ASSERT_NE(properties, 0u);

    constexpr int kThreads = 8;
    std::atomic<bool> stop{false};
    std::atomic<int> unanswered{0};
    std::vector<uint64_t> calls(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            GuestVulkan g;
            VkPhysicalDeviceMemoryProperties props{};
            // At least a few calls whatever the scheduling, then until told.
            for (int i = 0; i < 50 || !stop.load(); ++i) {
                // Cleared before each call, because the count is the sign that the host answered.
                // The driver has at least one memory type, so a zero afterwards means the call
                // went nowhere.
                props.memoryTypeCount = 0;
                g.call(properties, {guest_address(gpu), guest_address(&props)});
                if (props.memoryTypeCount == 0) unanswered.fetch_add(1);
                // Each thread counts in its own element, which is read only after the join.
                ++calls[t];
            }
        });
    }
    auto app = nx::nvn::vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.apiVersion = VK_API_VERSION_1_1;
    auto info = nx::nvn::vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    info.pApplicationInfo = &app;
    for (int round = 0; round < 10; ++round) {
        uint64_t second = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(guest.vk("vkCreateInstance", {guest_address(&info), 0, guest_address(&second)}),
                  0u);
        // Fills the table from the first instance, which outlives the loop, and does so before the
        // second one is destroyed. The threads' physical device belongs to the first instance as
        // well.
        nx::nvn::resolve_vulkan_functions(nx::vkbridge::host_loader_entry(),
                                          reinterpret_cast<VkInstance>(instance));
        guest.vk("vkDestroyInstance", {second, 0});
        testing::internal::GetCapturedStderr();
    }
    // The threads must be stopped and joined before the first instance goes, since their calls
    // still use its physical device.
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(unanswered.load(), 0);
    for (int t = 0; t < kThreads; ++t) EXPECT_GE(calls[t], 50u) << t;
    guest.vk("vkDestroyInstance", {instance, 0});
}

namespace {

// Builds a request for a FIFO swapchain in B8G8R8A8_UNORM, the "present mode 2" and "format 44" of
// the log lines. old is the swapchain it retires, or 0 for none; callers that need another format
// or usage change the result.
VkSwapchainCreateInfoKHR swapchain_request(uint64_t surface, uint32_t images, VkExtent2D extent,
                                           uint64_t old) {
    auto info =
        nx::nvn::vk_struct<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
    info.surface = reinterpret_cast<VkSurfaceKHR>(surface);
    info.minImageCount = images;
    info.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
    info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    info.clipped = VK_TRUE;
    info.oldSwapchain = reinterpret_cast<VkSwapchainKHR>(old);
    return info;
}

} // namespace

// The game's swapchain on the game window: three images are the host's own,
// four become three images of the game's own with the host's four behind
// them; destroying both leaves nothing the layer reports.
TEST_F(GuestVulkanOnLavapipe, TheGuestsSwapchainDirectAndVirtual) {
    uint64_t instance = 0;
    std::vector<std::string> lines;
    ASSERT_EQ(create_instance(&instance, &lines), 0u);
    testing::internal::CaptureStderr();
    const VkPhysicalDevice gpu = physical_device(instance);
    const HWND window = game_window();
    nx::vkbridge::GuestViSurfaceCreateInfo surface_info{1000062000, 0, 0,
                                                        reinterpret_cast<uint64_t>(window)};
    uint64_t surface = 0;
    ASSERT_EQ(guest.vk("vkCreateViSurfaceNN",
                       {instance, guest_address(&surface_info), 0, guest_address(&surface)}),
              0u);
    const nx::test::SwapchainDeviceInfo device_info;
    uint64_t device = 0;
    ASSERT_EQ(guest.vk("vkCreateDevice", {guest_address(gpu), guest_address(&device_info.device), 0,
                                          guest_address(&device)}),
              0u);
    VkSurfaceCapabilitiesKHR caps{};
    ASSERT_EQ(guest.vk("vkGetPhysicalDeviceSurfaceCapabilitiesKHR",
                       {guest_address(gpu), surface, guest_address(&caps)}),
              0u);
    testing::internal::GetCapturedStderr();
    // A width of UINT32_MAX is Vulkan's way of saying that the surface takes its size from the
    // swapchain, so one is chosen here. Otherwise the swapchain has to use the surface's current
    // size.
    const VkExtent2D extent =
        caps.currentExtent.width == UINT32_MAX ? VkExtent2D{1280, 720} : caps.currentExtent;
    GuestDevice vk{guest, device};
    // Finds the host swapchain behind the guest's handle and asks the host for its images, past
    // the bridge. An unknown handle gives an empty list.
    const auto host_images = [&](uint64_t swapchain) {
        const auto record = nx::vkbridge::find_guest_swapchain(swapchain);
        std::vector<VkImage> images;
        if (!record) return images;
        uint32_t n = 0;
        ::vkGetSwapchainImagesKHR(reinterpret_cast<VkDevice>(device),
                                  record->swapchain.host_swapchain, &n, nullptr);
        images.resize(n);
        ::vkGetSwapchainImagesKHR(reinterpret_cast<VkDevice>(device),
                                  record->swapchain.host_swapchain, &n, images.data());
        return images;
    };
    // The same question asked as the guest would: the count first, then the images with that count
    // as the room.
    const auto guest_images = [&](uint64_t swapchain) {
        uint32_t n = 0;
        vk("vkGetSwapchainImagesKHR", {device, swapchain, guest_address(&n), 0});
        std::vector<VkImage> images(n);
        EXPECT_EQ(vk("vkGetSwapchainImagesKHR",
                     {device, swapchain, guest_address(&n), guest_address(images.data())}),
                  0u);
        return images;
    };
    char size[32];
    std::snprintf(size, sizeof size, "%ux%u", extent.width, extent.height);

    const VkSwapchainCreateInfoKHR three = swapchain_request(surface, 3, extent, 0);
    uint64_t direct = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(
        vk("vkCreateSwapchainKHR", {device, guest_address(&three), 0, guest_address(&direct)}), 0u);
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()),
              std::vector<std::string>{std::string("vkCreateSwapchainKHR ") + size +
                                       " format 44, 3 images, present mode 2 -> 0"});
    // Surfaces and swapchains are numbered from one counter, so the first swapchain made after the
    // surface gets the next number.
    EXPECT_EQ(direct, surface + 1);
    // For a direct swapchain the guest gets the host's very images, in the host's order, because
    // an acquired index has to mean the same image on both sides.
    EXPECT_EQ(guest_images(direct), host_images(direct));
    EXPECT_EQ(guest_images(direct).size(), 3u);

    // The window takes one live swapchain: the first is retired by the second.
    const VkSwapchainCreateInfoKHR four = swapchain_request(surface, 4, extent, direct);
    uint64_t virtual_one = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(
        vk("vkCreateSwapchainKHR", {device, guest_address(&four), 0, guest_address(&virtual_one)}),
        0u);
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()),
              (std::vector<std::string>{
                  std::string("vkCreateSwapchainKHR ") + size +
                      " format 44, 4 images, present mode 2 -> 0",
                  "vk: 4 host swapchain images, the game sees 3 (copied on present)"}));
    const std::vector<VkImage> host = host_images(virtual_one);
    const std::vector<VkImage> seen = guest_images(virtual_one);
    EXPECT_EQ(host.size(), 4u);
    ASSERT_EQ(seen.size(), 3u);
    // None of the three images the game sees may be one of the host's four; rendering goes to the
    // game's own images, which are copied at present.
    for (VkImage image : seen) EXPECT_EQ(std::count(host.begin(), host.end(), image), 0);

    const VkDevice host_device = reinterpret_cast<VkDevice>(device);
    const auto fence_info =
        nx::nvn::vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    std::vector<uint32_t> indices;
    for (int i = 0; i < 2; ++i) {
        VkFence fence = VK_NULL_HANDLE;
        // The fence is made by the host directly and handed to the bridge as it is, so fence
        // handles need no translation.
        ASSERT_EQ(::vkCreateFence(host_device, &fence_info, nullptr, &fence), VK_SUCCESS);
        // A value that cannot be an image index, so an acquire that never writes its answer is
        // noticed.
        uint32_t index = 0x5A5A5A5A;
        EXPECT_EQ(
            vk("vkAcquireNextImageKHR", {device, virtual_one, 5'000'000'000ull, 0,
                                         reinterpret_cast<uint64_t>(fence), guest_address(&index)}),
            0u);
        // The acquire may return before its fence is signalled, and a fence must not be destroyed
        // while it is pending, so it is waited for first.
        EXPECT_EQ(::vkWaitForFences(host_device, 1, &fence, VK_TRUE, 5'000'000'000ull), VK_SUCCESS);
        ::vkDestroyFence(host_device, fence, nullptr);
        indices.push_back(index);
    }
    // Nothing is presented in between, so the second acquire must give a different image from the
    // first. The game's images are handed out in order from 0.
    EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1}));

    // Both swapchains go before the device, and the surface only after them. After its destruction
    // the retired one must also be gone from the bridge's records.
    vk("vkDestroySwapchainKHR", {device, virtual_one, 0});
    vk("vkDestroySwapchainKHR", {device, direct, 0});
    EXPECT_EQ(nx::vkbridge::find_guest_swapchain(direct), nullptr);
    vk("vkDestroyDevice", {device, 0});
    guest.vk("vkDestroySurfaceKHR", {instance, surface, 0});
    guest.vk("vkDestroyInstance", {instance, 0});
}

namespace {

// A file that cannot be opened gives an empty vector; the caller's size check then reports the
// missing capture.
std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t chunk[4096];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
            bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(f);
    }
    return bytes;
}

int32_t le32_at(const std::vector<uint8_t>& b, size_t at) {
    // Lowest byte first: 36 00 00 00 reads as 54. The top byte is made unsigned before its shift
    // so that a set high bit does not overflow an int; the negative height in the bitmap header
    // depends on that. There is no bounds check, so callers check the size first.
    return static_cast<int32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                static_cast<uint32_t>(b[at + 3]) << 24);
}

// Frame i's colour, as unorm bytes red, green, blue.
std::array<uint8_t, 3> frame_colour(int i) {
    // Frame 1 is 20, 230, 10 and frame 10 is 200, 50, 73, so a capture of the wrong frame or with
    // swapped channels cannot match. The values fit a byte up to frame 12; at 13, red would be 260
    // and wrap.
    return {static_cast<uint8_t>(20 * i), static_cast<uint8_t>(250 - 20 * i),
            static_cast<uint8_t>(7 * i + 3)};
}

} // namespace

// The game's own frame loop on the game window: ten frames, each cleared to
// its own colour through the bridges and presented, with the first and the
// tenth captured. Four images are copied into the host's, three are the
// host's own. (The window's surface offers no R8G8B8A8 format here; the
// fake host's tests cover its exchange of red and blue.)
TEST_F(GuestVulkanOnLavapipe, TheGuestsFramesArePresentedAndCaptured) {
    struct Case {
        const char* name;
        uint32_t images;
        VkFormat format;
        bool is_virtual;
    };
    const Case cases[] = {
        {"four images: virtual", 4, VK_FORMAT_B8G8R8A8_UNORM, true},
        {"three images: direct", 3, VK_FORMAT_B8G8R8A8_UNORM, false},
    };
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // The process id keeps simultaneous runs from writing into each other's captures.
    const std::string root =
        std::string(temp) + "nx_lavapipe_present_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(root.c_str(), nullptr);
    SetEnvironmentVariableA("NX_DATA_ROOT", root.c_str());
    // Names the two frames to capture. It is set before anything is presented, and both variables
    // are removed at the end because they would outlive the test.
    SetEnvironmentVariableA("NX_SCREENSHOT", "1,10");

    uint64_t instance = 0;
    std::vector<std::string> lines;
    ASSERT_EQ(create_instance(&instance, &lines), 0u);
    testing::internal::CaptureStderr();
    const VkPhysicalDevice gpu = physical_device(instance);
    const HWND window = game_window();
    nx::vkbridge::GuestViSurfaceCreateInfo surface_info{1000062000, 0, 0,
                                                        reinterpret_cast<uint64_t>(window)};
    uint64_t surface = 0;
    ASSERT_EQ(guest.vk("vkCreateViSurfaceNN",
                       {instance, guest_address(&surface_info), 0, guest_address(&surface)}),
              0u);
    const nx::test::SwapchainDeviceInfo device_info;
    uint64_t device = 0;
    ASSERT_EQ(guest.vk("vkCreateDevice", {guest_address(gpu), guest_address(&device_info.device), 0,
                                          guest_address(&device)}),
              0u);
    VkSurfaceCapabilitiesKHR caps{};
    ASSERT_EQ(guest.vk("vkGetPhysicalDeviceSurfaceCapabilitiesKHR",
                       {guest_address(gpu), surface, guest_address(&caps)}),
              0u);
    testing::internal::GetCapturedStderr();
    const VkExtent2D extent =
        caps.currentExtent.width == UINT32_MAX ? VkExtent2D{1280, 720} : caps.currentExtent;
    GuestDevice vk{guest, device};
    uint64_t queue = 0;
    vk("vkGetDeviceQueue", {device, 0, 0, guest_address(&queue)});
    ASSERT_NE(queue, 0u);

    auto pool_info =
        nx::nvn::vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Needed because the single command buffer is reset on its own in each frame.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    uint64_t pool = 0;
    ASSERT_EQ(
        vk("vkCreateCommandPool", {device, guest_address(&pool_info), 0, guest_address(&pool)}),
        0u);
    auto cb_info = nx::nvn::vk_struct<VkCommandBufferAllocateInfo>(
        VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    cb_info.commandPool = reinterpret_cast<VkCommandPool>(pool);
    cb_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cb_info.commandBufferCount = 1;
    uint64_t cb = 0;
    ASSERT_EQ(vk("vkAllocateCommandBuffers", {device, guest_address(&cb_info), guest_address(&cb)}),
              0u);
    const auto semaphore_info =
        nx::nvn::vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    // One pair of semaphores and one fence are enough, since each frame waits for its fence before
    // the next begins. The fence starts unsignalled and is first waited on after the first submit.
    uint64_t acquired = 0, rendered = 0, fence = 0;
    vk("vkCreateSemaphore", {device, guest_address(&semaphore_info), 0, guest_address(&acquired)});
    vk("vkCreateSemaphore", {device, guest_address(&semaphore_info), 0, guest_address(&rendered)});
    const auto fence_info =
        nx::nvn::vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    vk("vkCreateFence", {device, guest_address(&fence_info), 0, guest_address(&fence)});

    // Carries the live swapchain from one case to the next, so that the second case replaces the
    // first's on the same window.
    uint64_t old = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the frame count again, so that both cases present frames 1 to 10 and trigger the
        // same two captures.
        nx::vkbridge::reset_present_statistics_for_testing();
        // Removes the first case's captures; otherwise the second could pass by reading them.
        for (const char* name : {"/captures/frame_1.bmp", "/captures/frame_10.bmp"})
            DeleteFileA((root + name).c_str());
        VkSwapchainCreateInfoKHR request = swapchain_request(surface, c.images, extent, old);
        request.imageFormat = c.format;
        // The frames are made by vkCmdClearColorImage, which needs the transfer destination bit.
        request.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        uint64_t swapchain = 0;
        testing::internal::CaptureStderr();
        ASSERT_EQ(vk("vkCreateSwapchainKHR",
                     {device, guest_address(&request), 0, guest_address(&swapchain)}),
                  0u);
        // Only now, because the create request had to name it as the old swapchain. Its work is
        // finished: each case ends by waiting for the queue to go idle.
        if (old) vk("vkDestroySwapchainKHR", {device, old, 0});
        old = swapchain;
        {
            const auto record = nx::vkbridge::find_guest_swapchain(swapchain);
            ASSERT_NE(record, nullptr);
            // The record is read under its own lock, and the block gives the lock back before the
            // next bridged call on this swapchain.
            std::lock_guard hold(record->lock);
            EXPECT_EQ(record->swapchain.is_virtual, c.is_virtual);
        }
        // The room is given straight away, without a count query: the game sees three images in
        // both cases, even where the host has four.
        uint32_t count = 3;
        std::vector<uint64_t> images(3);
        ASSERT_EQ(vk("vkGetSwapchainImagesKHR",
                     {device, swapchain, guest_address(&count), guest_address(images.data())}),
                  0u);
        ASSERT_EQ(count, 3u);
        std::vector<bool> seen(3, false);
        for (int i = 1; i <= 10; ++i) {
            uint32_t index = 0;
            ASSERT_EQ(vk("vkAcquireNextImageKHR",
                         {device, swapchain, UINT64_MAX, acquired, 0, guest_address(&index)}),
                      0u);
            ASSERT_LT(index, 3u);
            ASSERT_EQ(vk("vkResetCommandBuffer", {cb, 0}), 0u);
            auto begin = nx::nvn::vk_struct<VkCommandBufferBeginInfo>(
                VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
            ASSERT_EQ(vk("vkBeginCommandBuffer", {cb, guest_address(&begin)}), 0u);
            const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            auto barrier =
                nx::nvn::vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
            barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            // The previous contents are dropped, so the same barrier serves an image on its first
            // use and after it has been presented.
            barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.image = reinterpret_cast<VkImage>(images[index]);
            barrier.subresourceRange = range;
            // Rebuilt for each frame, because the barrier it points to is a new local each time
            // round.
            const uint64_t stack[2] = {1, guest_address(&barrier)};
            vk("vkCmdPipelineBarrier",
               {cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, 0, 0, 0},
               stack);
            const std::array<uint8_t, 3> rgb = frame_colour(i);
            // Dividing by 255 lets the driver's conversion back to bytes give the same values, so
            // the capture can be compared exactly. The colour is given as red, green, blue
            // whatever the image's byte order.
            const VkClearColorValue colour{
                {rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f, 1.0f}};
            vk("vkCmdClearColorImage", {cb, images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                        guest_address(&colour), 1, guest_address(&range)});
            barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            // No access needs to follow on the device: the present waits on a semaphore, and that
            // makes the writes available to it.
            barrier.dstAccessMask = 0;
            barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
            vk("vkCmdPipelineBarrier",
               {cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, 0,
                0, 0},
               stack);
            ASSERT_EQ(vk("vkEndCommandBuffer", {cb}), 0u);
            // The submit waits for the acquire at the transfer stage, the same stage the first
            // barrier names as its source. That chains the two, so the layout change cannot start
            // before the image is really available.
            const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
            auto submit = nx::nvn::vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
            submit.waitSemaphoreCount = 1;
            submit.pWaitSemaphores = reinterpret_cast<const VkSemaphore*>(&acquired);
            submit.pWaitDstStageMask = &stage;
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = reinterpret_cast<const VkCommandBuffer*>(&cb);
            submit.signalSemaphoreCount = 1;
            submit.pSignalSemaphores = reinterpret_cast<const VkSemaphore*>(&rendered);
            // The fence is signalled by this submit, not by the present that follows.
            ASSERT_EQ(vk("vkQueueSubmit", {queue, 1, guest_address(&submit), fence}), 0u);
            auto present = nx::nvn::vk_struct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
            present.waitSemaphoreCount = 1;
            present.pWaitSemaphores = reinterpret_cast<const VkSemaphore*>(&rendered);
            present.swapchainCount = 1;
            present.pSwapchains = reinterpret_cast<const VkSwapchainKHR*>(&swapchain);
            present.pImageIndices = &index;
            ASSERT_EQ(vk("vkQueuePresentKHR", {queue, guest_address(&present)}), 0u);
            // After this the command buffer and the acquire semaphore are free for the next frame.
            // The fourth argument asks for all fences, of which there is one.
            ASSERT_EQ(vk("vkWaitForFences", {device, 1, guest_address(&fence), 1, UINT64_MAX}), 0u);
            ASSERT_EQ(vk("vkResetFences", {device, 1, guest_address(&fence)}), 0u);
        }
        ASSERT_EQ(vk("vkQueueWaitIdle", {queue}), 0u);
        // This capture has run since before the swapchain was created, so it holds the output of
        // all ten frames.
        const std::vector<std::string> said = lines_of(testing::internal::GetCapturedStderr());
        const std::string format = std::to_string(static_cast<int>(c.format));
        char size[32];
        std::snprintf(size, sizeof size, "%ux%u", extent.width, extent.height);
        for (int n : {1, 10}) {
            SCOPED_TRACE(n);
            const std::string path = root + "/captures/frame_" + std::to_string(n) + ".bmp";
            // Exactly once: a frame reported twice is as wrong as one not captured.
            EXPECT_EQ(std::count(said.begin(), said.end(),
                                 "screenshot: " + path + " (" + size + ", format " + format + ")"),
                      1);
            const std::vector<uint8_t> bmp = read_file(path);
            // 14 bytes of file header, 40 of image header, then 4 bytes a pixel, so rows need no
            // padding. For 1280x720 that is 54 + 3686400 = 3686454 bytes. Fatal on mismatch,
            // because the reads below index into the data.
            ASSERT_EQ(bmp.size(), 54u + 4ull * extent.width * extent.height);
            EXPECT_EQ(bmp[0], 'B');
            EXPECT_EQ(bmp[1], 'M');
            EXPECT_EQ(le32_at(bmp, 2), static_cast<int32_t>(bmp.size()));
            // The pixel data starts right after the two headers, and the next field is the image
            // header's own size.
            EXPECT_EQ(le32_at(bmp, 10), 54);
            EXPECT_EQ(le32_at(bmp, 14), 40);
            EXPECT_EQ(le32_at(bmp, 18), static_cast<int32_t>(extent.width));
            // A negative height marks a bitmap stored from the top row down.
            EXPECT_EQ(le32_at(bmp, 22), -static_cast<int32_t>(extent.height));
            EXPECT_EQ(bmp[28], 32);
            const std::array<uint8_t, 3> rgb = frame_colour(n);
            // Bitmap pixels are stored blue first: frame 1 is 10, 230, 20, 255.
            const uint8_t bgra[4] = {rgb[2], rgb[1], rgb[0], 255};
            // Mismatches are counted and checked once, so a wrong frame gives one failure instead
            // of one for each pixel.
            size_t wrong = 0;
            for (size_t at = 54; at < bmp.size(); at += 4)
                if (std::memcmp(&bmp[at], bgra, 4) != 0) ++wrong;
            EXPECT_EQ(wrong, 0u);
        }
        EXPECT_EQ(
            std::count_if(said.begin(), said.end(),
                          [](const std::string& l) { return l.rfind("vk: frame 1 ", 0) == 0; }),
            1);
        // Ten in each case and not twenty in the second, thanks to the reset at the top of the
        // loop.
        EXPECT_EQ(nx::nvn::presented_frames().load(), 10u);
    }
    // Each case destroys only the swapchain before it, so the last one is still alive here. It
    // goes before the device, and the surface after that.
    vk("vkDestroySwapchainKHR", {device, old, 0});
    vk("vkDestroyFence", {device, fence, 0});
    vk("vkDestroySemaphore", {device, acquired, 0});
    vk("vkDestroySemaphore", {device, rendered, 0});
    vk("vkDestroyCommandPool", {device, pool, 0});
    vk("vkDestroyDevice", {device, 0});
    guest.vk("vkDestroySurfaceKHR", {instance, surface, 0});
    guest.vk("vkDestroyInstance", {instance, 0});
    SetEnvironmentVariableA("NX_SCREENSHOT", nullptr);
    SetEnvironmentVariableA("NX_DATA_ROOT", nullptr);
}
