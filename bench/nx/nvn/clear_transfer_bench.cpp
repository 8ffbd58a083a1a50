// CPU cost of the replay-side clears and transfers on the software driver:
// an in-pass clear, a transfer clear, a texture copy and a small upload, each
// recorded many times into one command buffer, beside the same Vulkan calls
// made directly in the same run (ratio first).
#include "bench/bench_clock.h"

#include "guest/guest_driver.h"
#include "nx/nvn/cmd/clears.h"
#include "nx/nvn/cmd/pass_hooks.h"
#include "nx/nvn/cmd/transfer_records.h"
#include "nx/nvn/cmd/transfers.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

using namespace nx::nvn;

// Recordings into one command buffer per run; the time of a run is divided by this.
constexpr int kRounds = 2000;
constexpr int kRepeats = 15;

// The images behind the addresses: a few, looked up as a per-submission
// lease cache would find them.
struct Named {
    uint64_t address;
    std::shared_ptr<GpuImage> image;
};
// Holds a reference to each image made, so the addresses used by the commands keep resolving until
// the program ends.
std::vector<Named> images;
// Tells whether a rendering pass is open in the command buffer, and open_targets the set it was
// opened for. Both must follow the recorded begin and end calls exactly, since the pass hooks
// answer from them.
bool pass_open = false;
TargetSet open_targets{};

// An address that no image was made for gives null.
std::shared_ptr<GpuImage> named(uint64_t a) {
    for (const Named& n : images)
        if (n.address == a) return n.image;
    return nullptr;
}
// Does the lookup alone and records nothing, so preparing an image adds no commands to the
// measured work.
std::shared_ptr<GpuImage> prepared(VkCommandBuffer, uint64_t a) {
    return named(a);
}
// With no pass open nothing matches, even when open_targets still holds an equal set from an
// earlier pass.
bool open_matches(const TargetSet& t) {
    return pass_open && same_clear_targets(t, open_targets);
}
VkExtent2D extent() {
    return {64, 64};
}

// Makes a one-level, one-layer RGBA8 image with its own memory and view, and enters it in the
// lookup list under the given address. The usage flags cover every role it plays here: copy
// source, copy and clear destination, and colour target.
std::shared_ptr<GpuImage> make_image(uint64_t address, uint32_t size) {
    auto image = std::make_shared<GpuImage>();
    auto info = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {size, size, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    vkCreateImage(vk_device(), &info, nullptr, &image->image);
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(vk_device(), image->image, &needs);
    auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = needs.size;
    // The type must be one the image allows, so its own memoryTypeBits go into the search.
    allocate.memoryTypeIndex =
        find_memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    vkAllocateMemory(vk_device(), &allocate, nullptr, &image->memory);
    // The memory has to be bound before a view of the image can be created.
    vkBindImageMemory(vk_device(), image->image, image->memory, 0);
    auto view = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    view.image = image->image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = info.format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCreateImageView(vk_device(), &view, nullptr, &image->default_view);
    image->format = info.format;
    // The same number is given to the Texture object at 0x2000 in main, so the guest object and
    // the image behind it agree on the format.
    image->nvn_format = 37;
    image->width = image->height = size;
    image->view_type = VK_IMAGE_VIEW_TYPE_2D;
    images.push_back({address, image});
    return image;
}

VkCommandBuffer begin(VkCommandBuffer cb) {
    // Each run records from an empty buffer. The bench itself submits none of them: it measures
    // recording, not execution.
    vkResetCommandBuffer(cb, 0);
    auto info = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    vkBeginCommandBuffer(cb, &info);
    return cb;
}

// The image must already be in the general layout, because the attachment names that layout and no
// transition is recorded here. open_pass takes care of it first.
void begin_rendering(VkCommandBuffer cb, GpuImage& image) {
    auto colour = vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    colour.imageView = image.default_view;
    colour.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    auto info = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    info.renderArea = {{0, 0}, {64, 64}};
    info.layerCount = 1;
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &colour;
    vkCmdBeginRendering(cb, &info);
}

// ns per recording of one run of `rounds`.
template <typename F> double run_once(VkCommandBuffer cb, F& body) {
    begin(cb);
    // Upload space starts over with each run. Otherwise the small uploads, 2000 times 1,024 bytes
    // or about 2 MB a run, would pile up over the 30 runs of a pair.
    reset_upload_bump();
    const double start = nx::bench::now_ns();
    for (int k = 0; k < kRounds; ++k) body(cb);
    const double ns = (nx::bench::now_ns() - start) / kRounds;
    // A command buffer may not end inside a pass. Closing it after the clock has stopped keeps
    // that cost out, and clearing the flag makes the first call of the next run open a pass of its
    // own.
    if (pass_open) {
        vkCmdEndRendering(cb);
        pass_open = false;
    }
    vkEndCommandBuffer(cb);
    return ns;
}

// The best of several runs of each, taken in turn so that both see the same
// load on a shared machine.
template <typename F, typename G>
std::pair<double, double> time_both(VkCommandBuffer cb, F&& ours, G&& direct) {
    double a = 1e300, b = 1e300;
    for (int r = 0; r < kRepeats; ++r) {
        a = std::min(a, run_once(cb, ours));
        b = std::min(b, run_once(cb, direct));
    }
    return {a, b};
}

// A ratio over 1 means the replay costs more: 150 ns against 100 ns prints 1.50x.
void line(const char* what, double ours, double direct) {
    std::printf("%s: %.2fx the same Vulkan calls made directly (%.1f vs %.1f ns)\n", what,
                ours / direct, ours, direct);
}

} // namespace

int main() {
    std::lock_guard lock(vulkan_mutex());
    if (!create_vulkan_device()) {
        std::printf("no Vulkan device\n");
        return 1;
    }
    nx::fixture::install_guest_format_table();
    const VkCommandBuffer cb = vulkan_context().command_buffer;
    // The replay calls find their images through these two functions, so they are installed before
    // anything is replayed.
    set_replay_image_source({named, prepared});
    // The hooks are given by position, so their order has to follow the structure's fields.
    set_pass_hooks({[] { return pass_open; }, open_matches, extent, [] { return 1u; }, nullptr,
                    [](VkCommandBuffer c, uint32_t) {
                        // Clearing the flag along with the end call keeps run_once from ending the
                        // same pass a second time.
                        if (pass_open) vkCmdEndRendering(c);
                        pass_open = false;
                    },
                    nullptr, [](uint32_t) {}, nullptr, nullptr});
    auto a = make_image(0x1000, 64);
    auto b = make_image(0x2000, 64);
    auto big = make_image(0x3000, 128);
    initialize_object<Texture>(0x2000)->format = 37;

    // In-pass clear: the pass is open on the targets; one vkCmdClearAttachments.
    const TargetSet one = [] {
        TargetSet t{};
        t.color[0] = 0x1000;
        t.color_count = 1;
        return t;
    }();
    Cmd clear{};
    clear.op = static_cast<uint8_t>(CmdOp::ClearColor);
    clear.mask = 0xF;
    clear.f[0] = 1.0f;
    const auto open_pass = [&](VkCommandBuffer c) {
        // The layout change comes before the pass begins, since such a barrier is not allowed
        // inside it.
        transition_image(c, *a, VK_IMAGE_LAYOUT_GENERAL);
        begin_rendering(c, *a);
        pass_open = true;
        open_targets = one;
    };
    const auto [in_pass, in_pass_direct] = time_both(
        cb,
        [&](VkCommandBuffer c) {
            // Only the first of the 2000 calls in a run opens the pass. The direct side does the
            // same, so both carry an equal small share of that cost.
            if (!pass_open) open_pass(c);
            // The targets equal the set the pass was opened for, so open_matches answers true and
            // the clear can stay inside the pass.
            replay_clear_command(c, one, clear);
        },
        [&](VkCommandBuffer c) {
            if (!pass_open) open_pass(c);
            VkClearAttachment attachment{VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
            attachment.clearValue.color.float32[0] = 1.0f;
            const VkClearRect rect{{{0, 0}, {64, 64}}, 0, 1};
            vkCmdClearAttachments(c, 1, &attachment, 1, &rect);
        });
    line("in-pass clear", in_pass, in_pass_direct);

    // Transfer clear: slot 0 is larger than the set's smallest target.
    TargetSet two = one;
    // Slot 0 is the 128 x 128 image and slot 1 the 64 x 64 one. A pass limited to 64 x 64 would
    // reach only a quarter of slot 0.
    two.color[0] = 0x3000;
    two.color[1] = 0x1000;
    two.color_count = 2;
    const auto [transfer, transfer_direct] = time_both(
        cb, [&](VkCommandBuffer c) { replay_clear_command(c, two, clear); },
        [&](VkCommandBuffer c) {
            const VkClearColorValue colour{{1.0f, 0, 0, 0}};
            const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdClearColorImage(c, big->image, VK_IMAGE_LAYOUT_GENERAL, &colour, 1, &range);
            // Makes the cleared pixels visible to whatever reads or writes next, at any stage, so
            // that one clear is ordered before the following one.
            auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
            barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            vkCmdPipelineBarrier(c, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                 VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &barrier, 0, nullptr, 0,
                                 nullptr);
        });
    line("transfer clear", transfer, transfer_direct);

    // Copy: a native packet between two images.
    TextureTransferRecord plain{};
    // Both ends cover the same 16 x 16 x 1 box at the origin, the extent that the direct copy
    // below uses too.
    plain.source = plain.destination = {0, 0, 0, 16, 16, 1};
    NativeTransferPacket packet;
    build_native_transfer_packet(plain, packet);
    CmdList list;
    Cmd copy{};
    copy.op = static_cast<uint8_t>(CmdOp::CopyTextureToTexture);
    copy.a0 = 0x1000;
    copy.a1 = 0x2000;
    copy.a7 = sizeof(TextureTransferRecord);
    copy.a8 = kTransferPacketTag;
    copy.payload_index = 0;
    // The packet's raw bytes become payload 0, the one copy.payload_index names. The list must
    // outlive the replay calls, which look the payload up there.
    list.payloads.emplace_back(reinterpret_cast<const uint8_t*>(&packet),
                               reinterpret_cast<const uint8_t*>(&packet) + sizeof(packet));
    const auto [copies, copies_direct] = time_both(
        cb, [&](VkCommandBuffer c) { replay_transfer_entry(c, copy, list); },
        [&](VkCommandBuffer c) {
            VkImageCopy region{};
            region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.extent = {16, 16, 1};
            vkCmdCopyImage(c, a->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, b->image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        });
    line("texture copy", copies, copies_direct);

    // Small upload: 16 x 16 RGBA8 from a pool through the upload ring.
    std::vector<uint8_t> bytes(16 * 16 * 4, 0x5A);
    MemoryPool* pool = initialize_object<MemoryPool>(0x9000);
    // The pool points straight at the vector's storage, so bytes must not be resized while the
    // pool is registered.
    pool->memory = reinterpret_cast<uint64_t>(bytes.data());
    pool->size = bytes.size();
    // The address range is allocated before the pool is registered, and the upload command below
    // takes its source address from it.
    pool->gpu_address = allocate_gpu_range(pool->size);
    register_pool_gpu_range(pool);
    CmdList uploads;
    Cmd upload{};
    upload.op = static_cast<uint8_t>(CmdOp::CopyBufferToTexture);
    upload.a0 = pool->gpu_address;
    upload.a1 = 0x2000;
    upload.a8 = kUploadPacketTag;
    const NativeRegionPacket region = build_native_region_packet({}, {0, 0, 0, 16, 16, 1});
    uploads.payloads.emplace_back(reinterpret_cast<const uint8_t*>(&region),
                                  reinterpret_cast<const uint8_t*>(&region) + sizeof(region));
    const auto [uploaded, uploaded_direct] = time_both(
        cb, [&](VkCommandBuffer c) { replay_transfer_entry(c, upload, uploads); },
        [&](VkCommandBuffer c) {
            // The direct side repeats the work by hand: 1,024 bytes of staging space, a copy into
            // it, a layout change, the image copy and a change back. The offset matters because
            // the allocation is only a part of the staging buffer.
            const UploadAllocation staging = upload_alloc(bytes.size(), 16);
            std::memcpy(staging.host, bytes.data(), bytes.size());
            transition_image(c, *b, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            VkBufferImageCopy copy_region{};
            copy_region.bufferOffset = staging.offset;
            copy_region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy_region.imageExtent = {16, 16, 1};
            vkCmdCopyBufferToImage(c, staging.buffer, b->image,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy_region);
            // Returning the image to the layout for shader reads lets each recording start from
            // the same state and pay for both transitions.
            transition_image(c, *b, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        });
    line("small upload", uploaded, uploaded_direct);
    // The range is withdrawn while bytes, the memory behind the pool, still exists.
    unregister_pool_gpu_range(pool);
    wait_device_idle();
    return 0;
}
