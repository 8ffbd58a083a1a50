// Classic render passes and framebuffers for drivers where dynamic rendering
// is unwanted (NX_RENDER_PASS_OBJECTS): render passes cached by attachment
// formats and load operations, framebuffers by views and extent, the begin of
// such a pass, and the render pass pipelines are made against.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

// The format of a colour slot without a target: UNDEFINED with render-pass
// objects, R8G8B8A8_UNORM with dynamic rendering.
VkFormat empty_attachment_format();

// Load codes: 0 unspecified (the attachment loads), else the load operation
// + 1; eight colour codes, then depth, then stencil.
inline constexpr uint32_t kRenderPassLoadCodes = 10;

// The render pass of the formats with these load codes (null: all 0, the
// compatible pass). Made once per key. A failed creation ends the process: a
// pass never begins, nor a pipeline is made, with a null render pass.
VkRenderPass render_pass_for_loads(uint32_t count, const VkFormat* colour_formats,
                                   VkFormat depth_format, const uint32_t* load_codes);
// The compatible render pass of a format set (pipelines are made for it).
VkRenderPass get_render_pass(uint32_t count, const VkFormat* colour_formats, VkFormat depth_format);

// Begins a pass in place of vkCmdBeginRendering, from the same attachment
// descriptions (a folded deferred clear already in them).
void begin_render_pass_object(VkCommandBuffer command_buffer, uint32_t count,
                              const VkFormat colour_formats[8],
                              const VkRenderingAttachmentInfo colour[8], VkFormat depth_format,
                              const VkRenderingAttachmentInfo& depth,
                              const VkRenderingAttachmentInfo& stencil, VkExtent2D extent);

// Destroys the cached framebuffers that have the view among their
// attachments. Whoever destroys an image view calls it first; the image purge
// registered here does it for an image's own view.
void drop_framebuffers_for_view(VkImageView view);

// "nvn/vk: %zu render passes, %zu framebuffers kept, %llu framebuffers made"
// when render-pass objects are in use.
void log_render_pass_statistics();

struct RenderPassCounts {
    size_t render_passes;
    size_t framebuffers;
    uint64_t framebuffers_made;
};
RenderPassCounts render_pass_counts();

} // namespace nx::nvn
