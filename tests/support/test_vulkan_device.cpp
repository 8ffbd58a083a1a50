/*
 * Builds a Vulkan instance and device for tests from function pointers looked up by name, with no
 * link to the loader. create_instance must succeed before create_device, since the second uses the
 * physical device and the lookup functions found by the first. The helpers then need the live
 * device, and whatever they return goes back through the matching destroy overload before the
 * final destroy(). Validation messages arrive through on_message into lists guarded by the mutex,
 * and destroy() turns the collected errors into test failures.
 */
#include "tests/support/test_vulkan_device.h"

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

namespace nx::test {
namespace {

// Sorts a message into the error or warning list of the object passed as pUserData. Vulkan may
// call this on whichever thread made the offending call, hence the lock.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data,
                                          void* user) {
    auto* vk = static_cast<TestVulkanDevice*>(user);
    std::lock_guard lock(vk->mutex);
    const std::string text = data && data->pMessage ? data->pMessage : "(no text)";
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
        vk->error_messages.push_back(text);
    else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT)
        vk->warning_messages.push_back(text);
    // VK_FALSE lets the Vulkan call that caused the message carry on; VK_TRUE would ask for it to
    // be aborted.
    return VK_FALSE;
}

} // namespace

void TestVulkanDevice::create_instance(const char* application, bool print, uint32_t api_version) {
    // Only the system's loader, reached at run time.
    library = LoadLibraryW(L"vulkan-1.dll");
    ASSERT_NE(library, nullptr) << "vulkan-1.dll, Windows error " << GetLastError();
    get_instance_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
        reinterpret_cast<void*>(GetProcAddress(library, "vkGetInstanceProcAddr")));
    ASSERT_NE(get_instance_proc, nullptr);
    // The instance handle is still null here, which is what vkGetInstanceProcAddr expects for
    // commands such as vkCreateInstance that exist before an instance.
    auto create = instance_fn<PFN_vkCreateInstance>("vkCreateInstance");
    ASSERT_NE(create, nullptr);
    if (print) {
        auto enumerate_layers = instance_fn<PFN_vkEnumerateInstanceLayerProperties>(
            "vkEnumerateInstanceLayerProperties");
        ASSERT_NE(enumerate_layers, nullptr);
        uint32_t count = 0;
        // The first call, with a null array, only fetches the count; the second fills the vector
        // sized from it. The device and queue family queries below follow the same pattern.
        enumerate_layers(&count, nullptr);
        std::vector<VkLayerProperties> layers(count);
        enumerate_layers(&count, layers.data());
        std::string names;
        for (const VkLayerProperties& layer : layers) names += std::string(layer.layerName) + " ";
        std::printf("instance layers offered: %s\n", names.empty() ? "(none)" : names.c_str());
    }

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = application;
    app.apiVersion = api_version;
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkDebugUtilsMessengerCreateInfoEXT messenger_info{};
    messenger_info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    messenger_info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger_info.pfnUserCallback = on_message;
    // The messenger keeps this address until it is destroyed, so the object must stay in place and
    // outlive it.
    messenger_info.pUserData = this;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pNext = &messenger_info; // also covers creation and destruction
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = extensions;
    ASSERT_EQ(create(&info, nullptr, &instance), VK_SUCCESS);
    // From here on instance_fn passes the live instance, so instance-level and extension commands
    // can be resolved.
    get_device_proc = instance_fn<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr");
    ASSERT_NE(get_device_proc, nullptr);
    auto create_messenger =
        instance_fn<PFN_vkCreateDebugUtilsMessengerEXT>("vkCreateDebugUtilsMessengerEXT");
    ASSERT_NE(create_messenger, nullptr);
    ASSERT_EQ(create_messenger(instance, &messenger_info, nullptr, &messenger), VK_SUCCESS);

    auto enumerate = instance_fn<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices");
    auto properties =
        instance_fn<PFN_vkGetPhysicalDeviceProperties>("vkGetPhysicalDeviceProperties");
    ASSERT_NE(enumerate, nullptr);
    ASSERT_NE(properties, nullptr);
    uint32_t count = 0;
    ASSERT_EQ(enumerate(instance, &count, nullptr), VK_SUCCESS);
    std::vector<VkPhysicalDevice> devices(count);
    ASSERT_EQ(enumerate(instance, &count, devices.data()), VK_SUCCESS);
    for (VkPhysicalDevice candidate : devices) {
        VkPhysicalDeviceProperties p;
        properties(candidate, &p);
        if (print) std::printf("physical device: %s\n", p.deviceName);
        // Lavapipe reports a device name containing "llvmpipe". The loop does not stop at a match,
        // so the last matching device is used; with none, physical stays null and the assertion
        // below fails.
        if (std::strstr(p.deviceName, "llvmpipe")) physical = candidate;
    }
    ASSERT_NE(physical, nullptr) << "no lavapipe device among " << count;
}

// Creates a logical device with one queue from the first graphics family. When `next` holds a
// VkPhysicalDeviceFeatures2, `features` must be null, because Vulkan forbids giving both.
void TestVulkanDevice::create_device(const VkPhysicalDeviceFeatures* features, const void* next) {
    auto family_properties = instance_fn<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(
        "vkGetPhysicalDeviceQueueFamilyProperties");
    auto create = instance_fn<PFN_vkCreateDevice>("vkCreateDevice");
    ASSERT_NE(family_properties, nullptr);
    ASSERT_NE(create, nullptr);
    uint32_t families = 0;
    family_properties(physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> offered(families);
    family_properties(physical, &families, offered.data());
    // If family 0 offers only transfer and family 1 offers graphics, the loop stops at 1. If none
    // offers graphics, it stops at the count, which the assertion rejects. The chosen index is
    // kept because command pools must be created for the same family as the queue.
    family = 0;
    while (family < families && !(offered[family].queueFlags & VK_QUEUE_GRAPHICS_BIT)) ++family;
    ASSERT_LT(family, families);

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.pNext = next;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue_info;
    info.pEnabledFeatures = features;
    ASSERT_EQ(create(physical, &info, nullptr, &device), VK_SUCCESS);
    // Only one queue was requested, so its index within the family is 0.
    device_fn<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(device, family, 0, &queue);
}

void TestVulkanDevice::create(const char* application, bool print) {
    // A fatal failure only returns from the function it occurs in. The macro makes this function
    // return too, so create_device does not run with a null physical device or lookup function.
    ASSERT_NO_FATAL_FAILURE(create_instance(application, print));
    ASSERT_NO_FATAL_FAILURE(create_device());
}

void TestVulkanDevice::create_with_dynamic_rendering(const char* application) {
    ASSERT_NO_FATAL_FAILURE(create_instance(application, false, VK_API_VERSION_1_3));
    VkPhysicalDeviceVulkan13Features features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    // Dynamic rendering is core in Vulkan 1.3, so no device extension is listed, but the feature
    // still has to be switched on. The structure is only read during device creation, so a local
    // one is enough.
    features.dynamicRendering = VK_TRUE;
    ASSERT_NO_FATAL_FAILURE(create_device(nullptr, &features));
}

// Each handle is checked and then nulled, so a repeated call, or one after a partly failed
// creation, skips what is not there. The device and messenger go before the instance because they
// are its children. Buffers, pools and other device objects must be gone already, or the
// validation layer may report them as leaked.
void TestVulkanDevice::destroy() {
    if (device) device_fn<PFN_vkDestroyDevice>("vkDestroyDevice")(device, nullptr);
    if (messenger)
        instance_fn<PFN_vkDestroyDebugUtilsMessengerEXT>("vkDestroyDebugUtilsMessengerEXT")(
            instance, messenger, nullptr);
    if (instance) instance_fn<PFN_vkDestroyInstance>("vkDestroyInstance")(instance, nullptr);
    device = VK_NULL_HANDLE;
    messenger = VK_NULL_HANDLE;
    instance = VK_NULL_HANDLE;
    physical = VK_NULL_HANDLE;
    queue = VK_NULL_HANDLE;
    // Read after the instance is gone, so messages raised during destruction count as well.
    // errors() returns a copy, so the mutex is not held while failures are recorded.
    for (const std::string& error : errors()) ADD_FAILURE() << "validation: " << error;
    clear_errors();
}

std::vector<std::string> TestVulkanDevice::errors() {
    std::lock_guard lock(mutex);
    return error_messages;
}

void TestVulkanDevice::clear_errors() {
    std::lock_guard lock(mutex);
    error_messages.clear();
}

// Returns the first memory type that `allowed` permits and that has all the wanted flags, or
// UINT32_MAX. With allowed = 0b1010, types 0 and 2 are skipped; if type 1 is only device-local and
// type 3 is host-visible and coherent, a request for those two flags returns 3. Vulkan has at most
// 32 memory types, so the shift stays in range and UINT32_MAX cannot be a real index.
uint32_t TestVulkanDevice::memory_type(uint32_t allowed, VkMemoryPropertyFlags wanted) const {
    VkPhysicalDeviceMemoryProperties memory;
    instance_fn<PFN_vkGetPhysicalDeviceMemoryProperties>("vkGetPhysicalDeviceMemoryProperties")(
        physical, &memory);
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
        if ((allowed & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted)
            return i;
    return UINT32_MAX;
}

VkDeviceMemory TestVulkanDevice::allocate(const VkMemoryRequirements& needs,
                                          VkMemoryPropertyFlags wanted) const {
    VkMemoryAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    info.allocationSize = needs.size;
    info.memoryTypeIndex = memory_type(needs.memoryTypeBits, wanted);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // The test for UINT32_MAX comes first, so vkAllocateMemory is not called with an invalid type
    // index.
    if (info.memoryTypeIndex == UINT32_MAX || device_fn<PFN_vkAllocateMemory>("vkAllocateMemory")(
                                                  device, &info, nullptr, &memory) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return memory;
}

TestVulkanDevice::HostBuffer TestVulkanDevice::host_buffer(VkDeviceSize size,
                                                           VkBufferUsageFlags usage) const {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    HostBuffer made;
    if (device_fn<PFN_vkCreateBuffer>("vkCreateBuffer")(device, &info, nullptr, &made.buffer) !=
        VK_SUCCESS)
        return {};
    // The required size can be larger than the requested one, so the allocation follows `needs`
    // rather than `size`.
    VkMemoryRequirements needs;
    device_fn<PFN_vkGetBufferMemoryRequirements>("vkGetBufferMemoryRequirements")(
        device, made.buffer, &needs);
    // Coherent memory lets tests read and write the mapping without explicit flush or invalidate
    // calls.
    made.memory =
        allocate(needs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (!made.memory || device_fn<PFN_vkBindBufferMemory>("vkBindBufferMemory")(
                            device, made.buffer, made.memory, 0) != VK_SUCCESS) {
        // destroy skips null handles, so this cleans up whether the allocation or the binding
        // failed.
        destroy(made);
        return {};
    }
    return made;
}

// The GPU must have finished with the buffer. The caller's struct keeps its old handle values, so
// it must not be passed in again.
void TestVulkanDevice::destroy(const HostBuffer& buffer) const {
    if (buffer.buffer)
        device_fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(device, buffer.buffer, nullptr);
    if (buffer.memory) device_fn<PFN_vkFreeMemory>("vkFreeMemory")(device, buffer.memory, nullptr);
}

TestVulkanDevice::Commands TestVulkanDevice::commands(VkCommandPoolCreateFlags flags) const {
    Commands made;
    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool_info.flags = flags;
    pool_info.queueFamilyIndex = family;
    VkCommandBufferAllocateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    buffer_info.commandBufferCount = 1;
    // No flags are set, so the fence starts unsignaled, as vkQueueSubmit requires.
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (device_fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(device, &pool_info, nullptr,
                                                                  &made.pool) != VK_SUCCESS)
        return {};
    buffer_info.commandPool = made.pool;
    if (device_fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(
            device, &buffer_info, &made.buffer) != VK_SUCCESS ||
        device_fn<PFN_vkCreateFence>("vkCreateFence")(device, &fence_info, nullptr, &made.fence) !=
            VK_SUCCESS) {
        // Destroying the pool also frees a command buffer already allocated from it; the fence is
        // still null if the allocation was what failed.
        destroy(made);
        return {};
    }
    return made;
}

// Starts recording for a single submission. To record the same buffer again, the pool must have
// been created with VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT or be reset first; the default
// flags of commands() do not include that bit.
VkResult TestVulkanDevice::begin_one_shot(const Commands& commands) const {
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    return device_fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(commands.buffer, &begin);
}

// Each step runs only if the previous one succeeded, and the first other result is returned. The
// buffer must be recording, so begin_one_shot comes first.
VkResult TestVulkanDevice::submit_and_wait(const Commands& commands) const {
    VkResult result = device_fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(commands.buffer);
    if (result != VK_SUCCESS) return result;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands.buffer;
    result = device_fn<PFN_vkQueueSubmit>("vkQueueSubmit")(queue, 1, &submit, commands.fence);
    if (result != VK_SUCCESS) return result;
    // The limit is in nanoseconds: 30,000,000,000 is 30 seconds. When it runs out, VK_TIMEOUT is
    // returned and the fence is not reset; the GPU may still be using the buffer, so it cannot be
    // reused or destroyed yet.
    result = device_fn<PFN_vkWaitForFences>("vkWaitForFences")(device, 1, &commands.fence, VK_TRUE,
                                                               30'000'000'000ull);
    if (result != VK_SUCCESS) return result;
    return device_fn<PFN_vkResetFences>("vkResetFences")(device, 1, &commands.fence);
}

void TestVulkanDevice::destroy(const Commands& commands) const {
    if (commands.fence)
        device_fn<PFN_vkDestroyFence>("vkDestroyFence")(device, commands.fence, nullptr);
    // The command buffer needs no call of its own, as it is freed with its pool.
    if (commands.pool)
        device_fn<PFN_vkDestroyCommandPool>("vkDestroyCommandPool")(device, commands.pool, nullptr);
}

} // namespace nx::test
