// Host replacements of five render-packet handlers: indexed and array draws,
// the puzzle objects' skinning dispatch and two vertex-buffer bindings. Each
// performs the handler and the front-end functions it calls in one host
// function, recording the typed packets directly; the handlers' table entries
// keep the game's own code, and only the packet walk calls these. The frames
// and call sites below are the handlers' own, so that the game's code (or its
// stand-in) and the replacement build the same guest stack from one
// description.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/fast/front_end_binding.h"
#include "nx/fast/front_end_frames.h"

#include <cstdint>

namespace nx::fast {

void engine_indexed_draw_packet(GuestContext* ctx);
void engine_array_draw_packet(GuestContext* ctx);
void engine_puzzle_skin_packet(GuestContext* ctx);
void engine_vertex_buffer_packet(GuestContext* ctx);
void engine_vertex_binding_packet(GuestContext* ctx);

// The handlers' guest addresses.
inline constexpr uint64_t kIndexedDrawHandler = 0x70002fc1d0;
inline constexpr uint64_t kArrayDrawHandler = 0x70002fc180;
inline constexpr uint64_t kSkinPacketHandler = 0x70002fb6b0;
inline constexpr uint64_t kVertexBufferHandler = 0x70002fc100;
inline constexpr uint64_t kVertexBindingHandler = 0x70002fc4c0;

// Guest functions the handlers call.
inline constexpr uint64_t kDrawStep = 0x7000314330;         // the engine's step before each draw
inline constexpr uint64_t kSkinningDispatch = 0x7000310a70; // binds and dispatches one skinning job
inline constexpr uint64_t kAtomicAdd = 0x700032ab10; // W0 = old [X0], [X0] += W1, exclusively

// The game's conversion tables the draws read (u32 entries).
inline constexpr uint64_t kDrawModeTable = 0x70007f4ac0;  // 11 entries
inline constexpr uint64_t kIndexTypeTable = 0x70007f4b1c; // 3 entries
inline constexpr uint32_t kDrawModeEntries = 11;
inline constexpr uint32_t kIndexTypeEntries = 3;

// The executor state the walk hands each handler: the cursor at offset 8.
inline constexpr uint64_t kStateCursor = 8;

// Packet sizes.
inline constexpr uint64_t kIndexedDrawPacketSize = 40;
inline constexpr uint64_t kArrayDrawPacketSize = 24;
inline constexpr uint64_t kSkinPacketSize = 48;
inline constexpr uint64_t kVertexBufferPacketSize = 40;
inline constexpr uint64_t kVertexBindingPacketSize = 24;

// Engine singleton (the pointer at kEngineSingletonPointer).
inline constexpr uint64_t kSingletonContext = 23712;       // -> graphics context
inline constexpr uint64_t kSingletonAllocator = 25968;     // upload allocator object, embedded
inline constexpr uint64_t kSingletonPacketData = 27784;    // packet data buffer, embedded
inline constexpr uint64_t kSingletonLastProgram = 27928;   // -> last bound skinning program
inline constexpr uint64_t kSingletonVertexBinding = 27936; // -> current vertex binding object

// Skin buffers object.
inline constexpr uint64_t kSkinDeformBuffer = 176, kSkinDeformOffset = 184, kSkinDeformSize = 192;
inline constexpr uint64_t kSkinMorphBuffer = 200, kSkinMorphOffset = 208, kSkinMorphSize = 216;
// Skinning job object.
inline constexpr uint64_t kJobProgram = 8; // an engine program object, embedded
inline constexpr uint64_t kJobUniformIndex = 240;
inline constexpr uint64_t kJobStorageIndices = 244; // three u32
inline constexpr uint64_t kJobGroupSize = 256;
inline constexpr uint32_t kSkinningStageBits = 32;
inline constexpr uint32_t kComputeStageEnum = 5;
// Upload allocator object (an engine buffer object at its start).
inline constexpr uint64_t kAllocatorMapped = 80, kAllocatorAlignment = 88;
inline constexpr uint64_t kAllocatorBase = 96, kAllocatorPosition = 100;
// Vertex binding object.
inline constexpr uint64_t kBinding0Size = 88, kBinding0Word = 92;
inline constexpr uint64_t kBinding1Buffer = 96, kBinding1Size = 176, kBinding1Word = 180;

// The frames. The handlers keep the executor state in X19 and the packet in
// X20; 0x7000310a70 keeps its eight arguments in X19..X26, the singleton in
// X27 (then the reserved offset) and the graphics context in X28.
inline constexpr GuestFrame kDrawPacketFrame{
    32, 4, {{29, -16}, {30, -8}, {20, -32}, {19, -24}}, 1, {{0, 19}}, 0, {}};
// Three 16-byte address records below the saves: D at -48, M at -64, P at -80.
inline constexpr GuestFrame kSkinPacketFrame{
    80, 4, {{29, -16}, {30, -8}, {20, -32}, {19, -24}}, 1, {{0, 19}}, 0, {}};
inline constexpr int64_t kSkinRecordD = -48, kSkinRecordM = -64, kSkinRecordP = -80;
// One 16-byte address record at -64.
inline constexpr GuestFrame kVertexPacketFrame{
    64, 5, {{29, -16}, {30, -8}, {21, -48}, {20, -32}, {19, -24}}, 1, {{0, 19}}, 0, {}};
inline constexpr int64_t kVertexRecord = -64;
// Its 16-byte address record is at the lowered SP.
inline constexpr GuestFrame kSkinningDispatchFrame{
    112,
    12,
    {{29, -16},
     {30, -8},
     {19, -32},
     {20, -24},
     {21, -48},
     {22, -40},
     {23, -64},
     {24, -56},
     {25, -80},
     {26, -72},
     {27, -96},
     {28, -88}},
    6,
    {{0, 19}, {1, 20}, {2, 21}, {3, 22}, {4, 23}, {5, 24}},
    0,
    {}};

// Return addresses of the handlers' calls.
inline constexpr uint64_t kIndexedStepReturn = 0x70002fc1e8, kIndexedDrawReturn = 0x70002fc204;
inline constexpr uint64_t kArrayStepReturn = 0x70002fc198, kArrayDrawReturn = 0x70002fc1b0;
inline constexpr uint64_t kSkinAddressReturns[3] = {0x70002fb6dc, 0x70002fb700, 0x70002fb730};
inline constexpr uint64_t kSkinDispatchReturn = 0x70002fb768;
inline constexpr uint64_t kSkinningProgramReturn = 0x7000310ad8;
inline constexpr uint64_t kSkinningReserveReturn = 0x7000310af8;
inline constexpr uint64_t kSkinningAddressReturn = 0x7000310b1c;
inline constexpr uint64_t kSkinningUniformReturn = 0x7000310b44;
inline constexpr uint64_t kSkinningStorageReturns[3] = {0x7000310b5c, 0x7000310b74, 0x7000310b8c};
inline constexpr uint64_t kSkinningComputeReturn = 0x7000310bac;
inline constexpr uint64_t kVertexBufferAddressReturn = 0x70002fc138;
inline constexpr uint64_t kVertexBufferBindReturn = 0x70002fc15c;
inline constexpr uint64_t kVertexBindingReturns[4] = {0x70002fc4f8, 0x70002fc520, 0x70002fc538,
                                                      0x70002fc550};

// The skinning dispatch's workgroup count: (count + size - 1) / size in
// 32-bit wrapping arithmetic, with the guest's division (by 0 gives 0, and
// INT_MIN / -1 gives INT_MIN) rather than a host divide fault.
inline uint32_t skinning_groups(uint32_t count, uint32_t group_size) {
    const int32_t n = static_cast<int32_t>(count + group_size - 1);
    const int32_t d = static_cast<int32_t>(group_size);
    if (d == 0) return 0;
    if (d == -1) return static_cast<uint32_t>(0u - static_cast<uint32_t>(n));
    return static_cast<uint32_t>(n / d);
}

// The upload allocator's reservation size: 4 bytes rounded up to the
// alignment, as the guest computes it.
inline uint32_t reservation_size(uint32_t alignment) {
    return (alignment + 3) & (0u - alignment);
}

} // namespace nx::fast
