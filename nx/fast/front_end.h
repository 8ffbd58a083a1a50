// Host replacements of the game's engine front-end functions: each performs
// its guest function on the guest context (frame, memory writes, entry
// traces, registers as the guest leaves them) and records the typed engine
// packet of every NVN call whose target it recognises; anything it does not
// recognise runs the guest's own code. Bound in the module table at the
// guest addresses of front_end_binding.h.
#pragma once

#include "nx/core/guest_context.h"

#include <cstddef>
#include <cstdint>

namespace nx::fast {

void engine_map_buffer(GuestContext* ctx);
void engine_buffer_address(GuestContext* ctx);
void engine_dispatch(GuestContext* ctx);
void engine_draw_arrays(GuestContext* ctx);
void engine_draw_indexed(GuestContext* ctx);
void engine_set_polygon_state(GuestContext* ctx);
void engine_set_blend_state(GuestContext* ctx);
void engine_set_depth_stencil_state(GuestContext* ctx);
void engine_bind_vertex_layout(GuestContext* ctx);
void engine_bind_program(GuestContext* ctx);
void engine_bind_vertex_buffer(GuestContext* ctx);
void engine_set_viewport_scissor(GuestContext* ctx);
void engine_clear_depth_stencil(GuestContext* ctx);
void engine_bind_pools(GuestContext* ctx);
void engine_bind_texture(GuestContext* ctx);
void engine_bind_uniform_range(GuestContext* ctx);
void engine_bind_storage_range(GuestContext* ctx);

// The requests the replacements count while verifying, one per kind.
enum class FrontEndRequest : uint32_t {
    BufferAddress,
    BufferVertex,
    UniformRange,
    StorageRange,
    TextureHandle,
    ProgramBind,
    Dispatch,
    ArrayDraw,
    IndexedDraw,
    Count
};
uint64_t front_end_requests(FrontEndRequest kind);

// Test seam: offered every descriptor just before its record operation reads
// it, and answers the descriptor to record (the one it was given, or a copy
// of its own). Null, the default, offers nothing.
using FrontEndDescriptorSeam = const void* (*)(const void* descriptor, size_t size);
void set_front_end_descriptor_seam(FrontEndDescriptorSeam seam);

// The game's slots holding the addresses of its NVN entry variables.
inline constexpr uint64_t kSlotBufferMap = 0x7000ccf188;
inline constexpr uint64_t kSlotBufferGetAddress = 0x7000ccf198;
inline constexpr uint64_t kSlotDispatchCompute = 0x7000ccf1e0;
inline constexpr uint64_t kSlotDrawArrays = 0x7000ccf1e8;
inline constexpr uint64_t kSlotDrawElementsBaseVertex = 0x7000ccf1f0;
inline constexpr uint64_t kSlotBindPolygonState = 0x7000ccf1f8;
inline constexpr uint64_t kSlotSetPolygonOffsetClamp = 0x7000ccf200;
inline constexpr uint64_t kSlotBindMultisampleState = 0x7000ccf208;
inline constexpr uint64_t kSlotRasterToggles = 0x7000ccf210; // four, 8 bytes apart
inline constexpr uint64_t kSlotBindBlendState = 0x7000ccf230;
inline constexpr uint64_t kSlotBindColorState = 0x7000ccf238;
inline constexpr uint64_t kSlotBindChannelMaskState = 0x7000ccf240;
inline constexpr uint64_t kSlotSetBlendColor = 0x7000ccf248;
inline constexpr uint64_t kSlotBindDepthStencilState = 0x7000ccf250;
inline constexpr uint64_t kSlotStencilSetters = 0x7000ccf258; // three, 8 bytes apart
inline constexpr uint64_t kSlotSetDepthBounds = 0x7000ccf270;
inline constexpr uint64_t kSlotBindVertexAttribState = 0x7000ccf278;
inline constexpr uint64_t kSlotBindVertexStreamState = 0x7000ccf280;
inline constexpr uint64_t kSlotBindProgram = 0x7000ccf288;
inline constexpr uint64_t kSlotClearTarget = 0x7000ccf290; // always called through the dispatcher
inline constexpr uint64_t kSlotBindVertexBuffer = 0x7000ccf298;
inline constexpr uint64_t kSlotSetDepthRange = 0x7000ccf2a0;
inline constexpr uint64_t kSlotSetViewports = 0x7000ccf2a8;
inline constexpr uint64_t kSlotSetScissors = 0x7000ccf2b0;
inline constexpr uint64_t kSlotSetDepthRanges = 0x7000ccf2b8;
inline constexpr uint64_t kSlotSetScissor = 0x7000ccf330;
inline constexpr uint64_t kSlotClearDepthStencil = 0x7000ccf338;
inline constexpr uint64_t kSlotSetTexturePool = 0x7000ccf350;
inline constexpr uint64_t kSlotSetSamplerPool = 0x7000ccf358;
inline constexpr uint64_t kSlotGetTextureHandle = 0x7000ccf368;
inline constexpr uint64_t kSlotBindTexture = 0x7000ccf370;
inline constexpr uint64_t kSlotBindUniformBuffer = 0x7000ccf378;
inline constexpr uint64_t kSlotBindStorageBuffer = 0x7000ccf380;

// Engine layouts.
inline constexpr uint64_t kContextCommandBuffer = 184; // graphics context -> NVN command buffer
inline constexpr uint64_t kContextDeviceHolder = 8;    // -> pointer to the NVN device
inline constexpr uint64_t kEngineBufferNvnBuffer = 8;  // engine buffer -> NVN buffer
inline constexpr uint64_t kProgramFlags = 1;           // byte; bit 0: stage bits from the caller
inline constexpr uint64_t kProgramStageBits = 4;       // u32
inline constexpr uint64_t kProgramNvnProgram = 8;      // u64
inline constexpr uint64_t kContextFlags = 1;           // byte; bit 1: conservative raster
// Polygon record.
inline constexpr uint64_t kPolygonMultisample = 4;
inline constexpr uint64_t kPolygonSampleMask = 28;    // u32
inline constexpr uint64_t kPolygonOffsetFactors = 32; // three floats
inline constexpr uint64_t kPolygonFlags = 45;         // byte
// Blend record.
inline constexpr uint64_t kBlendStates = 0; // -> 8-byte blend states
inline constexpr uint64_t kBlendChannelMasks = 8;
inline constexpr uint64_t kBlendColourState = 12;
inline constexpr uint64_t kBlendColour = 16; // four floats
inline constexpr uint64_t kBlendCount = 37;  // byte
// Depth-stencil record.
inline constexpr uint64_t kDepthStencilValues = 8; // four u32
inline constexpr uint64_t kDepthStencilFlags = 26; // byte; bit 3: no depth bounds
// Vertex layout record.
inline constexpr uint64_t kLayoutStreamCount = 4;    // u32
inline constexpr uint64_t kLayoutAttributeCount = 8; // u32
inline constexpr uint64_t kLayoutStreams = 16;
inline constexpr uint64_t kLayoutAttributes = 24;
inline constexpr uint32_t kMaxVertexStates = 32;
// Viewport record.
inline constexpr uint64_t kViewportArrays = 0; // -> the further viewports, depth ranges, scissors
inline constexpr uint64_t kViewportCount = 8;  // u32
inline constexpr uint64_t kViewport0 = 16;     // four floats
inline constexpr uint64_t kViewportNear = 32;  // double
inline constexpr uint64_t kViewportFar = 40;   // double
inline constexpr uint64_t kScissor0 = 48;      // four i32
// Clear record.
inline constexpr uint64_t kClearRectangle = 8; // 16 bytes
// Pool record.
inline constexpr uint64_t kPoolKind = 1; // byte: 1 texture pool, 2 sampler pool
inline constexpr uint64_t kPoolObject = 16;

} // namespace nx::fast
