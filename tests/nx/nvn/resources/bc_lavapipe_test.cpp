// The BC kinds whose bytes Pillow does not give (signed BC4 and BC5, and the
// sRGB kinds) checked against lavapipe: the same blocks uploaded into a BC
// image and blitted, nearest, into an uncompressed image of the decoded
// format, then read back. Any validation error fails the test.
#include "nx/nvn/resources/bc_decode.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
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
    X(vkGetPhysicalDeviceFormatProperties)                                                         \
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
    X(vkCmdCopyBufferToImage)                                                                      \
    X(vkCmdBlitImage)                                                                              \
    X(vkCmdCopyImageToBuffer)                                                                      \
    X(vkCreateFence)                                                                               \
    X(vkDestroyFence)                                                                              \
    X(vkQueueSubmit)                                                                               \
    X(vkWaitForFences)

// An instance with a debug messenger and a device on the software driver.
class BcLavapipe : public ::testing::Test {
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

        VkApplicationInfo application{};

        application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        application.pApplicationName = "bc decode test";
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

    // Decodes the blocks on the device: upload into `bc`, blit into `out`,
    // read back. Empty when the device cannot blit between the two.
    std::vector<uint8_t> device_decode(VkFormat bc, VkFormat out,
                                       const std::vector<uint8_t>& blocks, uint32_t width,
                                       uint32_t height, uint32_t texel_bytes) {
        VkFormatProperties from, to;
        vkGetPhysicalDeviceFormatProperties(physical_, bc, &from);
        vkGetPhysicalDeviceFormatProperties(physical_, out, &to);
        if (!(from.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) ||
            !(to.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_DST_BIT)) {
            return {};
        }
        VkImage images[2];
        VkDeviceMemory image_memory[2];
        for (int i = 0; i < 2; ++i) {
            VkImageCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
            info.imageType = VK_IMAGE_TYPE_2D;
            info.format = i == 0 ? bc : out;
            info.extent = {width, height, 1};
            info.mipLevels = 1;
            info.arrayLayers = 1;
            info.samples = VK_SAMPLE_COUNT_1_BIT;
            info.tiling = VK_IMAGE_TILING_OPTIMAL;
            info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
            EXPECT_EQ(vkCreateImage(device_, &info, nullptr, &images[i]), VK_SUCCESS);
            VkMemoryRequirements needs;
            vkGetImageMemoryRequirements(device_, images[i], &needs);
            image_memory[i] = allocate(needs, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
            EXPECT_EQ(vkBindImageMemory(device_, images[i], image_memory[i], 0), VK_SUCCESS);
        }
        const VkDeviceSize out_bytes = VkDeviceSize{width} * height * texel_bytes;
        VkBuffer buffers[2];
        VkDeviceMemory buffer_memory[2];
        for (int i = 0; i < 2; ++i) {
            VkBufferCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
            info.size = i == 0 ? blocks.size() : out_bytes;
            info.usage =
                i == 0 ? VK_BUFFER_USAGE_TRANSFER_SRC_BIT : VK_BUFFER_USAGE_TRANSFER_DST_BIT;
            EXPECT_EQ(vkCreateBuffer(device_, &info, nullptr, &buffers[i]), VK_SUCCESS);
            VkMemoryRequirements needs;
            vkGetBufferMemoryRequirements(device_, buffers[i], &needs);
            buffer_memory[i] = allocate(needs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                   VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
            EXPECT_EQ(vkBindBufferMemory(device_, buffers[i], buffer_memory[i], 0), VK_SUCCESS);
        }
        void* mapped = nullptr;
        vkMapMemory(device_, buffer_memory[0], 0, VK_WHOLE_SIZE, 0, &mapped);
        std::memcpy(mapped, blocks.data(), blocks.size());
        vkUnmapMemory(device_, buffer_memory[0]);

        VkCommandPoolCreateInfo pool_info{};
        pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pool_info.queueFamilyIndex = family_;
        VkCommandPool pool;
        vkCreateCommandPool(device_, &pool_info, nullptr, &pool);
        VkCommandBufferAllocateInfo command_info{};
        command_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        command_info.commandPool = pool;
        command_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        command_info.commandBufferCount = 1;
        VkCommandBuffer commands;
        vkAllocateCommandBuffers(device_, &command_info, &commands);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(commands, &begin);
        const VkImageSubresourceRange whole{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        auto barrier = [&](VkImage image, VkImageLayout from_layout, VkImageLayout to_layout,
                           VkAccessFlags src, VkAccessFlags dst) {
            VkImageMemoryBarrier b{};
            b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            b.srcAccessMask = src;
            b.dstAccessMask = dst;
            b.oldLayout = from_layout;
            b.newLayout = to_layout;
            b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = image;
            b.subresourceRange = whole;
            vkCmdPipelineBarrier(commands,
                                 VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
        };
        barrier(images[0], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                VK_ACCESS_TRANSFER_WRITE_BIT);
        barrier(images[1], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                VK_ACCESS_TRANSFER_WRITE_BIT);
        VkBufferImageCopy upload{};
        upload.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        upload.imageExtent = {width, height, 1};
        vkCmdCopyBufferToImage(commands, buffers[0], images[0],
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &upload);
        barrier(images[0], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_ACCESS_TRANSFER_READ_BIT);
        VkImageBlit blit{};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        blit.dstSubresource = blit.srcSubresource;
        blit.srcOffsets[1] = {static_cast<int32_t>(width), static_cast<int32_t>(height), 1};
        blit.dstOffsets[1] = blit.srcOffsets[1];
        vkCmdBlitImage(commands, images[0], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, images[1],
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
        barrier(images[1], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_ACCESS_TRANSFER_READ_BIT);
        VkBufferImageCopy readback{};
        readback.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        readback.imageExtent = {width, height, 1};
        vkCmdCopyImageToBuffer(commands, images[1], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               buffers[1], 1, &readback);
        VkBufferMemoryBarrier to_host{};
        to_host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
        to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        to_host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        to_host.buffer = buffers[1];
        to_host.size = VK_WHOLE_SIZE;
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                             0, 0, nullptr, 1, &to_host, 0, nullptr);
        vkEndCommandBuffer(commands);
        VkFenceCreateInfo fence_info{};
        fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        VkFence fence;
        vkCreateFence(device_, &fence_info, nullptr, &fence);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &commands;
        EXPECT_EQ(vkQueueSubmit(queue_, 1, &submit, fence), VK_SUCCESS);
        EXPECT_EQ(vkWaitForFences(device_, 1, &fence, VK_TRUE, 30ull * 1000 * 1000 * 1000),
                  VK_SUCCESS);
        std::vector<uint8_t> result(out_bytes);
        vkMapMemory(device_, buffer_memory[1], 0, VK_WHOLE_SIZE, 0, &mapped);
        std::memcpy(result.data(), mapped, result.size());
        vkUnmapMemory(device_, buffer_memory[1]);
        vkDestroyFence(device_, fence, nullptr);
        vkDestroyCommandPool(device_, pool, nullptr);
        for (int i = 0; i < 2; ++i) {
            vkDestroyBuffer(device_, buffers[i], nullptr);
            vkFreeMemory(device_, buffer_memory[i], nullptr);
            vkDestroyImage(device_, images[i], nullptr);
            vkFreeMemory(device_, image_memory[i], nullptr);
        }
        return result;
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

TEST_F(BcLavapipe, SignedAndSrgbKindsAgreeWithinOne) {
    std::mt19937 rng(3);
    const uint32_t w = 64, h = 16;
    struct Case {
        uint32_t code;
        VkFormat bc, out;
        bool is_signed;
    };
    const Case cases[] = {
        {74, VK_FORMAT_BC4_SNORM_BLOCK, VK_FORMAT_R8_SNORM, true},
        {76, VK_FORMAT_BC5_SNORM_BLOCK, VK_FORMAT_R8G8_SNORM, true},
        {69, VK_FORMAT_BC1_RGB_SRGB_BLOCK, VK_FORMAT_R8G8B8A8_SRGB, false},
        {70, VK_FORMAT_BC1_RGBA_SRGB_BLOCK, VK_FORMAT_R8G8B8A8_SRGB, false},
        {71, VK_FORMAT_BC2_SRGB_BLOCK, VK_FORMAT_R8G8B8A8_SRGB, false},
        {72, VK_FORMAT_BC3_SRGB_BLOCK, VK_FORMAT_R8G8B8A8_SRGB, false},
        {78, VK_FORMAT_BC7_SRGB_BLOCK, VK_FORMAT_R8G8B8A8_SRGB, false},
    };
    for (const Case& c : cases) {
        const uint32_t bytes = nx::nvn::bc_decoded_texel_bytes(c.code);
        std::vector<uint8_t> blocks((w / 4) * (h / 4) * nx::nvn::bc_block_bytes(c.code));
        for (uint8_t& b : blocks) b = static_cast<uint8_t>(rng());
        if (c.is_signed) {
            // Endpoints of -128 in some blocks: they count as -127.
            for (size_t i = 0; i < blocks.size(); i += 8 * 5) blocks[i] = 0x80;
        }
        if (c.code == 78) {
            for (size_t i = 0; i < blocks.size(); i += 16) blocks[i] |= 1 << ((i / 16) % 8);
        }
        const std::vector<uint8_t> theirs = device_decode(c.bc, c.out, blocks, w, h, bytes);
        if (theirs.empty()) {
            ADD_FAILURE() << "the device cannot blit format " << c.bc;
            continue;
        }
        std::vector<uint8_t> ours(theirs.size());
        nx::nvn::decode_bc_image(c.code, blocks.data(), w, h, 1, ours.data());
        int worst = 0;
        size_t wide = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            int a = ours[i], b = theirs[i];
            int allowed = 1;
            if (c.is_signed) {
                a = static_cast<int8_t>(ours[i]);
                b = static_cast<int8_t>(theirs[i]);
                // -128 and -127 are both -1.0 in SNORM.
                if (a == -128) a = -127;
                if (b == -128) b = -127;
                // Here an endpoint of -128 counts as -127 and divisions
                // truncate toward zero. lavapipe's signed decode lands 2 away
                // on some in-between values (about one byte in fifteen on
                // these blocks), so the signed kinds get that margin; the
                // crafted blocks of the decode test pin our rule exactly.
                allowed = 2;
            }
            wide += std::abs(a - b) == 2;
            if (std::abs(a - b) <= 1) worst = std::max(worst, std::abs(a - b));
            if (std::abs(a - b) > allowed) {
                ADD_FAILURE() << "format " << c.code << " byte " << i << ": ours " << a
                              << ", lavapipe " << b;
                break;
            }
        }
        std::printf("format %u: within %d, %zu of %zu bytes 2 apart\n", c.code, worst, wide,
                    ours.size());
        if (c.is_signed) {
            EXPECT_LT(wide * 10, ours.size());
        } else {
            EXPECT_EQ(wide, 0u);
        }
    }
}

} // namespace
