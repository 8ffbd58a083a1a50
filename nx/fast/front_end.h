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
void engine_bind_program(GuestContext* ctx);
void engine_bind_vertex_buffer(GuestContext* ctx);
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
inline constexpr uint64_t kSlotBindProgram = 0x7000ccf288;
inline constexpr uint64_t kSlotBindVertexBuffer = 0x7000ccf298;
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

} // namespace nx::fast
