// The host entries that bind resources and set raster state in a command
// buffer, and the device timestamp queries beside them. X0 is the guest
// command buffer (the device for the two queries). An entry with a direct
// variant shares its body with it: X0..X30 lie alike in both register files.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/deferred_binds.h" // the submit reads what the deferred entries record

#include <cstdint>
#include <vector>

namespace nx {
struct CPU;
struct GuestContext;
} // namespace nx

namespace nx::nvn {

void CommandBufferBindImage(CPU& cpu);
void CommandBufferBindImages(CPU& cpu);
void CommandBufferBindImagesDeferred(CPU& cpu);
void CommandBufferBindTexture(CPU& cpu);
void CommandBufferBindTextures(CPU& cpu);
void CommandBufferBindTexturesDeferred(CPU& cpu);
void CommandBufferBindUniformBuffer(CPU& cpu);
void CommandBufferBindUniformBuffers(CPU& cpu);
void CommandBufferBindUniformBuffersDeferred(CPU& cpu);
void CommandBufferBindStorageBuffer(CPU& cpu);
void CommandBufferBindStorageBuffers(CPU& cpu);
void CommandBufferBindStorageBuffersDeferred(CPU& cpu);
void CommandBufferBindVertexBuffer(CPU& cpu);
void CommandBufferBindVertexBuffers(CPU& cpu);
void CommandBufferBindProgram(CPU& cpu);
void CommandBufferSetTexturePool(CPU& cpu);
void CommandBufferSetSamplerPool(CPU& cpu);
void CommandBufferUpdateUniformBuffer(CPU& cpu);
void CommandBufferSetViewports(CPU& cpu);
void CommandBufferSetScissors(CPU& cpu);
void CommandBufferSetDepthRanges(CPU& cpu);
void CommandBufferSetDepthRange(CPU& cpu);
void CommandBufferSetBlendColor(CPU& cpu);
void CommandBufferSetRasterizerDiscard(CPU& cpu);
void CommandBufferSetRenderEnable(CPU& cpu);
void CommandBufferSetRenderEnableConditional(CPU& cpu);
void CommandBufferReportCounter(CPU& cpu);
void CommandBufferBarrier(CPU& cpu);
void DeviceGetTimestampInNanoseconds(CPU& cpu);
void DeviceGetCurrentTimestampInNanoseconds(CPU& cpu);

void CommandBufferBindTextureDirect(GuestContext* ctx);
void CommandBufferBindUniformBufferDirect(GuestContext* ctx);
void CommandBufferBindStorageBufferDirect(GuestContext* ctx);
void CommandBufferBindVertexBufferDirect(GuestContext* ctx);
void CommandBufferSetTexturePoolDirect(GuestContext* ctx);
void CommandBufferSetSamplerPoolDirect(GuestContext* ctx);
void CommandBufferUpdateUniformBufferDirect(GuestContext* ctx);
void CommandBufferReportCounterDirect(GuestContext* ctx);

// The records of the single binds and of the first viewport, scissor and
// depth range, as the entries make them; the native fast paths record
// through them too. A uniform bind carries the snapshots the entry's would.
void record_buffer_bind(bool storage, uint64_t command_buffer, uint32_t stage, uint32_t slot,
                        uint64_t address, uint64_t size);
void record_texture_bind(uint64_t command_buffer, uint32_t stage, uint32_t slot, uint64_t handle);
void record_vertex_buffer_bind(uint64_t command_buffer, uint32_t slot, uint64_t address,
                               uint64_t size);
void record_pool_bind(uint64_t command_buffer, bool sampler_pool, uint64_t pool);
// Each value rounded to the nearest integer, halves away from zero.
void record_viewport(uint64_t command_buffer, const float xywh[4]);
void record_scissor(uint64_t command_buffer, const int32_t rect[4]);
void record_depth_range(uint64_t command_buffer, float near_value, float far_value);

// Records op 7; the native fast paths bind programs through it too.
void record_program_bind(uint64_t command_buffer, uint64_t program, uint32_t stage_bits);
// With NX_TRACE_PROGRAMS: offered every program bind, for the layer that
// knows programs to trace skinned ones. Null: not installed.
void set_program_bind_trace_hook(void (*trace)(uint64_t command_buffer, uint64_t program));

// Statistics.
struct BindStatistics {
    uint64_t render_enable[2];
    uint64_t owned_records;
    uint64_t unqualified_records;
    uint32_t negative_viewport_lines;
};
BindStatistics bind_statistics();

} // namespace nx::nvn
