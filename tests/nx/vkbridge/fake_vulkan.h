// A host Vulkan made of fakes for the guest bridge's tests: it lists what a
// test says (instance and device extensions, GPUs, queue families, surface
// formats), records what reaches it (the instance and device creations, the
// instance each lookup named, the surfaces made and destroyed) and answers
// surface creation as told. No driver is involved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx::test {

struct FakeGpu {
    VkPhysicalDeviceType type;
    std::string name;
    uint32_t api = VK_MAKE_API_VERSION(0, 1, 3, 230);
};

struct InstanceCreateCall {
    std::vector<std::string> extensions;
    std::vector<std::string> layers;
    std::vector<VkStructureType> chain;
    VkDebugUtilsMessengerCreateInfoEXT messenger{}; // when the chain holds one
};

struct DeviceCreateCall {
    VkPhysicalDevice physical;
    std::vector<std::string> extensions;
    uint32_t layer_count;
    const void* next;
};

struct FakeVulkan {
    std::vector<std::string> instance_extensions{"VK_KHR_surface", "VK_KHR_win32_surface",
                                                 "VK_EXT_debug_utils",
                                                 "VK_KHR_get_surface_capabilities2"};
    std::vector<std::string> device_extensions{"VK_KHR_swapchain"};
    std::vector<FakeGpu> gpus{{VK_PHYSICAL_DEVICE_TYPE_CPU, "fake cpu"}};
    uint32_t queue_families = 1;
    bool core_families2 = true; // else only the extension's name resolves
    VkResult create_instance_result = VK_SUCCESS;
    VkResult create_surface_result = VK_SUCCESS;
    std::vector<VkSurfaceFormatKHR> surface_formats{
        {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
        {VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};

    std::vector<InstanceCreateCall> instance_creates;
    std::vector<DeviceCreateCall> device_creates;
    std::vector<VkInstance> lookup_instances; // the instance of every vkGetInstanceProcAddr
    std::vector<VkSurfaceKHR> surfaces_made;
    std::vector<VkSurfaceKHR> surfaces_destroyed;
    std::vector<VkSurfaceKHR> surfaces_queried; // by the format query
    std::vector<HWND> surface_windows;
    std::vector<VkInstance> instances_destroyed;
    void* families2_array = nullptr; // the array the last filled query wrote to
};

// Reset between tests (keeps nothing of the last one).
FakeVulkan& fake_vulkan();

// The fake instance the fake creates, and the fake GPU handles (index i).
VkInstance fake_instance();
VkPhysicalDevice fake_gpu(size_t index);

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_get_instance_proc(VkInstance instance,
                                                                const char* name);

} // namespace nx::test
