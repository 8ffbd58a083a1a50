// A list with render targets, colour clears, a buffer-to-texture copy and a
// CallCommands replays into a real command buffer on lavapipe, validation on,
// and gives the same pixels whatever the producer switches say: with packets
// the clears come as clear requests and the targets from their "TGT1"
// record, without them from the plain arguments. The clear and copy
// executors here are small real-Vulkan stand-ins of the draw path's own, so
// what is compared is the driver's routing and the packets' values.
#include "list_replay_fixture.h"

#include "nx/nvn/cmd/producer_packets.h"
#include "nx/nvn/cmd/producer_state.h"
#include "nx/nvn/shader/shader_masks.h"
#include "tests/support/test_vulkan_device.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <vector>

namespace nx::nvn {
namespace {

// Images are kSize x kSize, large enough for an 8 x 8 block at 8 or at 16 with cleared texels left
// on all sides of it.
constexpr uint32_t kSize = 32;
// Numbers the commands carry as texture addresses. The executors use them as keys into
// Scene::images, so a command and make_image must be given the same one.
constexpr uint64_t kTextureA = 0xA000, kTextureB = 0xB000;
// 32 * 32 * 4 = 4096 bytes, rows packed without gaps. It is also the offset of image B in the
// readback buffer.
constexpr VkDeviceSize kImageBytes = kSize * kSize * 4;

// SetUp fills this by position, so a new entry must go into the same place in both lists.
struct Calls {
    PFN_vkCreateImage create_image;
    PFN_vkDestroyImage destroy_image;
    PFN_vkGetImageMemoryRequirements image_requirements;
    PFN_vkBindImageMemory bind_image_memory;
    PFN_vkFreeMemory free_memory;
    PFN_vkMapMemory map_memory;
    PFN_vkUnmapMemory unmap_memory;
    PFN_vkCmdPipelineBarrier barrier;
    PFN_vkCmdClearColorImage clear_colour;
    PFN_vkCmdCopyBufferToImage copy_buffer_to_image;
    PFN_vkCmdCopyImageToBuffer copy_image_to_buffer;
};

// What the executors reach; set for the one replay of each test.
struct Scene {
    Calls vk;
    std::map<uint64_t, VkImage> images; // by texture address
    VkBuffer source = VK_NULL_HANDLE;   // the copies' bytes
    // One counter per executor. They tell which road a clear took, which the pixels cannot show
    // since both roads must give the same ones.
    uint32_t requests = 0, plain_clears = 0, copies = 0;
};
// The executors are lambdas without captures and reach the fixture through this pointer, so they
// may run only between SetUp and TearDown.
Scene* scene = nullptr;

// Both clear roads end here with bytes in the clear packet layout, so a difference in pixels can
// come only from those bytes or from the bound targets. A request that names no known target is
// dropped, and the pixel comparison then shows the missing clear.
void clear_image(VkCommandBuffer cb, const TargetSet& targets, const uint8_t* request) {
    uint32_t aspect, slot;
    // The fields are copied out because a byte pointer into a packet promises no alignment.
    std::memcpy(&aspect, request + kClearAspectAt, 4);
    std::memcpy(&slot, request + kClearSlotAt, 4);
    // Aspect 1 is Vulkan's colour bit. With one target bound color_count is 1, so slot 0 passes
    // and slot 1 is refused before it can index the array.
    if (aspect != 1 || slot >= targets.color_count) return;
    const auto it = scene->images.find(targets.color[slot]);
    if (it == scene->images.end()) return;
    VkClearColorValue value;
    std::memcpy(value.float32, request + kClearValueAt, 16);
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // The layout given here has to be the image's real one at this point. The test moves both
    // images into it before the replay starts.
    scene->vk.clear_colour(cb, it->second, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
}

// Each transfer is finished before the next one writes.
void transfer_barrier(VkCommandBuffer cb) {
    // Clears and copies both run in the transfer stage, and Vulkan does not order their writes by
    // itself. Without this barrier the blue clear of B and the copy into B that follows could land
    // in either order.
    VkMemoryBarrier b{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                      VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT};
    scene->vk.barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &b,
                      0, nullptr, 0, nullptr);
}

// Installs the three executors this list needs; the value initialisation leaves the other hooks
// empty. TearDown takes them out again.
void install_executors() {
    ListReplayHooks h{};
    h.execute_clear = [](VkCommandBuffer cb, const TargetSet& t, const void* request) {
        ++scene->requests;
        clear_image(cb, t, static_cast<const uint8_t*>(request));
        transfer_barrier(cb);
    };
    // The plain road has no packet in the list, so one is built from the command's arguments at
    // replay time and sent through the same clear_image as a recorded request.
    h.replay_clear_command = [](VkCommandBuffer cb, const TargetSet& t, const Cmd& cmd) {
        ++scene->plain_clears;
        uint8_t request[kClearPacketSize];
        build_clear_packet(cmd, request);
        clear_image(cb, t, request);
        transfer_barrier(cb);
    };
    // Op 39 as the test records it: source offset a0, texture a1, region
    // x, y, width, height in i.
    h.replay_transfer = [](VkCommandBuffer cb, const Cmd& cmd, const CmdList&) {
        // Other transfer ops are passed over without being counted, so the copies counter stands
        // for op 39 alone.
        if (cmd.op != uint8_t(CmdOp::CopyBufferToTexture)) return;
        ++scene->copies;
        // Row length and image height stay 0, which Vulkan reads as tightly packed to the extent.
        // An 8 texel row is then 32 bytes and texel k of the block lies at byte 4 * k, just as the
        // test writes it.
        VkBufferImageCopy region{};
        region.bufferOffset = cmd.a0;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageOffset = {cmd.i[0], cmd.i[1], 0};
        region.imageExtent = {uint32_t(cmd.i[2]), uint32_t(cmd.i[3]), 1};
        // Unlike clear_image, at() throws for an address without an image instead of skipping the
        // copy.
        scene->vk.copy_buffer_to_image(cb, scene->source, scene->images.at(cmd.a1),
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        transfer_barrier(cb);
    };
    set_list_replay_hooks(h);
}

// Owns the device and all that is made on it. make_image and host_buffer note what they create,
// and TearDown releases it from those notes, so tests destroy none of it themselves.
class ListReplayVulkanTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed creation has to leave SetUp at once, since the function pointers below are
        // loaded from the device.
        ASSERT_NO_FATAL_FAILURE(vk_.create("list replay test"));
        s_.vk = {vk_.device_fn<PFN_vkCreateImage>("vkCreateImage"),
                 vk_.device_fn<PFN_vkDestroyImage>("vkDestroyImage"),
                 vk_.device_fn<PFN_vkGetImageMemoryRequirements>("vkGetImageMemoryRequirements"),
                 vk_.device_fn<PFN_vkBindImageMemory>("vkBindImageMemory"),
                 vk_.device_fn<PFN_vkFreeMemory>("vkFreeMemory"),
                 vk_.device_fn<PFN_vkMapMemory>("vkMapMemory"),
                 vk_.device_fn<PFN_vkUnmapMemory>("vkUnmapMemory"),
                 vk_.device_fn<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier"),
                 vk_.device_fn<PFN_vkCmdClearColorImage>("vkCmdClearColorImage"),
                 vk_.device_fn<PFN_vkCmdCopyBufferToImage>("vkCmdCopyBufferToImage"),
                 vk_.device_fn<PFN_vkCmdCopyImageToBuffer>("vkCmdCopyImageToBuffer")};
        scene = &s_;
    }
    // GoogleTest runs this even after a SetUp that failed. The containers are then empty, so none
    // of the unloaded function pointers is called.
    void TearDown() override {
        // Images go before the memory bound to them, and the device goes last because the other
        // calls need it.
        for (const auto& [address, image] : s_.images)
            s_.vk.destroy_image(vk_.device, image, nullptr);
        for (VkDeviceMemory m : memories_) s_.vk.free_memory(vk_.device, m, nullptr);
        for (const auto& b : buffers_) vk_.destroy(b);
        vk_.destroy();
        scene = nullptr;
        // The hooks are taken out so that a later replay in the same process cannot reach
        // executors whose scene is gone.
        set_list_replay_hooks({});
    }

    // Creates an image with its own memory and files it under the address. Use each address once:
    // the map holds one image per key, and TearDown destroys just those it finds there.
    VkImage make_image(uint64_t address) {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        // With UNORM the clear values 0 and 1 read back as exactly 0 and 255, so the texels can be
        // compared byte for byte.
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {kSize, kSize, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Destination for the clears and copies of the replay, source for the readback.
        info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        VkImage image = VK_NULL_HANDLE;
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
        // this function returns an image.
        EXPECT_EQ(s_.vk.create_image(vk_.device, &info, nullptr, &image), VK_SUCCESS);
        VkMemoryRequirements needs;
        s_.vk.image_requirements(vk_.device, image, &needs);
        const VkDeviceMemory memory = vk_.allocate(needs, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        EXPECT_NE(memory, VK_NULL_HANDLE);
        memories_.push_back(memory);
        EXPECT_EQ(s_.vk.bind_image_memory(vk_.device, image, memory, 0), VK_SUCCESS);
        s_.images[address] = image;
        return image;
    }

    // The caller gets a copy of the handles while the kept entry is the one TearDown destroys, so
    // the caller must not destroy the buffer.
    nx::test::TestVulkanDevice::HostBuffer host_buffer(VkDeviceSize size,
                                                       VkBufferUsageFlags usage) {
        buffers_.push_back(vk_.host_buffer(size, usage));
        return buffers_.back();
    }

    // Moves all images of the scene from one layout to another with a single barrier call. It runs
    // once before the replay and once between the replay and the readback.
    void layouts(VkCommandBuffer cb, VkImageLayout from, VkImageLayout to) {
        std::vector<VkImageMemoryBarrier> barriers;
        for (const auto& [address, image] : s_.images) {
            VkImageMemoryBarrier b{};
            b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            // On the second call this makes the replay's clears and copies visible to the readback
            // copies. On the first call nothing has been written yet.
            b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT;
            // From VK_IMAGE_LAYOUT_UNDEFINED the old contents may be lost. That is harmless here,
            // as the replay clears each image in full before copying into it.
            b.oldLayout = from;
            b.newLayout = to;
            b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = image;
            b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            barriers.push_back(b);
        }
        s_.vk.barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                      nullptr, 0, nullptr, static_cast<uint32_t>(barriers.size()), barriers.data());
    }

    nx::test::TestVulkanDevice vk_;
    Scene s_;
    std::vector<VkDeviceMemory> memories_;
    std::vector<nx::test::TestVulkanDevice::HostBuffer> buffers_;
};

// Sets the format of slot 0 alone, since the lists here bind one colour target. Level and layer
// stay 0, which matches the single level and layer of make_image.
TargetViewRecord plain_view() {
    TargetViewRecord v{};
    v.format[0] = 37; // RGBA8
    return v;
}

Cmd set_target(uint64_t texture) {
    Cmd c = test::command(CmdOp::SetRenderTargets);
    c.n = 1;
    c.a0 = texture;
    return c;
}

Cmd clear_colour(const std::array<float, 4>& rgba) {
    Cmd c = test::command(CmdOp::ClearColor);
    // All four channels. clear_image does not read the channel mask, so a narrower one would not
    // show in the pixels.
    c.mask = 0xF;
    std::memcpy(c.f, rgba.data(), 16);
    return c;
}

// Op 39 as the executor reads it: the 8 x 8 block at (at, at).
Cmd copy_block(uint64_t texture, int32_t at) {
    // a0, the source offset, is not set here, so both copies read the same gradient from the same
    // place in the buffer.
    Cmd c = test::command(CmdOp::CopyBufferToTexture);
    c.a1 = texture;
    c.i[0] = at;
    c.i[1] = at;
    c.i[2] = 8;
    c.i[3] = 8;
    return c;
}

// The expected texel: the block's gradient inside it, the clear colour
// outside.
std::array<uint8_t, 4> expected(uint32_t x, uint32_t y, uint32_t at,
                                const std::array<uint8_t, 4>& outside) {
    // The first edge is inside and the last is outside: for at = 16 the block covers texels 16 to
    // 23 both ways.
    if (x < at || y < at || x >= at + 8 || y >= at + 8) return outside;
    // For at = 16, texel (18, 17) gives k = 1 * 8 + 2 = 10 and so {40, 215, 128, 255}. The largest
    // k is 63, and 4 * 63 = 252 still fits a byte.
    const uint32_t k = (y - at) * 8 + (x - at);
    return {uint8_t(4 * k), uint8_t(255 - 4 * k), 0x80, 0xFF};
}

// Records two lists, replays them once and checks the pixels, then the counters. The expectations
// ask the producer modes, so the same test holds for each setting of the switches.
TEST_F(ListReplayVulkanTest, SamePixelsWithAndWithoutProducerPackets) {
    // This has to come before the recording, because packets are attached in record_command and
    // not during the replay.
    install_producer_hooks(&vertex_format_int_class);
    install_executors();
    make_image(kTextureA);
    make_image(kTextureB);
    // The copied block: a gradient.
    const auto source = host_buffer(kImageBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    s_.source = source.buffer;
    void* mapped = nullptr;
    ASSERT_EQ(s_.vk.map_memory(vk_.device, source.memory, 0, VK_WHOLE_SIZE, 0, &mapped),
              VK_SUCCESS);
    // 64 texels of 4 bytes fill the first 256 bytes, which is all the copies read. The formula
    // must stay the same as in expected().
    for (uint32_t k = 0; k < 64; ++k) {
        const uint8_t texel[4] = {uint8_t(4 * k), uint8_t(255 - 4 * k), 0x80, 0xFF};
        std::memcpy(static_cast<uint8_t*>(mapped) + 4 * k, texel, 4);
    }
    s_.vk.unmap_memory(vk_.device, source.memory);

    // The called list: target B, a green clear, and a copy into A.
    const TargetViewRecord view = plain_view();
    // The called list is ended first, because the call recorded below needs its handle.
    const uint64_t called_cb = test::recording_buffer();
    record_command(called_cb, set_target(kTextureB), &view, sizeof view);
    record_command(called_cb, clear_colour({0, 1, 0, 1}), nullptr, 0);
    // The copy goes into A while B is the bound target. It must land on top of the red clear the
    // submitted list made before the call.
    record_command(called_cb, copy_block(kTextureA, 16), nullptr, 0);
    const uint64_t called = test::end_list(called_cb);
    // The submitted list: target A, a red clear, the call, then a blue clear
    // of the target the called list left set (B) and a copy into it.
    const uint64_t cb = test::recording_buffer();
    record_command(cb, set_target(kTextureA), &view, sizeof view);
    record_command(cb, clear_colour({1, 0, 0, 1}), nullptr, 0);
    record_command(cb, test::call(called), nullptr, 0);
    // If the target set inside the call were lost, this clear would hit A and wipe out the block
    // just copied there. If the clear itself were lost, B would stay green.
    record_command(cb, clear_colour({0, 0, 1, 1}), nullptr, 0);
    record_command(cb, copy_block(kTextureB, 8), nullptr, 0);
    const CmdListRef list = peek_cmd_list(test::end_list(cb));
    // Command 0 is the target set and command 1 the red clear. A tag in mask or a8 marks the
    // packet form; 0 there means the plain arguments are used.
    EXPECT_EQ(list->commands[0].mask, producer_targets_mode() != 0 ? kTargetRecordTag : 0u);
    EXPECT_EQ(list->commands[1].a8, producer_clears_mode() != 0 ? kClearPacketTag : 0u);

    // Replay into a real command buffer, then read both images back.
    const auto readback = host_buffer(2 * kImageBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    const auto commands = vk_.commands();
    ASSERT_EQ(vk_.begin_one_shot(commands), VK_SUCCESS);
    layouts(commands.buffer, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    clear_call_table();
    // No target is bound at the start, so a clear replayed before its SetRenderTargets would find
    // color_count 0 and be dropped.
    TargetSet targets{};
    // The replay is expected to hand back the buffer it was given, as the readback below is
    // recorded into that same one.
    EXPECT_EQ(replay_cmd_list(commands.buffer, targets, *list, 0), commands.buffer);
    layouts(commands.buffer, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy back{};
    back.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    back.imageExtent = {kSize, kSize, 1};
    s_.vk.copy_image_to_buffer(commands.buffer, s_.images[kTextureA],
                               VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &back);
    // B is written straight after A, from byte 4096 on.
    back.bufferOffset = kImageBytes;
    s_.vk.copy_image_to_buffer(commands.buffer, s_.images[kTextureB],
                               VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &back);
    // The readback bytes may be looked at only once the device has finished, so this waits before
    // the buffer is mapped.
    ASSERT_EQ(vk_.submit_and_wait(commands), VK_SUCCESS);
    vk_.destroy(commands);

    ASSERT_EQ(s_.vk.map_memory(vk_.device, readback.memory, 0, VK_WHOLE_SIZE, 0, &mapped),
              VK_SUCCESS);
    const auto* pixels = static_cast<const uint8_t*>(mapped);
    // Wrong texels are counted rather than checked one by one, so a failure prints one number out
    // of 1024 for each image.
    uint32_t wrong_a = 0, wrong_b = 0;
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x) {
            const uint8_t* a = pixels + 4 * (y * kSize + x);
            const uint8_t* b = pixels + kImageBytes + 4 * (y * kSize + x);
            if (std::memcmp(a, expected(x, y, 16, {255, 0, 0, 255}).data(), 4) != 0) ++wrong_a;
            if (std::memcmp(b, expected(x, y, 8, {0, 0, 255, 255}).data(), 4) != 0) ++wrong_b;
        }
    s_.vk.unmap_memory(vk_.device, readback.memory);
    EXPECT_EQ(wrong_a, 0u);
    EXPECT_EQ(wrong_b, 0u);
    // One copy from each list, which also shows that the call was followed exactly once.
    EXPECT_EQ(s_.copies, 2u);
    // Which road the clears took.
    if (producer_clears_mode() != 0) {
        // Red, green and blue: two clears from the submitted list and one from the called list.
        EXPECT_EQ(s_.requests, 3u);
        EXPECT_EQ(s_.plain_clears, 0u);
    } else {
        EXPECT_EQ(s_.requests, 0u);
        EXPECT_EQ(s_.plain_clears, 3u);
    }
}

} // namespace
} // namespace nx::nvn
