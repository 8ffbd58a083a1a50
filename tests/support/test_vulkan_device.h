#pragma once
// A small Vulkan device for tests on the software driver: the system's loader
// reached at run time, an instance whose debug messenger collects what the
// validation layer reports, lavapipe with one graphics queue, and the few
// helpers the tests share (memory, host-visible buffers, one-shot commands).
// Every validation error fails the test when the device is destroyed.
#include <mutex>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>
#include <windows.h>

namespace nx::test {

class TestVulkanDevice {
public:
    TestVulkanDevice() = default;
    TestVulkanDevice(const TestVulkanDevice&) = delete; // the messenger holds `this`
    TestVulkanDevice& operator=(const TestVulkanDevice&) = delete;

    // Both steps end with a fatal failure when a piece is missing; call them
    // under ASSERT_NO_FATAL_FAILURE. `application` names the instance and
    // `print` lists the layers and devices offered in the test's output.
    // `api_version` is the instance's; `next` chains feature structures
    // into the device's create info.
    void create_instance(const char* application = "vorelin test", bool print = false,
                         uint32_t api_version = VK_API_VERSION_1_1);
    void create_device(const VkPhysicalDeviceFeatures* features = nullptr,
                       const void* next = nullptr);
    void create(const char* application = "vorelin test", bool print = false);
    // Vulkan 1.3 with dynamic rendering, for passes begun as the renderer
    // begins them.
    void create_with_dynamic_rendering(const char* application = "vorelin test");

    // Device, messenger, instance; then one failure per validation error,
    // destruction included (leaked objects, for one).
    void destroy();

    std::vector<std::string> errors();
    void clear_errors();

    template <typename F> F instance_fn(const char* name) const {
        return reinterpret_cast<F>(get_instance_proc(instance, name));
    }
    template <typename F> F device_fn(const char* name) const {
        return reinterpret_cast<F>(get_device_proc(device, name));
    }

    uint32_t memory_type(uint32_t allowed, VkMemoryPropertyFlags wanted) const;
    // Memory of a type with the wanted properties for these requirements;
    // null when there is none or the allocation fails.
    VkDeviceMemory allocate(const VkMemoryRequirements& needs, VkMemoryPropertyFlags wanted) const;

    // A buffer bound to host-visible, coherent memory; null handles on failure.
    struct HostBuffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
    };
    HostBuffer host_buffer(VkDeviceSize size, VkBufferUsageFlags usage) const;
    void destroy(const HostBuffer& buffer) const;

    // A pool with one primary command buffer and a fence to wait on.
    struct Commands {
        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer buffer = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
    };
    Commands commands(VkCommandPoolCreateFlags flags = 0) const;
    VkResult begin_one_shot(const Commands& commands) const;
    // Ends the buffer, submits it and waits; the fence is reset for the next use.
    VkResult submit_and_wait(const Commands& commands) const;
    void destroy(const Commands& commands) const;

    HMODULE library = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    PFN_vkGetInstanceProcAddr get_instance_proc = nullptr;
    PFN_vkGetDeviceProcAddr get_device_proc = nullptr;

    // What the messenger saw, for the tests that look at it.
    std::mutex mutex;
    std::vector<std::string> error_messages;
    std::vector<std::string> warning_messages;
};

} // namespace nx::test
