// The renderer's one Vulkan context: instance, GPU, device and queue, and the
// device-level objects made with them. Made once, on the first replayed
// submit or present, and never destroyed.
#pragma once

#include <cstdint>
#include <mutex>

#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx::nvn {

// The 256 MiB upload buffer, persistently mapped.
struct UploadBufferState {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t* mapped = nullptr;
    uint64_t size = 0;           // of the buffer, bytes
    uint32_t capacity_units = 0; // of 256 MiB
    uint64_t bump_offset = 0;    // synchronous mode
    uint64_t device_address = 0; // descriptor-buffer mode, else 0
};

struct VulkanContext {
    // The loader's entry points, kept beside the function table.
    PFN_vkGetInstanceProcAddr get_instance_proc = nullptr;
    PFN_vkEnumerateInstanceExtensionProperties enumerate_instance_extensions = nullptr;
    PFN_vkCreateInstance create_instance = nullptr;
    PFN_vkEnumeratePhysicalDevices enumerate_physical_devices = nullptr;
    PFN_vkCreateDevice create_device = nullptr;

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory_properties{};
    VkDevice device = VK_NULL_HANDLE;
    uint32_t queue_family = UINT32_MAX;
    VkQueue queue = VK_NULL_HANDLE;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkFormat surface_format = VK_FORMAT_B8G8R8A8_UNORM; // the swapchain's, chosen with the surface
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    VkFence submit_fence = VK_NULL_HANDLE;
    VkSemaphore acquire_semaphore = VK_NULL_HANDLE;
    UploadBufferState upload;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    uint32_t descriptor_pool_sets = 0; // given since its last reset
    VkPhysicalDeviceFeatures enabled_features{};
    uint32_t depth_clip_control = 0;
    bool astc_native = false;
    bool timeline_semaphore = false; // the feature survived device creation
    bool descriptor_buffers = false;
    bool mirror_clamp_to_edge = false; // VK_KHR_sampler_mirror_clamp_to_edge enabled
    VkPhysicalDeviceDescriptorBufferPropertiesEXT descriptor_buffer_properties{};
    bool created = false;
    bool attempted = false;
};

// The process's context. Touch it only under the Vulkan mutex.
VulkanContext& vulkan_context();

// Serialises replay and submit, presents, serial waits and device-idle
// waits. Recursive: a holder may call any of them again.
std::recursive_mutex& vulkan_mutex();

// Makes the whole context on the first call; later calls return at once:
// true once created, false after a failed attempt (never retried). The caller
// holds the Vulkan mutex.
bool create_vulkan_device();

VkDevice vk_device(); // null before creation
VkPhysicalDevice vk_physical_device();
VkQueue vk_queue();
uint32_t vk_queue_family();
VkInstance vk_instance();
const VkPhysicalDeviceFeatures& enabled_device_features();
const VkPhysicalDeviceMemoryProperties& vk_memory_properties();
bool depth_clip_control_enabled();
// Whether ASTC textures are sampled natively (else decoded at upload).
bool astc_sampled_natively();
// Whether samplers may use MIRROR_CLAMP_TO_EDGE (its extension is enabled).
bool sampler_mirror_clamp_enabled();

// Waits for the device to go idle under the Vulkan mutex; false when there is
// no device or the wait failed.
bool wait_device_idle();

// Logs "nvn/vk: GPU hang (<step>): stopping" and ends the process at once
// with exit status 4, without exit handlers.
[[noreturn]] void stop_on_gpu_hang(const char* step);

// True for a non-negative result. Otherwise logs "nvn/vk: <command> failed
// (<result>)" and returns false, or stops as a hang on VK_ERROR_DEVICE_LOST.
bool vk_check(VkResult result, const char* command);

} // namespace nx::nvn
