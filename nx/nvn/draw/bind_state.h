// What the draw path last bound in Vulkan: the graphics pipeline, the vertex
// streams, the index buffer and the dynamic state. Every bind a draw asks for
// is compared with it first, so a run of draws with the same state records
// each bind once. The cache belongs to one command buffer; a different one,
// a submit start, a multisampled pass and a clear that resets the targets
// forget it. Replay thread only, under the Vulkan mutex.
#pragma once

#include "nx/nvn/cmd/depth_stencil.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>

namespace nx::nvn {

inline constexpr uint32_t kBoundStreams = 16;

// The stencil and depth-bias values of a draw followed by its blend
// constants, as set_dynamic_state compares them.
struct DynamicValues {
    DepthStencilDynamic depth_stencil;
    float blend_constants[4];
};
static_assert(sizeof(DynamicValues) == 56);

struct DrawBindState {
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    uint32_t stream_mask = 0; // bit s: stream s holds the slot below
    struct Stream {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceSize offset = 0, size = 0;
    } streams[kBoundStreams];
    struct Index {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceSize offset = 0;
        VkIndexType type = VK_INDEX_TYPE_UINT16;
        bool valid = false;
    } index;
    bool dynamic_valid = false;
    VkViewport viewport{};
    VkRect2D scissor{};
    DynamicValues values{};
};

// The one cache (tests read it).
const DrawBindState& draw_bind_state();
// Forgets everything bound; the next bind of each kind is recorded.
void forget_draw_bind_state();

// Each records its call unless the cache, for this command buffer, already
// holds the value; true when it recorded. A different command buffer forgets
// the cache first.
bool bind_graphics_pipeline(VkCommandBuffer cb, VkPipeline pipeline);
bool bind_vertex_stream(VkCommandBuffer cb, uint32_t stream, VkBuffer buffer, VkDeviceSize offset,
                        VkDeviceSize size);
bool bind_index_buffer(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset, VkIndexType type);

// Viewport 0, scissor 0, the blend constants and the stencil and depth-bias
// values: everything after the cache was forgotten, else only what differs.
// Each of the four counts as recorded or already in place.
void set_dynamic_state(VkCommandBuffer cb, const VkViewport& viewport, const VkRect2D& scissor,
                       const DynamicValues& values);

} // namespace nx::nvn
