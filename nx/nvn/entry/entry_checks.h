// Checks for the native fast paths: whether a function pointer the game holds
// is the stub of one given registered entry, so that a fast path may serve the
// call without running guest code. A positive answer is remembered per thread
// (and makes the entry the thread's current one); 0 answers never are, since
// the target may become that entry's stub later.
#pragma once

#include "nx/nvn/entry/graphics_thread_state.h"

#include <cstdint>

namespace nx::nvn {

namespace detail {
// The registry's answer where the thread remembers none.
int draw_elements_base_vertex_unremembered(uint64_t target);
int draw_arrays_unremembered(uint64_t target);
int compute_entry_unremembered(uint32_t index, uint64_t target);
int bind_vertex_buffer_unremembered(uint64_t target);
int texture_entry_unremembered(uint32_t index, uint64_t target);
int buffer_map_unremembered(uint64_t target);

// The engine front end checks every NVN call twice; the thread's remembered
// answer is two loads and a compare, so it is read here rather than behind a
// call. Null when the thread has no graphics block yet.
inline GraphicsThreadState* graphics_thread_state_if_made() {
    const HostThreadState* host = host_thread_state_if_made();
    return host ? host->graphics : nullptr;
}
inline bool remembered(GraphicsThreadState* state, const EntryCheckEntry& cached, uint64_t target) {
    if (!cached.record || cached.target != target) return false;
    state->current_entry = cached.record;
    return true;
}
} // namespace detail

inline int target_is_draw_elements_base_vertex(uint64_t target) {
    if (GraphicsThreadState* s = detail::graphics_thread_state_if_made()) [[likely]]
        if (detail::remembered(s, s->entry_checks.draw_elements_base_vertex, target)) return 1;
    return detail::draw_elements_base_vertex_unremembered(target);
}
inline int target_is_draw_arrays(uint64_t target) {
    if (GraphicsThreadState* s = detail::graphics_thread_state_if_made()) [[likely]]
        if (detail::remembered(s, s->entry_checks.draw_arrays, target)) return 1;
    return detail::draw_arrays_unremembered(target);
}
// 0 nvnBufferGetAddress, 1 nvnCommandBufferBindProgram, 2 ..BindUniformBuffer,
// 3 ..BindStorageBuffer, 4 ..DispatchCompute.
inline int target_is_compute_entry(uint32_t index, uint64_t target) {
    if (GraphicsThreadState* s = detail::graphics_thread_state_if_made()) [[likely]]
        if (index < 5 && detail::remembered(s, s->entry_checks.compute[index], target)) return 1;
    return detail::compute_entry_unremembered(index, target);
}
// All five in index order, stopping at the first mismatch.
int targets_are_compute_entries(const uint64_t targets[5]);
inline int target_is_bind_vertex_buffer(uint64_t target) {
    if (GraphicsThreadState* s = detail::graphics_thread_state_if_made()) [[likely]]
        if (detail::remembered(s, s->entry_checks.bind_vertex_buffer, target)) return 1;
    return detail::bind_vertex_buffer_unremembered(target);
}
// 0 SetDepthRange, 1 SetViewports, 2 SetScissors, 3 SetDepthRanges.
int target_is_viewport_entry(uint32_t index, uint64_t target);
// 0 BindPolygonState, 1 SetPolygonOffsetClamp, 2 BindMultisampleState.
int target_is_polygon_entry(uint32_t index, uint64_t target);
// 0 BindBlendState, 1 BindColorState, 2 BindChannelMaskState, 3 SetBlendColor,
// 4 BindDepthStencilState, 5 SetStencilMask, 6 SetStencilValueMask,
// 7 SetStencilRef, 8 SetDepthBounds; answers the index + 1. Index 9 accepts
// any of 5 to 7 (tried in that order) and answers 6, 7 or 8.
int target_is_blend_depth_entry(uint32_t index, uint64_t target);
// Kind + 1 for slot 0..3: kind 0 SetSampleMask, 1 SetDepthClamp,
// 2 SetRasterizerDiscard, 3 SetConservativeRasterEnable. Kinds 0 and 3 are
// recognised as the traced placeholder bound to their names.
int classify_raster_toggle_target(uint32_t slot, uint64_t target);
// 0 BindVertexAttribState, 1 BindVertexStreamState.
int target_is_vertex_state_entry(uint32_t index, uint64_t target);
// 0 nvnDeviceGetTextureHandle, 1 nvnCommandBufferBindTexture.
inline int target_is_texture_entry(uint32_t index, uint64_t target) {
    if (GraphicsThreadState* s = detail::graphics_thread_state_if_made()) [[likely]]
        if (index < 2 && detail::remembered(s, s->entry_checks.texture[index], target)) return 1;
    return detail::texture_entry_unremembered(index, target);
}
inline int target_is_buffer_map(uint64_t target) {
    if (GraphicsThreadState* s = detail::graphics_thread_state_if_made()) [[likely]]
        if (detail::remembered(s, s->entry_checks.buffer_map, target)) return 1;
    return detail::buffer_map_unremembered(target);
}
// 1 SetTexturePool, 2 SetSamplerPool.
int target_is_pool_entry(uint32_t index, uint64_t target);
// 0 SetScissor, 1 ClearDepthStencil.
int target_is_scissor_or_depth_clear(uint32_t index, uint64_t target);

} // namespace nx::nvn
