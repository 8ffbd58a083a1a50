// The anti-aliasing step on the software driver's real sample counts: the
// mask a multisampled pass can use (colour, depth and stencil counts in
// common, resolved by sample zero), read from the physical device.
#include "nx/plat/display_options.h"
#include "nx/plat/host_control.h"
#include "nx/settings/settings.h"
#include "tests/nx/plat/plat_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <atomic>
#include <vector>

namespace nx::plat {
namespace {

// Asks the Vulkan driver which sample counts it supports and checks that the anti-aliasing control
// steps through just those. lavapipe_sample_count_mask reads the mask from a short-lived instance,
// g_mask holds it, and device_mask hands it to the display options as their source. The mask must
// be stored before the source is set, and the source is removed at the end.
std::atomic<uint32_t> g_mask{0};

// A source takes no arguments, so the mask reaches it through g_mask.
uint32_t device_mask() {
    return g_mask.load();
}

// 0 when the driver cannot be asked.
uint32_t lavapipe_sample_count_mask() {
    const HMODULE library = LoadLibraryW(L"vulkan-1.dll");
    if (!library) return 0;
    auto get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
        reinterpret_cast<void*>(GetProcAddress(library, "vkGetInstanceProcAddr")));
    // vkCreateInstance is looked up with a null instance, as there is none yet; the later
    // functions need the created one.
    auto create = reinterpret_cast<PFN_vkCreateInstance>(get_proc(nullptr, "vkCreateInstance"));
    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    // The depth and stencil resolve properties read below are core from Vulkan 1.2 on.
    application.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &application;
    VkInstance instance = VK_NULL_HANDLE;
    if (!create || create(&info, nullptr, &instance) != VK_SUCCESS) return 0;
    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(get_proc(instance, "vkDestroyInstance"));
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        get_proc(instance, "vkEnumeratePhysicalDevices"));
    auto properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
        get_proc(instance, "vkGetPhysicalDeviceProperties2"));
    uint32_t mask = 0;
    uint32_t count = 0;
    // The first call gives the number of devices, the second fills the list.
    enumerate(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    enumerate(instance, &count, devices.data());
    if (!devices.empty() && properties2) {
        VkPhysicalDeviceDepthStencilResolveProperties resolve{};
        resolve.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_STENCIL_RESOLVE_PROPERTIES;
        VkPhysicalDeviceProperties2 properties{};
        properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        // Chained, so that one query fills the limits and the resolve modes together.
        properties.pNext = &resolve;
        properties2(devices[0], &properties);
        const VkPhysicalDeviceLimits& limits = properties.properties.limits;
        // Both depth and stencil must resolve by sample zero, or the mask stays 0. Flag values
        // equal their counts, so 0xE keeps 2, 4 and 8 samples: a driver with 1 and 4 reports 5,
        // and 5 & 0xE = 4.
        if ((resolve.supportedDepthResolveModes & VK_RESOLVE_MODE_SAMPLE_ZERO_BIT) &&
            (resolve.supportedStencilResolveModes & VK_RESOLVE_MODE_SAMPLE_ZERO_BIT))
            mask = limits.framebufferColorSampleCounts & limits.framebufferDepthSampleCounts &
                   limits.framebufferStencilSampleCounts & 0xE;
    }
    destroy(instance, nullptr);
    return mask;
}

TEST(SampleCounts, AntiAliasingStepsOverTheSoftwareDriversCounts) {
    g_mask.store(lavapipe_sample_count_mask());
    ASSERT_EQ(g_mask.load(), 4u) << "lavapipe: 1 and 4 samples, resolved by sample zero";
    testing::apply_in_memory(nx::settings::Settings{});
    set_sample_count_source(device_mask);
    struct Case {
        int32_t from, direction, to;
    };
    // With only 4 in the mask, a step up from 1 passes over 2 and reaches 4, a step up from 4
    // wraps to 0, and a step down from 0 wraps to 4.
    for (const Case& c : {Case{1, 1, 4}, Case{4, 1, 0}, Case{0, -1, 4}}) {
        nx::settings::Settings s;
        // Starts from the settings in force, so only the anti-aliasing value changes.
        nx::settings::get_settings(s);
        s.AntiAliasing = c.from;
        ASSERT_TRUE(nx::settings::apply_settings(s, false));
        EXPECT_EQ(window_control(3, c.direction), 1);
        EXPECT_EQ(nx::settings::anti_aliasing(), c.to) << c.from << " " << c.direction;
    }
    // The source is shared by the whole process, so later tests must not find this one in place.
    set_sample_count_source(nullptr);
}

} // namespace
} // namespace nx::plat
