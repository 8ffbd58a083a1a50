/*
 * Gives the image tests a working Vulkan device, textures over host bytes and ways to look at what
 * the renderer did with them. make_context has to succeed first, because the other Vulkan helpers
 * go through the device, queue and function pointers it sets up. Bytes go in through tile and
 * HostTexture, and come out through read_back, which records its copy in a OneShot and waits for
 * it. Observation works by swapping global function pointers: wrap_slots does so for good,
 * DirtyAllocations until its destructor, and both forward to the pointer they saved.
 */
#include "tests/nx/nvn/resources/gpu_image_support.h"

#include "guest/guest_driver.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "tests/nx/nvn/resources/host_storage_pool.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace nx::test::images {

using namespace nx::nvn;

bool make_context() {
    // The static initialiser runs once, and its result is kept even when it is false, so a failed
    // device creation is not tried again by later callers.
    static const bool made = [] {
        nx::fixture::install_guest_format_table();
        set_window_handle_source(nullptr);
        VulkanLock lock;
        return create_vulkan_device();
    }();
    return made;
}

void HostTexture::set_storage(std::vector<uint8_t> bytes) {
    storage = std::move(bytes);
    // The address is taken from the member after the move, since the texture points straight into
    // that heap buffer. Moving a HostTexture keeps the buffer where it is, but resizing `storage`
    // by hand would leave host_address dangling.
    texture->host_address = reinterpret_cast<uintptr_t>(storage.data());
    texture->storage_size = storage.size();
    place_in_host_pool(*texture);
}

// Sets the shape only. Storage address and size stay as the Texture constructor left them, for
// set_storage to fill in or for a test to copy from another texture so that both lie over the same
// bytes.
HostTexture host_texture(uint32_t target, uint32_t format, uint32_t width, uint32_t height,
                         uint32_t depth, uint32_t levels, uint32_t stride) {
    HostTexture t;
    t->target = target;
    t->format = format;
    t->width = width;
    t->height = height;
    t->depth = depth;
    t->levels = levels;
    t->samples = 0;
    t->stride = stride;
    return t;
}

// Recording is already open when the constructor returns, so cb() can take commands at once.
OneShot::OneShot() {
    auto pool = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // A command buffer may only go to a queue of its pool's family, so this must be the family of
    // the queue that submit uses.
    pool.queueFamilyIndex = vk_queue_family();
    vkCreateCommandPool(vk_device(), &pool, nullptr, &pool_);
    auto allocate =
        vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    allocate.commandPool = pool_;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    vkAllocateCommandBuffers(vk_device(), &allocate, &cb_);
    auto begin = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb_, &begin);
}

OneShot::~OneShot() {
    // Destroying the pool also frees cb_. The buffer must not be pending at that point, which
    // submit guarantees by waiting for the queue to go idle.
    vkDestroyCommandPool(vk_device(), pool_, nullptr);
}

// Call it once per object: the buffer was begun for one-time submission and is not begun again.
void OneShot::submit() {
    vkEndCommandBuffer(cb_);
    auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb_;
    // Vulkan wants access to a queue synchronised by the caller, for the idle wait as well as the
    // submit, so the lock is held across both.
    VulkanLock lock;
    queue_submit(vk_queue(), 1, &submit, VK_NULL_HANDLE);
    queue_wait_idle(vk_queue());
}

// The image is left in TRANSFER_SRC_OPTIMAL afterwards, so code that goes on using it must
// transition it from there.
std::vector<uint8_t> read_back(GpuImage& image, uint32_t level, uint32_t texel_bytes,
                               uint32_t aspect, uint32_t block) {
    const uint32_t w = std::max(image.width >> level, 1u);
    const uint32_t h = std::max(image.height >> level, 1u);
    const uint32_t d = std::max(image.depth >> level, 1u);
    // Partial blocks round up. A 10x10 image at level 1 is 5x5 texels; with block 4 and 8 bytes
    // per block that is (5 + 3) / 4 = 2 blocks each way, so 2 * 2 * 8 = 32 bytes per layer.
    // Widening the first factor keeps the whole product in 64 bits.
    const uint64_t size = uint64_t{(w + block - 1) / block} * ((h + block - 1) / block) * d *
                          image.layer_count * texel_bytes;
    const VkDevice device = vk_device();
    auto info = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    vkCreateBuffer(device, &info, nullptr, &buffer);
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(device, buffer, &needs);
    auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = needs.size;
    // Coherent memory is asked for so that the mapped bytes can be read without invalidating the
    // range first.
    allocate.memoryTypeIndex =
        find_memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                   VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    vkAllocateMemory(device, &allocate, nullptr, &memory);
    vkBindBufferMemory(device, buffer, memory, 0);
    {
        OneShot shot;
        transition_image(shot.cb(), image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        // The zeroed row length and image height tell Vulkan that the buffer is tightly packed,
        // which is what the size above assumes.
        VkBufferImageCopy region{};
        // A buffer copy takes exactly one aspect. Mask 6 is depth (2) plus stencil (4), so depth
        // is chosen here; a caller that wants stencil passes 4 as `aspect`.
        const uint32_t own = image.aspect_mask == 6 ? 2u : image.aspect_mask;
        region.imageSubresource = {aspect ? aspect : own, level, 0, image.layer_count};
        region.imageExtent = {w, h, d};
        vkCmdCopyImageToBuffer(shot.cb(), image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer,
                               1, &region);
        // Returns only when the copy has run, so the buffer holds the texels before it is mapped
        // below.
        shot.submit();
    }
    std::vector<uint8_t> out(size);
    void* mapped = nullptr;
    vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    std::memcpy(out.data(), mapped, size);
    vkUnmapMemory(device, memory);
    vkDestroyBuffer(device, buffer, nullptr);
    vkFreeMemory(device, memory, nullptr);
    return out;
}

std::vector<uint8_t> tile(const std::vector<uint8_t>& linear, uint32_t width, uint32_t height,
                          uint32_t layers, uint32_t levels, uint32_t bw, uint32_t bh,
                          uint32_t bpb) {
    const BlockLinearLayout layout =
        block_linear_layout(width, height, layers, levels, bw, bh, bpb, 0);
    // Input shorter than the layout's linear size also gives an empty result, so the loops below
    // cannot read past its end.
    if (layout.levels.empty() || linear.size() < layout.linear_size) return {};
    // Zero filling gives a fixed value to the padding that no source row reaches, such as the rest
    // of a partly used GOB.
    std::vector<uint8_t> tiled(layout.tiled_size, 0);
    for (uint32_t layer = 0; layer < layers; ++layer) {
        for (const BlockLinearLevel& level : layout.levels) {
            const uint64_t pitch = uint64_t{level.width_blocks} * bpb;
            // A GOB is 64 bytes wide and 8 rows high, 512 bytes in total. A row of 100 bytes
            // therefore needs (100 + 63) / 64 = 2 columns.
            const uint64_t columns = (pitch + 63) / 64;
            const uint64_t gob_rows = level.block_height;
            // The two sides nest differently: linear data keeps the layers of a level together,
            // while tiled data keeps the levels of a layer together. Hence the layer step is per
            // level here and one fixed stride for the destination.
            const uint8_t* from =
                linear.data() + level.linear_offset + layer * level.linear_layer_size;
            uint8_t* to = tiled.data() + layer * layout.tiled_layer_stride + level.tiled_offset;
            for (uint64_t y = 0; y < level.height_blocks; ++y) {
                for (uint64_t x = 0; x < pitch; ++x) {
                    // Blocks are one GOB wide and gob_rows GOBs high, stored row by row. With
                    // gob_rows 2 and 4 columns, byte x = 70 of row y = 27 lies in block 27 / 16 *
                    // 4 + 70 / 64 = 5. That block starts at 5 * 512 * 2 = 5120, the row falls in
                    // its second GOB (+512), and gob_offset(6, 3) gives the place inside it.
                    const uint64_t block = (y / (8 * gob_rows)) * columns + x / 64;
                    const uint64_t at =
                        block * 512 * gob_rows + ((y % (8 * gob_rows)) / 8) * 512 +
                        gob_offset(static_cast<uint32_t>(x % 64), static_cast<uint32_t>(y % 8));
                    to[at] = from[y * pitch + x];
                }
            }
        }
    }
    return tiled;
}

namespace {

// One record for the whole process, filled by the wrappers below; a test has to reset it before it
// counts anything.
Calls g_calls;
PFN_vkCreateImage real_create_image = nullptr;
PFN_vkCmdCopyBufferToImage real_copy = nullptr;
PFN_vkCmdPipelineBarrier real_barrier = nullptr;
PFN_vkCmdClearColorImage real_clear_colour = nullptr;
PFN_vkCmdClearDepthStencilImage real_clear_depth = nullptr;
PFN_vkDestroyImage real_destroy_image = nullptr;
PFN_vkDestroyImageView real_destroy_view = nullptr;
PFN_vkFreeMemory real_free_memory = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL create_image(VkDevice device, const VkImageCreateInfo* info,
                                            const VkAllocationCallbacks* allocator,
                                            VkImage* image) {
    // Recorded before the driver is called, so a creation that fails is listed too, and an empty
    // list proves that vkCreateImage was not reached.
    g_calls.images.push_back(*info);
    // The pNext chain belongs to the caller and may be gone after the call, so the kept copy drops
    // it. The driver still gets the full chain.
    g_calls.images.back().pNext = nullptr;
    return real_create_image(device, info, allocator, image);
}

VKAPI_ATTR void VKAPI_CALL copy(VkCommandBuffer cb, VkBuffer buffer, VkImage image,
                                VkImageLayout layout, uint32_t count,
                                const VkBufferImageCopy* regions) {
    // The regions are copied out, one inner vector per command: the outer size counts copy
    // commands, the inner sizes count their regions.
    g_calls.copies.emplace_back(regions, regions + count);
    real_copy(cb, buffer, image, layout, count, regions);
}

VKAPI_ATTR void VKAPI_CALL barrier(VkCommandBuffer cb, VkPipelineStageFlags source,
                                   VkPipelineStageFlags destination, VkDependencyFlags flags,
                                   uint32_t memory_count, const VkMemoryBarrier* memory,
                                   uint32_t buffer_count, const VkBufferMemoryBarrier* buffers,
                                   uint32_t image_count, const VkImageMemoryBarrier* images) {
    // Counts commands, not the barriers inside them: one call carrying three image barriers adds
    // 1.
    ++g_calls.barriers;
    real_barrier(cb, source, destination, flags, memory_count, memory, buffer_count, buffers,
                 image_count, images);
}

VKAPI_ATTR void VKAPI_CALL clear_colour(VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                                        const VkClearColorValue* colour, uint32_t count,
                                        const VkImageSubresourceRange* ranges) {
    ++g_calls.colour_clears;
    real_clear_colour(cb, image, layout, colour, count, ranges);
}

VKAPI_ATTR void VKAPI_CALL clear_depth(VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                                       const VkClearDepthStencilValue* value, uint32_t count,
                                       const VkImageSubresourceRange* ranges) {
    ++g_calls.depth_clears;
    real_clear_depth(cb, image, layout, value, count, ranges);
}

VKAPI_ATTR void VKAPI_CALL destroy_image(VkDevice device, VkImage image,
                                         const VkAllocationCallbacks* allocator) {
    // Destroying a null handle is legal and does nothing, so it is forwarded but not recorded as a
    // destruction.
    if (image) g_calls.destroyed_images.push_back(image);
    real_destroy_image(device, image, allocator);
}

VKAPI_ATTR void VKAPI_CALL destroy_view(VkDevice device, VkImageView view,
                                        const VkAllocationCallbacks* allocator) {
    if (view) g_calls.destroyed_views.push_back(view);
    real_destroy_view(device, view, allocator);
}

VKAPI_ATTR void VKAPI_CALL free_memory(VkDevice device, VkDeviceMemory memory,
                                       const VkAllocationCallbacks* allocator) {
    if (memory) g_calls.freed_memory.push_back(memory);
    real_free_memory(device, memory, allocator);
}

} // namespace

Calls& calls() {
    return g_calls;
}

void wrap_slots() {
    // A second pass would save the wrappers as the real functions, and each would then call itself
    // without end. The slots must already be loaded on the first call, because the wrappers
    // forward to whatever was there.
    if (real_create_image) return;
    real_create_image = ::vkCreateImage;
    ::vkCreateImage = &create_image;
    real_copy = ::vkCmdCopyBufferToImage;
    ::vkCmdCopyBufferToImage = &copy;
    real_barrier = ::vkCmdPipelineBarrier;
    ::vkCmdPipelineBarrier = &barrier;
    real_clear_colour = ::vkCmdClearColorImage;
    ::vkCmdClearColorImage = &clear_colour;
    real_clear_depth = ::vkCmdClearDepthStencilImage;
    ::vkCmdClearDepthStencilImage = &clear_depth;
    real_destroy_image = ::vkDestroyImage;
    ::vkDestroyImage = &destroy_image;
    real_destroy_view = ::vkDestroyImageView;
    ::vkDestroyImageView = &destroy_view;
    real_free_memory = ::vkFreeMemory;
    ::vkFreeMemory = &free_memory;
}

namespace {

PFN_vkAllocateMemory g_clean_allocate = nullptr;
uint32_t g_dirtied = 0;

VKAPI_ATTR VkResult VKAPI_CALL dirty_allocate(VkDevice device, const VkMemoryAllocateInfo* info,
                                              const VkAllocationCallbacks* allocator,
                                              VkDeviceMemory* memory) {
    // The real allocation comes first and its result is what the caller gets; filling is an extra
    // that cannot turn success into failure.
    const VkResult r = g_clean_allocate(device, info, allocator, memory);
    if (r != VK_SUCCESS) return r;
    const VkMemoryPropertyFlags flags =
        vk_memory_properties().memoryTypes[info->memoryTypeIndex].propertyFlags;
    void* mapped = nullptr;
    constexpr VkMemoryPropertyFlags kMappable =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // Both bits are required, not just one: visible so that it can be mapped, coherent so that the
    // fill needs no flush. A type that lacks either, or a mapping that fails, leaves the memory as
    // it came and uncounted.
    if ((flags & kMappable) == kMappable &&
        vkMapMemory(device, *memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS) {
        std::memset(mapped, 0xA5, info->allocationSize);
        // Memory can be mapped only once at a time, so it must be unmapped before the caller maps
        // it.
        vkUnmapMemory(device, *memory);
        ++g_dirtied;
    }
    return r;
}

} // namespace

DirtyAllocations::DirtyAllocations() {
    // Keep to one live object at a time. A second would save dirty_allocate as the function to
    // forward to, and the next allocation would recurse.
    g_clean_allocate = vkAllocateMemory;
    vkAllocateMemory = &dirty_allocate;
}

DirtyAllocations::~DirtyAllocations() {
    vkAllocateMemory = g_clean_allocate;
}

uint32_t DirtyAllocations::count() {
    // The total runs over the whole process and does not restart with a new object, so compare a
    // value from before with one from after.
    return g_dirtied;
}

std::vector<uint8_t> read_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    // Stream buffer iterators take the raw bytes without skipping whitespace. A file that cannot
    // be opened gives an empty vector, just like an empty file.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// `bytes` is the size in bytes, not words, and Vulkan requires a multiple of four. On success the
// caller owns the pipeline and destroys it.
VkResult make_compute_pipeline(const uint32_t* code, size_t bytes, VkPipelineLayout layout,
                               VkPipeline& pipeline) {
    const VkDevice device = vk_device();
    auto module_info =
        vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    module_info.codeSize = bytes;
    module_info.pCode = code;
    VkShaderModule module;
    if (const VkResult r = vkCreateShaderModule(device, &module_info, nullptr, &module)) return r;
    auto info =
        vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    info.stage = vk_struct<VkPipelineShaderStageCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = "main";
    info.layout = layout;
    const VkResult r =
        vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    // Vulkan needs the module only during pipeline creation, so it goes here whether or not that
    // succeeded.
    vkDestroyShaderModule(device, module, nullptr);
    return r;
}

VkResult write_probe_set(VkDescriptorPool pool, VkDescriptorSetLayout layout, VkDescriptorType type,
                         const VkDescriptorImageInfo& image, const VkDescriptorBufferInfo& buffer,
                         VkDescriptorSet& set) {
    auto alloc =
        vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    alloc.descriptorPool = pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &layout;
    // On failure nothing has been written. On success the set belongs to `pool` and lives no
    // longer than it.
    if (const VkResult r = vkAllocateDescriptorSets(vk_device(), &alloc, &set)) return r;
    VkWriteDescriptorSet writes[2] = {
        vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET),
        vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET)};
    writes[0].dstSet = writes[1].dstSet = set;
    writes[0].dstBinding = 0;
    writes[0].descriptorCount = 1;
    writes[0].descriptorType = type;
    writes[0].pImageInfo = &image;
    writes[1].dstBinding = 1;
    writes[1].descriptorCount = 1;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[1].pBufferInfo = &buffer;
    // The image and buffer infos are read during this call only, so callers may pass temporaries.
    vkUpdateDescriptorSets(vk_device(), 2, writes, 0, nullptr);
    return VK_SUCCESS;
}

void record_probe_dispatch(VkCommandBuffer cb, VkPipeline pipeline, VkPipelineLayout layout,
                           VkDescriptorSet set, VkPipelineStageFlags stages, VkAccessFlags written,
                           const void* push, uint32_t push_bytes) {
    auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = written;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    // A global memory barrier changes no image layout, so the image must already be in the layout
    // its descriptor names.
    vkCmdPipelineBarrier(cb, stages, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    // Vulkan does not allow a push of zero bytes, so a probe without constants skips the command
    // and may leave `push` null.
    if (push_bytes)
        vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
    vkCmdDispatch(cb, 1, 1, 1);
    // The struct can be reused because the first command took its contents when it was recorded.
    // The host may read the result only after the submit has also been waited for.
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
}

} // namespace nx::test::images
