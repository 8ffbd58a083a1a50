// Proves the platform stack the renderer stands on: the system's Vulkan
// loader reached at run time, a device on the software driver, a cleared
// image read back, and the host-side validation layer reporting into our
// debug messenger (any validation error fails the test).
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_vulkan_device.h"

#include <gtest/gtest.h>

namespace {

// One list drives two expansions: the fixture declares a null member pointer for each name and
// SetUp fills it. The members hide any global functions of the same names, so the tests call
// through the loaded pointers. A device function a test needs has to be added here to get both
// steps.
#define NX_VK_DEVICE_FUNCTIONS(X)                                                                  \
    X(vkCreateImage)                                                                               \
    X(vkDestroyImage)                                                                              \
    X(vkGetImageMemoryRequirements)                                                                \
    X(vkBindImageMemory)                                                                           \
    X(vkCreateBuffer)                                                                              \
    X(vkDestroyBuffer)                                                                             \
    X(vkMapMemory)                                                                                 \
    X(vkFreeMemory)                                                                                \
    X(vkUnmapMemory)                                                                               \
    X(vkCmdPipelineBarrier)                                                                        \
    X(vkCmdClearColorImage)                                                                        \
    X(vkCmdCopyImageToBuffer)

// An instance with a debug messenger and a device on the software driver.
class VulkanStack : public ::testing::Test {
protected:
    // A fatal assertion inside create() returns only from create() itself, so the wrapper is what
    // stops SetUp as well. After a fatal failure here googletest skips the test body.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(vk_.create("platform smoke test", true));
#define NX_LOAD(name)                                                                              \
    name = vk_.device_fn<PFN_##name>(#name);                                                       \
    ASSERT_NE(name, nullptr) << #name;
        // The first name that can't be resolved ends SetUp with that name in the message, so no
        // test body runs with a null pointer.
        NX_VK_DEVICE_FUNCTIONS(NX_LOAD)
#undef NX_LOAD
    }

    // googletest calls this even when SetUp or the body failed, so destroy() can meet a device
    // that was only partly set up.
    void TearDown() override {
        vk_.destroy();
    }

    nx::test::TestVulkanDevice vk_;

#define NX_DECLARE(name) PFN_##name name = nullptr;
    NX_VK_DEVICE_FUNCTIONS(NX_DECLARE)
#undef NX_DECLARE
};

// An optimally tiled image has no texel layout the host can rely on, so the pixels are copied to a
// buffer and checked there. The commands run in a fixed order: transition, clear, transition,
// copy, then a barrier towards the host.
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
    // The clear needs the destination bit and the later copy out of the image needs the source
    // bit.
    image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image;
    ASSERT_EQ(vkCreateImage(vk_.device, &image_info, nullptr, &image), VK_SUCCESS);
    VkMemoryRequirements image_needs;
    vkGetImageMemoryRequirements(vk_.device, image, &image_needs);
    VkDeviceMemory image_memory = vk_.allocate(image_needs, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    ASSERT_NE(image_memory, VK_NULL_HANDLE);
    // Memory has to be bound before any recorded command or barrier uses the image.
    ASSERT_EQ(vkBindImageMemory(vk_.device, image, image_memory, 0), VK_SUCCESS);

    // 64 x 32 pixels of 4 bytes make 8192 bytes, exactly what the tightly packed copy writes.
    const VkDeviceSize bytes = kWidth * kHeight * 4;
    const nx::test::TestVulkanDevice::HostBuffer readback =
        vk_.host_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    ASSERT_NE(readback.buffer, VK_NULL_HANDLE);
    const VkBuffer buffer = readback.buffer;
    const VkDeviceMemory buffer_memory = readback.memory;

    const nx::test::TestVulkanDevice::Commands once = vk_.commands();
    ASSERT_NE(once.buffer, VK_NULL_HANDLE);
    const VkCommandBuffer commands = once.buffer;

    ASSERT_EQ(vk_.begin_one_shot(once), VK_SUCCESS);
    const VkImageSubresourceRange whole{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageMemoryBarrier to_clear{};
    to_clear.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // There is no earlier work to wait for, and leaving the UNDEFINED layout discards the
    // contents, which the clear overwrites anyway.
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
    // The copy keeps the image, range and ignored queue families; only the access masks and
    // layouts change. The old layout must be the one the clear used.
    VkImageMemoryBarrier to_copy = to_clear;
    to_copy.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_copy.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    to_copy.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    to_copy.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    // Both commands are in the transfer stage, but recording order alone doesn't keep the copy
    // from reading before the clear's writes are visible.
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &to_copy);
    // A row length and image height left at zero mean tightly packed rows, so pixel i starts at
    // byte i * 4.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {kWidth, kHeight, 1};
    vkCmdCopyImageToBuffer(commands, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1,
                           &region);
    // Waiting for the submission to finish doesn't by itself make the transfer's writes visible to
    // host reads; this barrier does.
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
    ASSERT_EQ(vk_.submit_and_wait(once), VK_SUCCESS);

    void* mapped = nullptr;
    ASSERT_EQ(vkMapMemory(vk_.device, buffer_memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
    const auto* pixels = static_cast<const unsigned char*>(mapped);
    int wrong = 0;
    for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
        const unsigned char* p = pixels + i * 4;
        // The format stores its bytes in R, G, B, A order, so they compare directly with the clear
        // values.
        if (p[0] != 51 || p[1] != 102 || p[2] != 204 || p[3] != 255) {
            // Each bad pixel is counted but only the first four are printed, so a failed clear
            // doesn't produce 2048 messages.
            if (wrong++ < 4)
                ADD_FAILURE() << "pixel " << i << ": " << int(p[0]) << "," << int(p[1]) << ","
                              << int(p[2]) << "," << int(p[3]);
        }
    }
    EXPECT_EQ(wrong, 0);
    vkUnmapMemory(vk_.device, buffer_memory);

    // The submission has completed, so nothing is still in use by the device. The image goes
    // before the memory bound to it.
    vk_.destroy(once);
    vk_.destroy(readback);
    vkDestroyImage(vk_.device, image, nullptr);
    vkFreeMemory(vk_.device, image_memory, nullptr);
}

// The layer is really there: a deliberate misuse reaches the messenger.
TEST_F(VulkanStack, ValidationReportsAMisuse) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 0; // a buffer must have a size
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    const VkResult result = vkCreateBuffer(vk_.device, &info, nullptr, &buffer);
    // The layer reports the misuse but may still let the call through, so a buffer that did get
    // created is destroyed. The result itself isn't checked, because invalid usage guarantees
    // none.
    if (result == VK_SUCCESS && buffer) vkDestroyBuffer(vk_.device, buffer, nullptr);
    const std::vector<std::string> seen = vk_.errors();
    bool reported = false;
    // One matching message among those collected is enough; others don't matter here.
    for (const std::string& error : seen)
        reported |= error.find("VUID-VkBufferCreateInfo-size-00912") != std::string::npos;
    EXPECT_TRUE(reported) << "the validation layer is not active (VK_INSTANCE_LAYERS), "
                          << seen.size() << " errors seen";
    vk_.clear_errors(); // the expected report must not fail the teardown
}

} // namespace
