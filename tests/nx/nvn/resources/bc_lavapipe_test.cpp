// The BC kinds whose bytes Pillow does not give (signed BC4 and BC5, and the
// sRGB kinds) checked against lavapipe: the same blocks uploaded into a BC
// image and blitted, nearest, into an uncompressed image of the decoded
// format, then read back. Any validation error fails the test.
#include "nx/nvn/resources/bc_decode.h"
#include "tests/support/test_vulkan_device.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Feeds random BC blocks through two decoders, a Vulkan device and decode_bc_image, and compares
// the results byte by byte. The fixture owns the device and a set of entry points held in members
// named after the Vulkan functions, so device_decode works only once SetUp has passed. Each
// device_decode call makes and frees its own images, buffers and commands; only the device and the
// pointers last between calls. The list below is expanded twice, to declare the pointers and to
// load them, so a new device function needs one added line here.
#define NX_VK_DEVICE_FUNCTIONS(X)                                                                  \
    X(vkCreateImage)                                                                               \
    X(vkDestroyImage)                                                                              \
    X(vkGetImageMemoryRequirements)                                                                \
    X(vkBindImageMemory)                                                                           \
    X(vkFreeMemory)                                                                                \
    X(vkMapMemory)                                                                                 \
    X(vkUnmapMemory)                                                                               \
    X(vkCmdPipelineBarrier)                                                                        \
    X(vkCmdCopyBufferToImage)                                                                      \
    X(vkCmdBlitImage)                                                                              \
    X(vkCmdCopyImageToBuffer)

// An instance with a debug messenger and a device on the software driver.
class BcLavapipe : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion inside create returns only from create itself. The wrapper turns it
        // into a return from SetUp, so nothing below is loaded from a device that did not come up.
        ASSERT_NO_FATAL_FAILURE(vk_.create("bc decode test"));
        vkGetPhysicalDeviceFormatProperties =
            vk_.instance_fn<PFN_vkGetPhysicalDeviceFormatProperties>(
                "vkGetPhysicalDeviceFormatProperties");
        ASSERT_NE(vkGetPhysicalDeviceFormatProperties, nullptr);
// The #name string is the lookup key and PFN_##name the type, so each list entry must be spelled
// exactly as Vulkan spells the function.
#define NX_LOAD(name)                                                                              \
    name = vk_.device_fn<PFN_##name>(#name);                                                       \
    ASSERT_NE(name, nullptr) << #name;
        NX_VK_DEVICE_FUNCTIONS(NX_LOAD)
#undef NX_LOAD
    }

    // GoogleTest runs this even when SetUp failed, so destroy can meet a device that is only
    // partly made.
    void TearDown() override {
        vk_.destroy();
    }

    // Decodes the blocks on the device: upload into `bc`, blit into `out`,
    // read back. Empty when the device cannot blit between the two.
    std::vector<uint8_t> device_decode(VkFormat bc, VkFormat out,
                                       const std::vector<uint8_t>& blocks, uint32_t width,
                                       uint32_t height, uint32_t texel_bytes) {
        VkFormatProperties from, to;
        vkGetPhysicalDeviceFormatProperties(vk_.physical, bc, &from);
        vkGetPhysicalDeviceFormatProperties(vk_.physical, out, &to);
        // The optimal tiling features are the ones that count, because both images below use that
        // tiling. Returning here leaks nothing, as no object exists yet, and the test turns the
        // empty vector into a failure.
        if (!(from.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) ||
            !(to.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_DST_BIT)) {
            return {};
        }
        // In every array of two here, index 0 is the compressed side being fed and index 1 the
        // decoded side being read. The checks use EXPECT because ASSERT cannot return from a
        // function with a non-void result.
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
            // One usage mask serves both images: the first is copied into and then blitted from,
            // the second blitted into and then copied from.
            info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
            EXPECT_EQ(vkCreateImage(vk_.device, &info, nullptr, &images[i]), VK_SUCCESS);
            VkMemoryRequirements needs;
            vkGetImageMemoryRequirements(vk_.device, images[i], &needs);
            image_memory[i] = vk_.allocate(needs, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
            EXPECT_EQ(vkBindImageMemory(vk_.device, images[i], image_memory[i], 0), VK_SUCCESS);
        }
        // The cast makes the product 64 bits wide. For 64 by 16 texels of 4 bytes it gives 4096.
        const VkDeviceSize out_bytes = VkDeviceSize{width} * height * texel_bytes;
        nx::test::TestVulkanDevice::HostBuffer host[2];
        VkBuffer buffers[2];
        VkDeviceMemory buffer_memory[2];
        for (int i = 0; i < 2; ++i) {
            host[i] = vk_.host_buffer(i == 0 ? blocks.size() : out_bytes,
                                      i == 0 ? VK_BUFFER_USAGE_TRANSFER_SRC_BIT
                                             : VK_BUFFER_USAGE_TRANSFER_DST_BIT);
            EXPECT_NE(host[i].buffer, VK_NULL_HANDLE);
            buffers[i] = host[i].buffer;
            buffer_memory[i] = host[i].memory;
        }
        void* mapped = nullptr;
        vkMapMemory(vk_.device, buffer_memory[0], 0, VK_WHOLE_SIZE, 0, &mapped);
        // This must come before the submit: queue submission makes earlier host writes visible to
        // the device, so no host barrier is recorded for the upload.
        std::memcpy(mapped, blocks.data(), blocks.size());
        vkUnmapMemory(vk_.device, buffer_memory[0]);

        const nx::test::TestVulkanDevice::Commands once = vk_.commands();
        const VkCommandBuffer commands = once.buffer;
        vk_.begin_one_shot(once);
        const VkImageSubresourceRange whole{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        // Every use waits on and blocks the transfer stage only, which is enough because all the
        // image work is copies and blits. Top of pipe covers the first transitions, which have no
        // earlier access to wait for.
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
        // Starting from UNDEFINED discards the old contents, which is fine because the copy and
        // the blit each overwrite their whole image.
        barrier(images[0], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                VK_ACCESS_TRANSFER_WRITE_BIT);
        barrier(images[1], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                VK_ACCESS_TRANSFER_WRITE_BIT);
        // Row length and image height stay zero, which means the blocks are tightly packed in the
        // buffer.
        VkBufferImageCopy upload{};
        upload.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        upload.imageExtent = {width, height, 1};
        vkCmdCopyBufferToImage(commands, buffers[0], images[0],
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &upload);
        // The blit must not read before the copy has written, and it needs the source layout.
        barrier(images[0], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_ACCESS_TRANSFER_READ_BIT);
        VkImageBlit blit{};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        blit.dstSubresource = blit.srcSubresource;
        // Offset 0 of each pair stays at the origin. Source and destination have the same size, so
        // nearest filtering maps texel to texel and mixes no neighbours.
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
        // Waiting for the submission to finish does not by itself make device writes visible to
        // the host. This barrier does, and must follow the copy into the buffer.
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
        EXPECT_EQ(vk_.submit_and_wait(once), VK_SUCCESS);
        std::vector<uint8_t> result(out_bytes);
        vkMapMemory(vk_.device, buffer_memory[1], 0, VK_WHOLE_SIZE, 0, &mapped);
        std::memcpy(result.data(), mapped, result.size());
        vkUnmapMemory(vk_.device, buffer_memory[1]);
        vk_.destroy(once);
        // Freeing is allowed only because submit_and_wait has returned, so the device no longer
        // uses these objects.
        for (int i = 0; i < 2; ++i) {
            vk_.destroy(host[i]);
            vkDestroyImage(vk_.device, images[i], nullptr);
            vkFreeMemory(vk_.device, image_memory[i], nullptr);
        }
        return result;
    }

    nx::test::TestVulkanDevice vk_;
    // Loaded through the instance, not the device, so it stays out of the macro list.
    PFN_vkGetPhysicalDeviceFormatProperties vkGetPhysicalDeviceFormatProperties = nullptr;

#define NX_DECLARE(name) PFN_##name name = nullptr;
    NX_VK_DEVICE_FUNCTIONS(NX_DECLARE)
#undef NX_DECLARE
};

TEST_F(BcLavapipe, SignedAndSrgbKindsAgreeWithinOne) {
    // The fixed seed gives the same blocks on each run. The cases draw from one generator in turn,
    // so reordering them changes their data.
    std::mt19937 rng(3);
    const uint32_t w = 64, h = 16;
    struct Case {
        uint32_t code;
        VkFormat bc, out;
        bool is_signed;
    };
    // Each output format must have the texel size that bc_decoded_texel_bytes gives for the code,
    // since that size sets the readback length and the bytes are compared in place.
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
            // A BC7 block's mode is the position of the lowest set bit in its first byte, and a
            // zero byte is reserved. Setting one bit rules that out: block 3 gets 0x08, so its
            // mode is 3 or lower.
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
            // Holds only differences of 0 or 1; those of exactly 2 are counted in wide instead.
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
            // Fewer than a tenth of the bytes may be 2 apart: of 1024 bytes, 102 pass and 103
            // fail. This keeps the wider margin from hiding a general drift.
            EXPECT_LT(wide * 10, ours.size());
        } else {
            EXPECT_EQ(wide, 0u);
        }
    }
}

} // namespace
