// A recognised prompt texture re-uploaded on lavapipe after the player's
// device changes: the recorder a graphics layer gives the prompt art is
// played here on a real command buffer, under the validation layer, and the
// BC3 image read back must hold the replacement.
#include "nx/nvn/shader/sha1.h"
#include "nx/plat/input_activity.h"
#include "nx/plat/pad.h"
#include "nx/plat/prompt_artwork.h"
#include "tests/nx/plat/plat_test_support.h"
#include "tests/support/test_vulkan_device.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace nx::plat {
namespace {

// Runs one prompt texture through its whole life on a Vulkan device: random bytes are registered
// as a known texture, recognition swaps them for keyboard art, and LavapipeRecorder records their
// upload. Player 1's layout then changes to Xbox, which makes the art stale, and the refresh
// drives the same recorder to upload the new art. The recorder tracks the image layout and the
// used part of the upload buffer between calls, so both uploads must go through it in order. The
// image is finally copied to the unused last third of the host buffer and compared with the
// replacement bytes. The fixture owns the device and turns each validation message into a failure.
constexpr uint32_t kSide = 1024;
// 256 x 256 blocks of 16 bytes make 1,048,576, so the same constant counts pixels and bytes.
constexpr VkDeviceSize kTexels = kSide * kSide; // BC3: one byte per pixel

// Plays the prompt art's re-upload on a command buffer, as the graphics
// layer's image and upload buffer would.
struct LavapipeRecorder final : PromptArtRecorder {
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkBuffer upload = VK_NULL_HANDLE;
    // The mapping of `upload` from its first byte, so an offset into one is an offset into the
    // other.
    uint8_t* upload_bytes = nullptr;
    // Uploads are placed one after another. upload_used goes back to 0 only once the device has
    // finished reading them.
    VkDeviceSize upload_size = 0, upload_used = 0;
    // The layout the image will have after the commands recorded so far. It starts as the image is
    // created and serves as oldLayout of the next barrier.
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    bool contents_uploaded = false;
    // Counts the three methods that write data or record commands; the layout query and the
    // uploaded flag leave it alone.
    int calls = 0;
    PFN_vkCmdPipelineBarrier barrier = nullptr;
    PFN_vkCmdCopyBufferToImage copy = nullptr;

    // Takes the next aligned piece of the upload buffer and copies the bytes there. When they
    // don't fit it returns false, with offset and upload_used unchanged.
    bool upload_data(const uint8_t* bytes, size_t size, size_t alignment,
                     uint64_t& offset) override {
        ++calls;
        // Rounds up to the alignment, which must not be 0: with 10 bytes used and an alignment of
        // 16, (10 + 15) / 16 * 16 = 16.
        const VkDeviceSize at = (upload_used + alignment - 1) / alignment * alignment;
        if (at + size > upload_size) return false;
        std::memcpy(upload_bytes + at, bytes, size);
        upload_used = at + size;
        offset = at;
        return true;
    }
    uint32_t current_layout() const override { return static_cast<uint32_t>(layout); }
    // Records a barrier from the tracked layout to the new one. Waiting on all commands and all
    // memory writes lets one form serve the upload, the sampling layout and the readback.
    void transition_image(uint32_t to) override {
        ++calls;
        VkImageMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        // UNDEFINED on the first call lets the driver drop the old contents, which is harmless
        // because the copy that follows covers the whole image.
        b.oldLayout = layout;
        b.newLayout = static_cast<VkImageLayout>(to);
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        barrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                0, nullptr, 0, nullptr, 1, &b);
        // Follows the recording, not the execution, so several transitions can be chained in one
        // command buffer.
        layout = b.newLayout;
    }
    // The image must already be in TRANSFER_DST_OPTIMAL at this point of the recording. Row length
    // and image height stay 0, which means tightly packed blocks.
    void copy_buffer_to_image(uint64_t offset, uint32_t width, uint32_t height) override {
        ++calls;
        VkBufferImageCopy region{};
        region.bufferOffset = offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {width, height, 1};
        copy(commands, upload, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    }
    void set_contents_uploaded() override { contents_uploaded = true; }
};

class PromptArtVulkan : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nx::test::validation_log_configured());
        // Drops messages left by earlier tests, so that TearDown reports only those of this one.
        nx::test::take_validation_errors();
        ASSERT_NO_FATAL_FAILURE(vk_.create());
    }

    void TearDown() override {
        // The device goes first, so that messages about its destruction are in the log when it is
        // read.
        vk_.destroy();
        // Wine drops messages whose handles it cannot map back; the layer's
        // own log has them all.
        for (const std::string& e : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation log: " << e;
        set_prompt_artwork_entries({});
    }

    nx::test::TestVulkanDevice vk_;
};

TEST_F(PromptArtVulkan, AStaleTextureIsUploadedAgainAndReadsBackAsTheReplacement) {
    const VkDevice dev = vk_.device;
    // The game's texture, and an entry table that knows it.
    std::mt19937 rng(42);
    std::vector<uint8_t> game(kTexels);
    for (uint8_t& b : game) b = static_cast<uint8_t>(rng());
    // The entry keeps only the c_str() pointer, so the string needs a longer life than the entry.
    // Assigning it apart from the declaration gives a repeated run a fresh value.
    static std::string digest;
    digest = nx::nvn::sha1_hex(game.data(), game.size());
    PromptArtworkEntry entry{7, kSide, kSide, 0, digest.c_str(), {0x100, 0x2000, 0x8000, 0x10000},
                             0};
    // Hashed over the entry's own sample offsets, so these must be set first; the largest,
    // 0x10000, lies well inside the 0x100000 bytes.
    entry.quick_hash = prompt_quick_hash(game.data(), game.size(), entry.sample_offsets);
    set_prompt_artwork_entries({&entry, 1});
    // Stored before recognition, which picks the art for the layout it finds here.
    pad_published().player1_layout.store(kLayoutKeyboard);
    nx::settings::Settings settings;
    testing::apply_in_memory(settings);

    VkImageCreateInfo image_info{};

    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = VK_FORMAT_BC3_UNORM_BLOCK;
    image_info.extent = {kSide, kSide, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Besides both copy directions, SAMPLED is needed because a transition to
    // SHADER_READ_ONLY_OPTIMAL requires it.
    image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                       VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImage image;
    ASSERT_EQ(vk_.device_fn<PFN_vkCreateImage>("vkCreateImage")(dev, &image_info, nullptr, &image),
              VK_SUCCESS);
    VkMemoryRequirements image_needs;
    vk_.device_fn<PFN_vkGetImageMemoryRequirements>("vkGetImageMemoryRequirements")(dev, image,
                                                                                    &image_needs);
    VkDeviceMemory image_memory = vk_.allocate(image_needs, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    ASSERT_NE(image_memory, VK_NULL_HANDLE);
    vk_.device_fn<PFN_vkBindImageMemory>("vkBindImageMemory")(dev, image, image_memory, 0);

    // One host-visible buffer: the upload buffer, then the readback.
    const nx::test::TestVulkanDevice::HostBuffer host = vk_.host_buffer(
        3 * kTexels, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    ASSERT_NE(host.buffer, VK_NULL_HANDLE);
    const VkBuffer buffer = host.buffer;
    const VkDeviceMemory buffer_memory = host.memory;
    void* mapped = nullptr;
    ASSERT_EQ(vk_.device_fn<PFN_vkMapMemory>("vkMapMemory")(dev, buffer_memory, 0, VK_WHOLE_SIZE, 0,
                                                            &mapped),
              VK_SUCCESS);

    // The one command buffer is begun twice, which the pool allows only with this flag.
    const nx::test::TestVulkanDevice::Commands once =
        vk_.commands(VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT);
    ASSERT_NE(once.buffer, VK_NULL_HANDLE);
    const VkCommandBuffer commands = once.buffer;

    LavapipeRecorder rec;
    rec.commands = commands;
    rec.image = image;
    rec.upload = buffer;
    rec.upload_bytes = static_cast<uint8_t*>(mapped);
    // Two thirds of the buffer; the last third is kept for the readback, so an upload can't
    // overwrite it.
    rec.upload_size = 2 * kTexels;
    rec.barrier = vk_.device_fn<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier");
    rec.copy = vk_.device_fn<PFN_vkCmdCopyBufferToImage>("vkCmdCopyBufferToImage");
    // An ASSERT in a lambda leaves only the lambda, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test.
    auto submit_and_wait = [&] {
        ASSERT_EQ(vk_.submit_and_wait(once), VK_SUCCESS);
        rec.upload_used = 0;
    };

    // The game's upload: recognised, so the bytes become the keyboard art.
    PromptArtImage art;
    art.vk_format = VK_FORMAT_BC3_UNORM_BLOCK;
    art.width = art.height = kSide;
    std::vector<uint8_t> bytes = game;
    ::testing::internal::CaptureStderr();
    recognize_prompt_artwork(art, bytes.data(), bytes.size());
    ::testing::internal::GetCapturedStderr();
    // The table's only entry, at index 0, gives marker 1.
    ASSERT_EQ(art.marker, 1u);
    ASSERT_EQ(vk_.begin_one_shot(once), VK_SUCCESS);
    uint64_t offset = 0;
    // 16 is the size of a BC3 block, and a buffer offset for the copy must be a multiple of it.
    ASSERT_TRUE(rec.upload_data(bytes.data(), bytes.size(), 16, offset));
    rec.transition_image(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    rec.copy_buffer_to_image(offset, kSide, kSide);
    rec.transition_image(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    ASSERT_NO_FATAL_FAILURE(submit_and_wait());

    // An Xbox pad: stale, and the refresh re-uploads.
    pad_published().player1_layout.store(kLayoutXbox);
    EXPECT_TRUE(prompt_artwork_stale(art));
    ASSERT_EQ(vk_.begin_one_shot(once), VK_SUCCESS);
    // Clears the count of the test's own upload, leaving only what the refresh does.
    rec.calls = 0;
    refresh_prompt_artwork(rec, art);
    EXPECT_EQ(rec.calls, 4) << "upload, to TRANSFER_DST, copy, to SHADER_READ_ONLY";
    EXPECT_TRUE(rec.contents_uploaded);
    EXPECT_EQ(rec.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    rec.calls = 0;
    refresh_prompt_artwork(rec, art);
    EXPECT_EQ(rec.calls, 0) << "a second refresh records nothing";

    // Read the image back past the upload buffer's part.
    rec.transition_image(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy region{};
    region.bufferOffset = 2 * kTexels;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {kSide, kSide, 1};
    vk_.device_fn<PFN_vkCmdCopyImageToBuffer>("vkCmdCopyImageToBuffer")(
        commands, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
    // Waiting for the submission doesn't by itself make the copied bytes visible to the CPU; this
    // barrier does.
    VkBufferMemoryBarrier to_host{};
    to_host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    to_host.srcQueueFamilyIndex = to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_host.buffer = buffer;
    to_host.size = VK_WHOLE_SIZE;
    rec.barrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr,
                1, &to_host, 0, nullptr);
    ASSERT_NO_FATAL_FAILURE(submit_and_wait());
    const std::vector<uint8_t>& replacement = prompt_artwork_replacement(0);
    ASSERT_EQ(replacement.size(), kTexels);
    // Without this difference, an image still holding the keyboard art would pass the comparison
    // below.
    EXPECT_NE(replacement, bytes) << "the Xbox art differs from the keyboard art";
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(mapped) + 2 * kTexels, replacement.data(), kTexels),
              0);

    // The last submission has been waited for, so nothing is in use. All of this must go before
    // TearDown destroys the device.
    vk_.destroy(once);
    vk_.destroy(host);
    vk_.device_fn<PFN_vkDestroyImage>("vkDestroyImage")(dev, image, nullptr);
    vk_.device_fn<PFN_vkFreeMemory>("vkFreeMemory")(dev, image_memory, nullptr);
    pad_published().player1_layout.store(kLayoutKeyboard);
}

} // namespace
} // namespace nx::plat
