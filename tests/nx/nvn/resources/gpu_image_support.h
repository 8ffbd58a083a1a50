// What the GPU image and upload tests share: the renderer's context on the
// software driver, textures over host byte storage, one-shot command
// buffers, image readback, block-linear tiling of linear fixtures,
// wrappers of a few function-table slots that record what was called, and
// the pieces of the compute probes that read views back.
#pragma once

#include "nx/nvn/resources/block_linear.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace nx::test::images {

// Makes the renderer's context without a surface (once per process) and the
// guest format table; false when there is no device.
bool make_context();

// A texture whose storage is the vector it owns.
struct HostTexture {
    std::unique_ptr<nx::nvn::Texture> texture = std::make_unique<nx::nvn::Texture>();
    std::vector<uint8_t> storage;
    nx::nvn::Texture& operator*() { return *texture; }
    nx::nvn::Texture* operator->() { return texture.get(); }
    void set_storage(std::vector<uint8_t> bytes);
};
// target, NVN format, size, levels; stride 0 is block-linear.
HostTexture host_texture(uint32_t target, uint32_t format, uint32_t width, uint32_t height,
                         uint32_t depth = 1, uint32_t levels = 1, uint32_t stride = 0);

// Records into a fresh command buffer; submit ends it, runs it and waits.
class OneShot {
public:
    OneShot();
    ~OneShot();
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;
    VkCommandBuffer cb() const { return cb_; }
    void submit();

private:
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer cb_ = VK_NULL_HANDLE;
};

// The bytes of one level of the image (every layer, tightly packed) for the
// aspect (0: the image's own, depth alone for depth-stencil images).
// Block-compressed images read back their blocks: `block` texels square
// per `texel_bytes`.
std::vector<uint8_t> read_back(nx::nvn::GpuImage& image, uint32_t level, uint32_t texel_bytes,
                               uint32_t aspect = 0, uint32_t block = 1);

// Linear block rows (level after level, each with all its layers) into the
// block-linear layout that untiling reads; empty when the layout fails.
std::vector<uint8_t> tile(const std::vector<uint8_t>& linear, uint32_t width, uint32_t height,
                          uint32_t layers, uint32_t levels, uint32_t block_width,
                          uint32_t block_height, uint32_t bytes_per_block);

// Records of the wrapped slots since the last reset.
struct Calls {
    std::vector<VkImageCreateInfo> images;
    std::vector<std::vector<VkBufferImageCopy>> copies;
    uint32_t barriers = 0;
    uint32_t colour_clears = 0;
    uint32_t depth_clears = 0;
    // What was destroyed: images, views and freed memory.
    std::vector<VkImage> destroyed_images;
    std::vector<VkImageView> destroyed_views;
    std::vector<VkDeviceMemory> freed_memory;
    void reset() { *this = Calls{}; }
};
Calls& calls();
// Wraps the slots once (they stay wrapped, passing every call through).
void wrap_slots();

// While one lives, host-visible memory from vkAllocateMemory comes back
// filled with 0xA5 bytes, as reused memory may: what reads an image before
// anything wrote it sees that, not the zero of fresh pages.
class DirtyAllocations {
public:
    DirtyAllocations();
    ~DirtyAllocations();
    DirtyAllocations(const DirtyAllocations&) = delete;
    DirtyAllocations& operator=(const DirtyAllocations&) = delete;
    // Allocations dirtied so far.
    static uint32_t count();
};

std::vector<uint8_t> read_file(const char* path);

// The compute probes that read views back: a pipeline of `layout` from
// SPIR-V compiled at build time (the module lives only while it is made).
VkResult make_compute_pipeline(const uint32_t* code, size_t bytes, VkPipelineLayout layout,
                               VkPipeline& pipeline);
// A set of a probe's two-binding layout from `pool`: binding 0 the image as
// `type`, binding 1 the 16-byte result at `buffer`.
VkResult write_probe_set(VkDescriptorPool pool, VkDescriptorSetLayout layout, VkDescriptorType type,
                         const VkDescriptorImageInfo& image, const VkDescriptorBufferInfo& buffer,
                         VkDescriptorSet& set);
// One probe run: what `stages` wrote (`written`) made visible to the probe,
// one group dispatched with `push` constants, then the result made visible
// to the host.
void record_probe_dispatch(VkCommandBuffer cb, VkPipeline pipeline, VkPipelineLayout layout,
                           VkDescriptorSet set, VkPipelineStageFlags stages, VkAccessFlags written,
                           const void* push = nullptr, uint32_t push_bytes = 0);

} // namespace nx::test::images
