// A host Vulkan made of fakes for the guest bridge's tests: it lists what a
// test says (instance and device extensions, GPUs, queue families, surface
// formats, the surface's capabilities and present modes, memory types),
// records what reaches it (the instance and device creations, the instance
// each lookup named, the surfaces, swapchains, images, memory and semaphores
// made and destroyed, every acquire) and answers creations and acquires as
// told. No driver is involved. The swapchain side may be called from several
// threads: it works under fake_lock().
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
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

struct SwapchainCreateCall {
    VkSwapchainCreateInfoKHR info;  // as the host received it
    std::vector<uint32_t> families; // the list it pointed at, read during the call
    VkSwapchainKHR made;            // null when the creation failed
};

struct AcquireCall {
    VkSwapchainKHR swapchain;
    uint64_t timeout;
    VkSemaphore semaphore;
    VkFence fence;
};

struct PresentCall {
    VkQueue queue;
    std::vector<VkSemaphore> waits;
    std::vector<VkSwapchainKHR> swapchains;
    std::vector<uint32_t> indices;
    VkResult* results;
};

struct SubmitCall {
    VkQueue queue;
    std::vector<VkSemaphore> waits;
    std::vector<VkPipelineStageFlags> stages;
    std::vector<VkCommandBuffer> command_buffers;
    std::vector<VkSemaphore> signals;
    VkFence fence;
};

// A command recorded into a command buffer: a barrier (its image barriers),
// an image copy or an image-to-buffer copy.
struct RecordedCommand {
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    enum Kind { Barrier, CopyImage, CopyToBuffer } kind = Barrier;
    VkPipelineStageFlags src_stage = 0, dst_stage = 0;
    std::vector<VkImageMemoryBarrier> barriers;
    VkImage src = VK_NULL_HANDLE, dst = VK_NULL_HANDLE;
    VkImageCopy region{};
    VkBufferImageCopy buffer_region{};
};

// What lavapipe under Wine answers for the game window.
VkSurfaceCapabilitiesKHR lavapipe_surface();
// Type 0 host-visible and coherent, type 1 device-local.
VkPhysicalDeviceMemoryProperties two_memory_types();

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
    VkSurfaceCapabilitiesKHR surface_caps = lavapipe_surface();
    std::vector<VkPresentModeKHR> present_modes{
        VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR,
        VK_PRESENT_MODE_FIFO_RELAXED_KHR};
    uint32_t swapchain_images = 0;          // images of a new swapchain; 0: as many as asked
    std::deque<VkResult> create_swapchain;  // answers of the next creations, then success
    std::deque<VkResult> acquire_answers;   // of the next acquires, then success
    std::deque<VkResult> semaphore_answers; // of the next semaphore creations, then success
    uint32_t acquire_index = 0;             // the host index every acquire gives (mod images)
    VkPhysicalDeviceMemoryProperties memory = two_memory_types();
    uint32_t image_memory_bits = 0x3;

    std::vector<SwapchainCreateCall> swapchain_creates;
    std::vector<VkSwapchainKHR> swapchains_destroyed;
    std::map<VkSwapchainKHR, std::vector<VkImage>> swapchain_images_of;
    std::vector<AcquireCall> acquires;
    std::vector<VkSwapchainKHR> images_asked; // the swapchain of each vkGetSwapchainImagesKHR
    std::vector<VkSwapchainKHR> status_asked; // of each vkGetSwapchainStatusKHR
    std::vector<VkImageCreateInfo> images_made;
    std::vector<uint32_t> memory_types; // of each allocation
    std::set<uint64_t> live;            // images, memory, semaphores, swapchains
    uint64_t device_idles = 0;

    std::vector<VkSurfaceKHR> surfaces_made;
    std::vector<VkSurfaceKHR> surfaces_destroyed;
    std::vector<VkSurfaceKHR> surfaces_queried; // by the format query
    std::vector<HWND> surface_windows;
    std::vector<VkInstance> instances_destroyed;

    // Queues, command buffers, fences and presents.
    std::deque<VkResult> present_answers; // of the next presents, then success
    std::deque<VkResult> submit_answers;  // of the next submissions, then success
    uint32_t buffer_memory_bits = 0x3;
    VkResult map_result = VK_SUCCESS;
    uint8_t captured_pixel[4] = {10, 20, 30, 255}; // what an image-to-buffer copy writes
    std::vector<PresentCall> presents;
    std::vector<SubmitCall> submits;
    std::vector<RecordedCommand> recorded;
    std::vector<uint32_t> pool_families; // of each command pool made
    std::vector<VkFence> fence_waits;    // every fence waited for, in order
    std::vector<VkFence> fences_made;
    std::vector<VkCommandBuffer> command_buffers_made;
    uint64_t queue_idles = 0;
    // Called outside the fake's lock as each present, fence wait and acquire
    // runs (a test's clock moves there).
    void (*on_present)() = nullptr;
    void (*on_fence_wait)() = nullptr;
    void (*on_acquire)() = nullptr;
    void* families2_array = nullptr; // the array the last filled query wrote to
};

// Reset between tests (keeps nothing of the last one).
FakeVulkan& fake_vulkan();
// Held by the fake's swapchain side; a test reading the fake while guest
// threads call it holds it too.
std::mutex& fake_lock();

// The queue the fake's vkGetDeviceQueue gives.
VkQueue fake_queue(uint32_t family, uint32_t index);

// The fake instance the fake creates, and the fake GPU handles (index i).
VkInstance fake_instance();
VkPhysicalDevice fake_gpu(size_t index);

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_get_instance_proc(VkInstance instance,
                                                                const char* name);

} // namespace nx::test
