/*
 * Filters the Vulkan binds of a draw through a single record of what the current command buffer
 * already holds. Each bind function fetches that record through for_buffer, which starts it afresh
 * for a different command buffer, then compares the request with it. On a difference it records
 * the Vulkan call and stores the new value; either way counted() adds the outcome to the draw
 * statistics. Code that binds the same state by another route has to call forget_draw_bind_state,
 * or the next comparison is made against stale values.
 */
#include "nx/nvn/draw/bind_state.h"

#include "nx/nvn/draw/draw_statistics.h"
#include "nx/nvn/vulkan/function_table.h"

#include <cstring>

namespace nx::nvn {

namespace {

DrawBindState& state() {
    static DrawBindState s;
    return s;
}

bool counted(bool recorded) {
    DrawStatistics& c = draw_statistics();
    bump(recorded ? c.binds_recorded : c.already_in_place);
    return recorded;
}

// The cache as it stands for `cb`: forgotten when it belongs to another one.
DrawBindState& for_buffer(VkCommandBuffer cb) {
    DrawBindState& s = state();
    // Only the handle is compared, so a command buffer begun again under the same handle looks
    // unchanged until forget_draw_bind_state is called.
    if (s.command_buffer != cb) {
        s = DrawBindState{};
        s.command_buffer = cb;
    }
    return s;
}

bool same_bytes(const void* a, const void* b, size_t size) {
    return std::memcmp(a, b, size) == 0;
}

} // namespace

const DrawBindState& draw_bind_state() {
    return state();
}

void forget_draw_bind_state() {
    state() = DrawBindState{};
}

bool bind_graphics_pipeline(VkCommandBuffer cb, VkPipeline pipeline) {
    DrawBindState& s = for_buffer(cb);
    // A null pipeline is excluded because null is also the value of an empty cache and would
    // otherwise match it.
    if (s.pipeline == pipeline && pipeline != VK_NULL_HANDLE) return counted(false);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    s.pipeline = pipeline;
    return counted(true);
}

bool bind_vertex_stream(VkCommandBuffer cb, uint32_t stream, VkBuffer buffer, VkDeviceSize offset,
                        VkDeviceSize size) {
    // Checked before the shift below, so the bit stays within 0 to 15; a refused stream counts as
    // neither recorded nor in place.
    if (stream >= kBoundStreams) return false;
    DrawBindState& s = for_buffer(cb);
    DrawBindState::Stream& slot = s.streams[stream];
    const uint32_t bit = 1u << stream;
    // The size takes no part, since vkCmdBindVertexBuffers has no size argument; the slot keeps
    // the size of its last recorded bind.
    if ((s.stream_mask & bit) && slot.buffer == buffer && slot.offset == offset)
        return counted(false);
    vkCmdBindVertexBuffers(cb, stream, 1, &buffer, &offset);
    slot = {buffer, offset, size};
    s.stream_mask |= bit;
    return counted(true);
}

bool bind_index_buffer(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset, VkIndexType type) {
    DrawBindState& s = for_buffer(cb);
    DrawBindState::Index& index = s.index;
    if (index.valid && index.buffer == buffer && index.offset == offset && index.type == type)
        return counted(false);
    vkCmdBindIndexBuffer(cb, buffer, offset, type);
    index = {buffer, offset, type, true};
    return counted(true);
}

void set_dynamic_state(VkCommandBuffer cb, const VkViewport& viewport, const VkRect2D& scissor,
                       const DynamicValues& values) {
    DrawBindState& s = for_buffer(cb);
    const bool all = !s.dynamic_valid;
    // Bytes are compared, not numbers: 0.0 and -0.0 differ here, which costs one redundant call
    // and nothing more.
    if (all || !same_bytes(&s.viewport, &viewport, sizeof viewport)) {
        vkCmdSetViewport(cb, 0, 1, &viewport);
        s.viewport = viewport;
        counted(true);
    } else {
        counted(false);
    }
    if (all || !same_bytes(&s.scissor, &scissor, sizeof scissor)) {
        vkCmdSetScissor(cb, 0, 1, &scissor);
        s.scissor = scissor;
        counted(true);
    } else {
        counted(false);
    }
    if (all || !same_bytes(s.values.blend_constants, values.blend_constants,
                           sizeof values.blend_constants)) {
        vkCmdSetBlendConstants(cb, values.blend_constants);
        counted(true);
    } else {
        counted(false);
    }
    if (all ||
        !same_bytes(&s.values.depth_stencil, &values.depth_stencil, sizeof values.depth_stencil)) {
        set_dynamic_depth_stencil(cb, values.depth_stencil);
        counted(true);
    } else {
        counted(false);
    }
    // Stored once both comparisons above have read the old values; storing earlier would make the
    // depth-stencil test compare the new values with themselves.
    s.values = values;
    s.dynamic_valid = true;
}

} // namespace nx::nvn
