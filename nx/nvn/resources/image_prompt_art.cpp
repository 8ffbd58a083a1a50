/*
 * Lends a GpuImage to the platform's prompt artwork code, which sees only a plain description of
 * it and a recorder interface. Each entry point copies the image's fields into a description, runs
 * the platform call and copies the marker and generation back. For a refresh, the recorder turns
 * the platform's requests into uploads, layout transitions and copies on the given command buffer.
 */
#include "nx/nvn/resources/image_prompt_art.h"

#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/plat/prompt_artwork.h"

#include <algorithm>

namespace nx::nvn {
namespace {

nx::plat::PromptArtImage view_of(const GpuImage& image) {
    nx::plat::PromptArtImage v;
    v.vk_format = static_cast<uint32_t>(image.format);
    v.width = image.width;
    v.height = image.height;
    v.depth = image.depth;
    v.mip_levels = image.level_count;
    v.layers = image.layer_count;
    v.render_target = image.render_target != 0;
    v.marker = image.prompt_artwork_id;
    v.generation = image.artwork_generation;
    return v;
}

// Only these two fields return to the image; changes to the size, format or other described fields
// are dropped.
void take_back(GpuImage& image, const nx::plat::PromptArtImage& v) {
    image.prompt_artwork_id = v.marker;
    image.artwork_generation = v.generation;
}

class ImageRecorder final : public nx::plat::PromptArtRecorder {
public:
    ImageRecorder(VkCommandBuffer cb, GpuImage& image) : cb_(cb), image_(image) {}
    bool upload_data(const uint8_t* bytes, size_t size, size_t alignment,
                     uint64_t& offset) override {
        // The alignment is raised to at least 16: a request for 4 becomes 16, while 64 stays 64.
        const UploadAllocation a =
            nx::nvn::upload_data(bytes, size, std::max<size_t>(alignment, 16));
        if (!a.host) return false;
        // Kept for copy_buffer_to_image, which receives only an offset, so a successful
        // upload_data has to come before the copy.
        buffer_ = a.buffer;
        offset = a.offset;
        return true;
    }
    uint32_t current_layout() const override { return image_.layout; }
    void transition_image(uint32_t layout) override {
        nx::nvn::transition_image(cb_, image_, static_cast<VkImageLayout>(layout));
    }
    void copy_buffer_to_image(uint64_t offset, uint32_t width, uint32_t height) override {
        VkBufferImageCopy region{};
        region.bufferOffset = offset;
        region.imageSubresource = {image_.aspect_mask, 0, 0, 1};
        region.imageExtent = {width, height, 1};
        // Vulkan forbids this copy inside a render pass, and an earlier transition may have
        // recorded nothing and left the pass open.
        if (auto end = gpu_image_hooks().end_open_pass) end(cb_);
        // Names the layout the image is tracked in, so the transition to a layout valid as a copy
        // destination must be recorded first.
        vkCmdCopyBufferToImage(cb_, buffer_, image_.image,
                               static_cast<VkImageLayout>(image_.layout), 1, &region);
    }
    void set_contents_uploaded() override { image_.uploaded = 1; }

private:
    VkCommandBuffer cb_;
    GpuImage& image_;
    VkBuffer buffer_ = VK_NULL_HANDLE;
};

} // namespace

void recognize_image_prompt_artwork(GpuImage& image, uint8_t* texels, size_t size) {
    nx::plat::PromptArtImage v = view_of(image);
    nx::plat::recognize_prompt_artwork(v, texels, size);
    take_back(image, v);
}

bool image_prompt_artwork_stale(GpuImage& image) {
    nx::plat::PromptArtImage v = view_of(image);
    const bool stale = nx::plat::prompt_artwork_stale(v);
    take_back(image, v);
    return stale;
}

void refresh_image_prompt_artwork(VkCommandBuffer cb, GpuImage& image) {
    if (!image.image || image.prompt_artwork_id == 0) return;
    nx::plat::PromptArtImage v = view_of(image);
    ImageRecorder recorder(cb, image);
    nx::plat::refresh_prompt_artwork(recorder, v);
    take_back(image, v);
}

} // namespace nx::nvn
