#include "nx/nvn/draw/batch_hooks.h"

#include "nx/nvn/draw/bind_state.h"
#include "nx/nvn/draw/draw_services.h"
#include "nx/nvn/draw/draw_statistics.h"
#include "nx/nvn/draw/render_pass.h"

#include <cstring>

namespace nx::nvn {
namespace {

// Block-draw batching and the template capture see a draw through its view
// and, once it is recorded, the bind cache it left: the pipeline, the
// buffers of the vertex streams its geometry step filled and the index
// buffer.
TemplateDraw template_draw(VkCommandBuffer cb, const DrawView& d) {
    TemplateDraw t;
    t.command_buffer = cb;
    t.targets = d.targets;
    t.primitive = d.mode;
    t.indexed = d.indexed;
    t.draw = d.command;
    t.stages = d.stages;
    t.vertex = d.vertex;
    t.fragment = d.fragment;
    t.layout = d.layout;
    t.texture_status = d.texture_readiness;
    t.quads = d.mode == 7;
    return t;
}

} // namespace

int join_block_batch(VkCommandBuffer cb, const DrawView& d) {
    return static_cast<int>(batch_block_draw(template_draw(cb, d)));
}

void capture_block_template(VkCommandBuffer cb, const DrawView& d) {
    static TemplateVertexStreams streams; // the replay thread's
    TemplateDraw t = template_draw(cb, d);
    const DrawBindState& bound = draw_bind_state();
    streams = TemplateVertexStreams{};
    streams.used_mask = d.used_streams & ((1u << kTemplateVertexStreams) - 1);
    // A stream the geometry step could not stage was not bound by the draw
    // either: it keeps whatever the cache holds, as Vulkan does.
    for (uint32_t k = 0; k < kTemplateVertexStreams; ++k) {
        if (!(streams.used_mask >> k & 1) || !(bound.stream_mask >> k & 1)) continue;
        streams.buffers[k] = bound.streams[k].buffer;
        streams.offsets[k] = bound.streams[k].offset;
    }
    t.streams = &streams;
    t.pipeline = bound.pipeline;
    if (bound.index.valid)
        t.index = {bound.index.buffer, bound.index.offset, static_cast<uint32_t>(bound.index.type)};
    capture_template(t);
    // Without the draw's request (a caller that never reached the pipeline
    // step) the preparation still books its counters but makes no pipeline.
    static const DrawPipelineRequest none{};
    prepare_template_instancing(t, d.pipeline_request ? *d.pipeline_request : none);
}

bool shader_in_pass_scope(const ShaderRecord& shader) {
    return shader_scope_cached(&shader);
}

namespace {

void batch_bind_pipeline(VkCommandBuffer cb, VkPipeline pipeline) {
    bind_graphics_pipeline(cb, pipeline);
}
void batch_bind_stream(VkCommandBuffer cb, uint32_t stream, VkBuffer buffer, VkDeviceSize offset,
                       VkDeviceSize size) {
    bind_vertex_stream(cb, stream, buffer, offset, size);
}
void batch_bind_index(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset, VkIndexType type) {
    bind_index_buffer(cb, buffer, offset, type);
}
void batch_dynamic_state(VkCommandBuffer cb, const VkViewport& viewport, const VkRect2D& scissor,
                         const DepthStencilDynamic& depth_stencil, const float blend[4]) {
    DynamicValues values;
    values.depth_stencil = depth_stencil;
    std::memcpy(values.blend_constants, blend, sizeof values.blend_constants);
    set_dynamic_state(cb, viewport, scissor, values);
}
VkCommandBuffer bound_command_buffer() {
    return draw_bind_state().command_buffer;
}
void count_batched_draws_done(uint64_t n) {
    bump(draw_statistics().done, n);
}

} // namespace

DrawBatchHooks draw_batch_hooks_over_bind_state() {
    DrawBatchHooks h{};
    h.forget_bind_state = forget_draw_bind_state;
    h.bound_command_buffer = bound_command_buffer;
    h.bind_pipeline = batch_bind_pipeline;
    h.bind_vertex_stream = batch_bind_stream;
    h.bind_index_buffer = batch_bind_index;
    h.set_dynamic_state = batch_dynamic_state;
    h.count_draws_done = count_batched_draws_done;
    h.note_pass_written = note_pass_written;
    return h;
}

} // namespace nx::nvn
