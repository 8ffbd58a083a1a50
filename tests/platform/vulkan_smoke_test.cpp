// Proves the platform stack the renderer stands on: the system's Vulkan
// loader reached at run time, a device on the software driver, a cleared
// image read back, and the host-side validation layer reporting into our
// debug messenger (any validation error fails the test).
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>
#include <windows.h>

namespace {

struct Messages {
    std::mutex mutex;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data,
                                          void* user) {
    auto* messages = static_cast<Messages*>(user);
    std::lock_guard lock(messages->mutex);
    const std::string text = data && data->pMessage ? data->pMessage : "(no text)";
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
        messages->errors.push_back(text);
    else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT)
        messages->warnings.push_back(text);
    return VK_FALSE;
}

#define NX_VK_INSTANCE_FUNCTIONS(X)                                                                \
    X(vkDestroyInstance)                                                                           \
    X(vkEnumeratePhysicalDevices)                                                                  \
    X(vkGetPhysicalDeviceProperties)                                                               \
    X(vkGetPhysicalDeviceQueueFamilyProperties)                                                    \
    X(vkGetPhysicalDeviceMemoryProperties)                                                         \
    X(vkCreateDevice)                                                                              \
    X(vkGetDeviceProcAddr)                                                                         \
    X(vkCreateDebugUtilsMessengerEXT)                                                              \
    X(vkDestroyDebugUtilsMessengerEXT)

#define NX_VK_DEVICE_FUNCTIONS(X)                                                                  \
    X(vkDestroyDevice)                                                                             \
    X(vkGetDeviceQueue)                                                                            \
    X(vkCreateImage)                                                                               \
    X(vkDestroyImage)                                                                              \
    X(vkGetImageMemoryRequirements)                                                                \
    X(vkBindImageMemory)                                                                           \
    X(vkCreateBuffer)                                                                              \
    X(vkDestroyBuffer)                                                                             \
    X(vkGetBufferMemoryRequirements)                                                               \
    X(vkBindBufferMemory)                                                                          \
    X(vkAllocateMemory)                                                                            \
    X(vkFreeMemory)                                                                                \
    X(vkMapMemory)                                                                                 \
    X(vkUnmapMemory)                                                                               \
    X(vkCreateCommandPool)                                                                         \
    X(vkDestroyCommandPool)                                                                        \
    X(vkAllocateCommandBuffers)                                                                    \
    X(vkBeginCommandBuffer)                                                                        \
    X(vkEndCommandBuffer)                                                                          \
    X(vkCmdPipelineBarrier)                                                                        \
    X(vkCmdClearColorImage)                                                                        \
    X(vkCmdCopyImageToBuffer)                                                                      \
    X(vkCreateFence)                                                                               \
    X(vkDestroyFence)                                                                              \
    X(vkQueueSubmit)                                                                               \
    X(vkWaitForFences)

// An instance with a debug messenger and a device on the software driver.
class VulkanStack : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the system's loader, reached at run time.
        library_ = LoadLibraryW(L"vulkan-1.dll");
        ASSERT_NE(library_, nullptr) << "vulkan-1.dll, Windows error " << GetLastError();
        get_instance_proc_ = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
            reinterpret_cast<void*>(GetProcAddress(library_, "vkGetInstanceProcAddr")));
        ASSERT_NE(get_instance_proc_, nullptr);
        ASSERT_NO_FATAL_FAILURE(create_instance());
        ASSERT_NO_FATAL_FAILURE(create_device());
    }

    void TearDown() override {
        if (device_) vkDestroyDevice(device_, nullptr);
        if (messenger_) vkDestroyDebugUtilsMessengerEXT(instance_, messenger_, nullptr);
        if (instance_) vkDestroyInstance(instance_, nullptr);
        // Destruction is checked too (leaked objects, for one).
        for (const std::string& error : errors()) ADD_FAILURE() << "validation: " << error;
    }

    void create_instance() {
        auto enumerate_layers = reinterpret_cast<PFN_vkEnumerateInstanceLayerProperties>(
            get_instance_proc_(nullptr, "vkEnumerateInstanceLayerProperties"));
        auto create =
            reinterpret_cast<PFN_vkCreateInstance>(get_instance_proc_(nullptr, "vkCreateInstance"));
        ASSERT_NE(create, nullptr);
        ASSERT_NE(enumerate_layers, nullptr);
        uint32_t count = 0;
        enumerate_layers(&count, nullptr);
        std::vector<VkLayerProperties> layers(count);
        enumerate_layers(&count, layers.data());
        std::string names;
        for (const VkLayerProperties& layer : layers) names += std::string(layer.layerName) + " ";
        std::printf("instance layers offered: %s\n", names.empty() ? "(none)" : names.c_str());

        VkApplicationInfo application{};

        application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        application.pApplicationName = "platform smoke test";
        application.apiVersion = VK_API_VERSION_1_1;
        const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
        VkDebugUtilsMessengerCreateInfoEXT messenger{};
        messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                    VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        messenger.pfnUserCallback = on_message;
        messenger.pUserData = &messages_;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pNext = &messenger; // also covers creation and destruction
        info.pApplicationInfo = &application;
        info.enabledExtensionCount = 1;
        info.ppEnabledExtensionNames = extensions;
        ASSERT_EQ(create(&info, nullptr, &instance_), VK_SUCCESS);

#define NX_LOAD(name)                                                                              \
    name = reinterpret_cast<PFN_##name>(get_instance_proc_(instance_, #name));                     \
    ASSERT_NE(name, nullptr) << #name;
        NX_VK_INSTANCE_FUNCTIONS(NX_LOAD)
#undef NX_LOAD
        ASSERT_EQ(vkCreateDebugUtilsMessengerEXT(instance_, &messenger, nullptr, &messenger_),
                  VK_SUCCESS);
    }

    void create_device() {
        uint32_t count = 0;
        ASSERT_EQ(vkEnumeratePhysicalDevices(instance_, &count, nullptr), VK_SUCCESS);
        std::vector<VkPhysicalDevice> devices(count);
        ASSERT_EQ(vkEnumeratePhysicalDevices(instance_, &count, devices.data()), VK_SUCCESS);
        for (VkPhysicalDevice device : devices) {
            VkPhysicalDeviceProperties properties;
            vkGetPhysicalDeviceProperties(device, &properties);
            std::printf("physical device: %s\n", properties.deviceName);
            if (std::strstr(properties.deviceName, "llvmpipe")) physical_ = device;
        }
        ASSERT_NE(physical_, nullptr) << "no lavapipe device among " << count;

        uint32_t families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(physical_, &families, nullptr);
        std::vector<VkQueueFamilyProperties> family_properties(families);
        vkGetPhysicalDeviceQueueFamilyProperties(physical_, &families, family_properties.data());
        family_ = UINT32_MAX;
        for (uint32_t i = 0; i < families && family_ == UINT32_MAX; ++i)
            if (family_properties[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) family_ = i;
        ASSERT_NE(family_, UINT32_MAX);

        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue{};
        queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue.queueFamilyIndex = family_;
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        VkDeviceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        info.queueCreateInfoCount = 1;
        info.pQueueCreateInfos = &queue;
        ASSERT_EQ(vkCreateDevice(physical_, &info, nullptr, &device_), VK_SUCCESS);
#define NX_LOAD(name)                                                                              \
    name = reinterpret_cast<PFN_##name>(vkGetDeviceProcAddr(device_, #name));                      \
    ASSERT_NE(name, nullptr) << #name;
        NX_VK_DEVICE_FUNCTIONS(NX_LOAD)
#undef NX_LOAD
        vkGetDeviceQueue(device_, family_, 0, &queue_);
    }

    uint32_t memory_type(uint32_t allowed, VkMemoryPropertyFlags wanted) {
        VkPhysicalDeviceMemoryProperties memory;
        vkGetPhysicalDeviceMemoryProperties(physical_, &memory);
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
            if ((allowed & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted)
                return i;
        return UINT32_MAX;
    }

    // Memory of a type with the wanted properties for these requirements;
    // null when there is none or the allocation fails.
    VkDeviceMemory allocate(const VkMemoryRequirements& needs, VkMemoryPropertyFlags wanted) {
        VkMemoryAllocateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        info.allocationSize = needs.size;
        info.memoryTypeIndex = memory_type(needs.memoryTypeBits, wanted);
        VkDeviceMemory memory = VK_NULL_HANDLE;
        if (info.memoryTypeIndex == UINT32_MAX ||
            vkAllocateMemory(device_, &info, nullptr, &memory) != VK_SUCCESS)
            return VK_NULL_HANDLE;
        return memory;
    }

    std::vector<std::string> errors() {
        std::lock_guard lock(messages_.mutex);
        return messages_.errors;
    }

    HMODULE library_ = nullptr;
    PFN_vkGetInstanceProcAddr get_instance_proc_ = nullptr;
    VkInstance instance_ = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    uint32_t family_ = 0;
    Messages messages_;

#define NX_DECLARE(name) PFN_##name name = nullptr;
    NX_VK_INSTANCE_FUNCTIONS(NX_DECLARE)
    NX_VK_DEVICE_FUNCTIONS(NX_DECLARE)
#undef NX_DECLARE
};

TEST_F(VulkanStack, ClearsAnImageAndReadsThePixelsBack) {
    constexpr uint32_t kWidth = 64, kHeight = 32;
    VkImageCreateInfo image_info{};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    image_info.extent = {kWidth, kHeight, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image;
    ASSERT_EQ(vkCreateImage(device_, &image_info, nullptr, &image), VK_SUCCESS);
    VkMemoryRequirements image_needs;
    vkGetImageMemoryRequirements(device_, image, &image_needs);
    VkDeviceMemory image_memory = allocate(image_needs, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    ASSERT_NE(image_memory, VK_NULL_HANDLE);
    ASSERT_EQ(vkBindImageMemory(device_, image, image_memory, 0), VK_SUCCESS);

    const VkDeviceSize bytes = kWidth * kHeight * 4;
    VkBufferCreateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = bytes;
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer;
    ASSERT_EQ(vkCreateBuffer(device_, &buffer_info, nullptr, &buffer), VK_SUCCESS);
    VkMemoryRequirements buffer_needs;
    vkGetBufferMemoryRequirements(device_, buffer, &buffer_needs);
    VkDeviceMemory buffer_memory = allocate(buffer_needs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                              VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    ASSERT_NE(buffer_memory, VK_NULL_HANDLE);
    ASSERT_EQ(vkBindBufferMemory(device_, buffer, buffer_memory, 0), VK_SUCCESS);

    VkCommandPoolCreateInfo pool_info{};

    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool_info.queueFamilyIndex = family_;
    VkCommandPool pool;
    ASSERT_EQ(vkCreateCommandPool(device_, &pool_info, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo command_info{};
    command_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    command_info.commandPool = pool;
    command_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    command_info.commandBufferCount = 1;
    VkCommandBuffer commands;
    ASSERT_EQ(vkAllocateCommandBuffers(device_, &command_info, &commands), VK_SUCCESS);

    VkCommandBufferBeginInfo begin{};

    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    ASSERT_EQ(vkBeginCommandBuffer(commands, &begin), VK_SUCCESS);
    const VkImageSubresourceRange whole{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageMemoryBarrier to_clear{};
    to_clear.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    to_clear.srcAccessMask = 0;
    to_clear.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_clear.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    to_clear.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    to_clear.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_clear.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_clear.image = image;
    to_clear.subresourceRange = whole;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &to_clear);
    // Values that are exact in 8-bit UNORM: 51, 102, 204, 255.
    VkClearColorValue color{};
    color.float32[0] = 51.0f / 255.0f;
    color.float32[1] = 102.0f / 255.0f;
    color.float32[2] = 204.0f / 255.0f;
    color.float32[3] = 1.0f;
    vkCmdClearColorImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &whole);
    VkImageMemoryBarrier to_copy = to_clear;
    to_copy.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_copy.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    to_copy.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    to_copy.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &to_copy);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {kWidth, kHeight, 1};
    vkCmdCopyImageToBuffer(commands, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1,
                           &region);
    VkBufferMemoryBarrier to_host{};
    to_host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    to_host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_host.buffer = buffer;
    to_host.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                         nullptr, 1, &to_host, 0, nullptr);
    ASSERT_EQ(vkEndCommandBuffer(commands), VK_SUCCESS);

    VkFenceCreateInfo fence_info{};

    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence;
    ASSERT_EQ(vkCreateFence(device_, &fence_info, nullptr, &fence), VK_SUCCESS);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    ASSERT_EQ(vkQueueSubmit(queue_, 1, &submit, fence), VK_SUCCESS);
    ASSERT_EQ(vkWaitForFences(device_, 1, &fence, VK_TRUE, 30ull * 1000 * 1000 * 1000), VK_SUCCESS);

    void* mapped = nullptr;
    ASSERT_EQ(vkMapMemory(device_, buffer_memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
    const auto* pixels = static_cast<const unsigned char*>(mapped);
    int wrong = 0;
    for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
        const unsigned char* p = pixels + i * 4;
        if (p[0] != 51 || p[1] != 102 || p[2] != 204 || p[3] != 255) {
            if (wrong++ < 4)
                ADD_FAILURE() << "pixel " << i << ": " << int(p[0]) << "," << int(p[1]) << ","
                              << int(p[2]) << "," << int(p[3]);
        }
    }
    EXPECT_EQ(wrong, 0);
    vkUnmapMemory(device_, buffer_memory);

    vkDestroyFence(device_, fence, nullptr);
    vkDestroyCommandPool(device_, pool, nullptr);
    vkDestroyBuffer(device_, buffer, nullptr);
    vkFreeMemory(device_, buffer_memory, nullptr);
    vkDestroyImage(device_, image, nullptr);
    vkFreeMemory(device_, image_memory, nullptr);
}

// The layer is really there: a deliberate misuse reaches the messenger.
TEST_F(VulkanStack, ValidationReportsAMisuse) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 0; // a buffer must have a size
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    const VkResult result = vkCreateBuffer(device_, &info, nullptr, &buffer);
    if (result == VK_SUCCESS && buffer) vkDestroyBuffer(device_, buffer, nullptr);
    const std::vector<std::string> seen = errors();
    bool reported = false;
    for (const std::string& error : seen)
        reported |= error.find("VUID-VkBufferCreateInfo-size-00912") != std::string::npos;
    EXPECT_TRUE(reported) << "the validation layer is not active (VK_INSTANCE_LAYERS), "
                          << seen.size() << " errors seen";
    std::lock_guard lock(messages_.mutex);
    messages_.errors.clear(); // the expected report must not fail the teardown
}

} // namespace
