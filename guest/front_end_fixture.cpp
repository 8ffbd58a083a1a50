// The engine front-end functions as the translator would emit them, written
// by hand: the replacements of nx/fast sit in the module table at their
// addresses, and these translations are bound beside them as the fallbacks,
// with the frames their code builds. The five small conversion functions are
// ordinary guest functions, in the table and bound for the replacements.
#include "guest/engine_tables.h"
#include "guest/guest_functions.h"
#include "nx/core/fp_rounding.h"
#include "nx/fast/front_end.h"
#include "nx/fast/front_end_binding.h"

#include <cstring>

namespace nx::fixture {

namespace {

using fast::CallSite;
using fast::FrontEndFunction;
using fast::FrontEndHelper;
using fast::GuestFrame;

// The guest address is used as a host pointer as it stands, so its page must be mapped. memcpy
// makes the read valid at an unaligned address and for whatever type the memory holds.
template <typename T> T load(uint64_t address) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}
// T decides how many bytes are written, so callers name it where the width matters, as
// buffer_address does for its two 8-byte words.
template <typename T> void store(uint64_t address, T v) {
    std::memcpy(reinterpret_cast<void*>(address), &v, sizeof v);
}

constexpr uint8_t kCallRegister = 9; // BLR X9
// The stand-in of the function the game keeps behind the clear's 0x7000ccf290.
constexpr uint64_t kClearTargetFixture = 0x70003303a0;
// X16 is a scratch register in the AArch64 calling convention, so the target survives the
// restoring of the saved registers before the branch.
constexpr uint8_t kTailRegister = 16; // BR X16

// Reading order of these tables: frame size in bytes, the saved registers with their offsets from
// the caller's stack pointer, the argument moves made on entry as {from, to}, then the call sites
// as {return address, branch register}. Each list follows its count, which must match it. A return
// address of 0 marks a tail call. This function builds no stack frame and has only the tail call.
constexpr GuestFrame kMapBufferFrame{0, 0, {}, 0, {}, 1, {{0, kTailRegister}}};
// Three registers take 24 bytes, but AArch64 keeps the stack pointer 16-byte aligned, so the frame
// is 32 bytes and the slot at -24 stays empty. X19 holds the incoming X1 here, not the context as
// in the larger frames.
constexpr GuestFrame kBufferAddressFrame{32,        3, {{29, -16}, {30, -8}, {19, -32}}, 1,
                                         {{1, 19}}, 1, {{0x700032b2f8, kCallRegister}}};
constexpr GuestFrame kDispatchFrame{0, 0, {}, 0, {}, 1, {{0, kTailRegister}}};
// Call sites are in code order, and the bodies pick them by index, so the two must change
// together. Sites with branch register 0 are direct helper calls, for which call_helper uses only
// the return address.
constexpr GuestFrame kDrawArraysFrame{48,
                                      5,
                                      {{29, -16}, {30, -8}, {19, -32}, {20, -24}, {21, -48}},
                                      3,
                                      {{0, 19}, {2, 20}, {3, 21}},
                                      2,
                                      {{0x700032b590, 0}, {0x700032b5b4, kCallRegister}}};
// X24 is saved but gets no argument: the body keeps the converted draw mode in it across the next
// two helper calls.
constexpr GuestFrame kDrawIndexedFrame{
    64,
    8,
    {{29, -16}, {30, -8}, {19, -32}, {20, -24}, {21, -48}, {22, -40}, {23, -64}, {24, -56}},
    5,
    {{0, 19}, {2, 20}, {3, 21}, {4, 22}, {5, 23}},
    4,
    {{0x700032b5ec, 0}, {0x700032b5f8, 0}, {0x700032b608, 0}, {0x700032b630, kCallRegister}}};
constexpr GuestFrame kBindProgramFrame{48,
                                       5,
                                       {{29, -16}, {30, -8}, {19, -32}, {20, -24}, {21, -48}},
                                       3,
                                       {{0, 19}, {1, 20}, {2, 21}},
                                       2,
                                       {{0x700032b954, 0}, {0x700032b9c8, kCallRegister}}};
constexpr GuestFrame kBindVertexBufferFrame{48,
                                            5,
                                            {{29, -16}, {30, -8}, {19, -32}, {20, -24}, {21, -48}},
                                            3,
                                            {{0, 19}, {1, 20}, {4, 21}},
                                            2,
                                            {{0x700032ba30, 0}, {0x700032ba4c, kCallRegister}}};
// X22 is saved without an argument move because it carries the texture handle from the first call
// to the last.
constexpr GuestFrame kBindTextureFrame{
    64,
    6,
    {{29, -16}, {30, -8}, {19, -32}, {20, -24}, {21, -48}, {22, -40}},
    3,
    {{0, 19}, {1, 20}, {2, 21}},
    3,
    {{0x700032c3c8, kCallRegister}, {0x700032c3d4, 0}, {0x700032c3f4, kCallRegister}}};
// X23 has no argument move; it holds the converted stage while the address pair goes through its
// helper. Seven registers fill 56 bytes, which leaves the slot at -56 empty in the 64-byte frame.
constexpr GuestFrame kBindRangeFrame{
    64,
    7,
    {{29, -16}, {30, -8}, {19, -32}, {20, -24}, {21, -48}, {22, -40}, {23, -64}},
    4,
    {{0, 19}, {1, 20}, {3, 21}, {4, 22}},
    3,
    {{0x700032c434, 0}, {0x700032c444, 0}, {0x700032c460, kCallRegister}}};

// The fourth site is reached only when the record's sample mask flag is set, and the last only
// when the context flag allows it. The other sites keep their indexes either way.
constexpr GuestFrame kPolygonFrame{32,
                                   4,
                                   {{29, -16}, {30, -8}, {19, -32}, {20, -24}},
                                   2,
                                   {{0, 19}, {1, 20}},
                                   7,
                                   {{0x700032b664, kCallRegister},
                                    {0x700032b684, kCallRegister},
                                    {0x700032b698, kCallRegister},
                                    {0x700032b6c0, kCallRegister},
                                    {0x700032b6e0, kCallRegister},
                                    {0x700032b700, kCallRegister},
                                    {0, kTailRegister}}};
// The first site lies in a loop, so one return address serves every blend state bound there.
constexpr GuestFrame kBlendFrame{48,
                                 6,
                                 {{29, -16}, {30, -8}, {19, -32}, {20, -24}, {21, -48}, {22, -40}},
                                 2,
                                 {{0, 19}, {1, 20}},
                                 4,
                                 {{0x700032b77c, kCallRegister},
                                  {0x700032b7a0, kCallRegister},
                                  {0x700032b7b4, kCallRegister},
                                  {0, kTailRegister}}};
constexpr GuestFrame kDepthStencilFrame{32,
                                        4,
                                        {{29, -16}, {30, -8}, {19, -32}, {20, -24}},
                                        2,
                                        {{0, 19}, {1, 20}},
                                        6,
                                        {{0x700032b804, kCallRegister},
                                         {0x700032b820, kCallRegister},
                                         {0x700032b83c, kCallRegister},
                                         {0x700032b858, kCallRegister},
                                         {0x700032b874, kCallRegister},
                                         {0, kTailRegister}}};
constexpr GuestFrame kVertexLayoutFrame{32,
                                        4,
                                        {{29, -16}, {30, -8}, {19, -32}, {20, -24}},
                                        2,
                                        {{0, 19}, {1, 20}},
                                        2,
                                        {{0x700032b8e4, kCallRegister}, {0, kTailRegister}}};
// The last three sites are used only with two or more viewports; with fewer, the function returns
// after the third call and makes no tail call.
constexpr GuestFrame kViewportFrame{
    48,
    6,
    {{29, -16}, {30, -8}, {19, -32}, {20, -24}, {21, -48}, {22, -40}},
    2,
    {{0, 19}, {1, 20}},
    6,
    {{0x700032ba98, kCallRegister},
     {0x700032bab4, kCallRegister},
     {0x700032bad0, kCallRegister},
     {0x700032bb04, kCallRegister},
     {0x700032bb24, kCallRegister},
     {0, kTailRegister}}};
// D8 is saved beside the general registers because the low halves of V8 to V15 belong to the
// caller in the AArch64 convention, and the body parks the clear depth there across two calls.
constexpr GuestFrame kClearFrame{
    64,
    8,
    {{29, -16},
     {30, -8},
     {19, -32},
     {20, -24},
     {21, -48},
     {22, -40},
     {23, -64},
     {fast::kSavedD8, -56}},
    3,
    {{0, 19}, {3, 20}, {2, 21}},
    3,
    {{0x700032c1d8, kCallRegister}, {0x700032c200, kCallRegister}, {0, kTailRegister}}};
constexpr GuestFrame kPoolsFrame{0, 0, {}, 0, {}, 1, {{0, kTailRegister}}};

// LDR X8, [slot]; LDR Xn, [X8]; BLR Xn (or BR for a tail call).
void call_entry(GuestContext* ctx, uint64_t slot, const CallSite& site) {
    // The slot holds the address of a variable and the variable holds the function pointer, hence
    // two loads. Both are repeated on every call, so a pointer replaced at run time takes effect
    // at the next one.
    const uint64_t variable = load<uint64_t>(slot);
    ctx->x[8] = variable;
    const uint64_t target = load<uint64_t>(variable);
    // X8 and the branch register keep the values the guest instructions would leave in them, so
    // the context matches the guest's registers when the target is entered.
    ctx->x[site.branch_register] = target;
    // A zero return address selects the tail call: the target then returns to this function's own
    // caller, so the caller of call_entry must do nothing more with guest state afterwards.
    if (site.return_address)
        call_indirect(ctx, target, site.return_address);
    else
        branch_indirect(ctx, target);
}

// Callers put the argument in X0 and read the result from X0. The helper is looked up through the
// binding on each call rather than named directly.
void call_helper(GuestContext* ctx, FrontEndHelper h, const CallSite& site) {
    call_direct(ctx, fast::front_end_helper(h, ctx), site.return_address);
}

// Valid only between entering and leaving a frame that moves the context from X0 to X19. It is
// read again before each call, since X0 doesn't survive the call before.
uint64_t command_buffer(const GuestContext* ctx) {
    return load<uint64_t>(ctx->x[19] + fast::kContextCommandBuffer);
}

// A tail call with the other arguments untouched: only X0 changes, from the engine's buffer object
// to the NVN buffer inside it, and the callee's result goes straight to this function's caller.
void map_buffer(GuestContext* ctx) {
    trace_entry(ctx, fast::front_end_address(FrontEndFunction::MapBuffer));
    ctx->x[0] = load<uint64_t>(ctx->x[0] + fast::kEngineBufferNvnBuffer);
    call_entry(ctx, fast::kSlotBufferMap, kMapBufferFrame.calls[0]);
}

void buffer_address(GuestContext* ctx) {
    trace_entry(ctx, fast::front_end_address(FrontEndFunction::BufferAddress));
    const GuestFrame& frame = kBufferAddressFrame;
    fast::enter_guest_frame(ctx, frame);
    ctx->x[0] = load<uint64_t>(ctx->x[0] + fast::kEngineBufferNvnBuffer);
    call_entry(ctx, fast::kSlotBufferGetAddress, frame.calls[0]);
    // X19 still holds the caller's result pointer after the call. The result is a 16-byte pair:
    // the address from X0, then a zero word. Later readers such as draw_indexed load such pairs
    // from memory as two words.
    store<uint64_t>(ctx->x[19], ctx->x[0]);
    store<uint64_t>(ctx->x[19] + 8, 0);
    fast::leave_guest_frame(ctx, frame);
}

// The three arguments already sit in the registers the callee expects. Only their upper halves are
// cleared, as a write to a W register does, so garbage above bit 31 doesn't reach the callee.
void dispatch_compute(GuestContext* ctx) {
    trace_entry(ctx, fast::front_end_address(FrontEndFunction::Dispatch));
    ctx->x[0] = load<uint64_t>(ctx->x[0] + fast::kContextCommandBuffer);
    ctx->x[1] = static_cast<uint32_t>(ctx->x[1]);
    ctx->x[2] = static_cast<uint32_t>(ctx->x[2]);
    ctx->x[3] = static_cast<uint32_t>(ctx->x[3]);
    call_entry(ctx, fast::kSlotDispatchCompute, kDispatchFrame.calls[0]);
}

void draw_arrays(GuestContext* ctx) {
    trace_entry(ctx, fast::front_end_address(FrontEndFunction::DrawArrays));
    const GuestFrame& frame = kDrawArraysFrame;
    fast::enter_guest_frame(ctx, frame);
    // The draw mode comes in X1, which the frame doesn't save, so it has to be converted first,
    // before another call can overwrite it.
    ctx->x[0] = ctx->x[1];
    call_helper(ctx, FrontEndHelper::DrawMode, frame.calls[0]);
    ctx->x[1] = static_cast<uint32_t>(ctx->x[0]);
    // The last two arguments swap places: the incoming X3, kept in X21, goes out as X2, and the
    // incoming X2, kept in X20, goes out as X3.
    ctx->x[2] = static_cast<uint32_t>(ctx->x[21]);
    ctx->x[3] = static_cast<uint32_t>(ctx->x[20]);
    ctx->x[0] = command_buffer(ctx);
    call_entry(ctx, fast::kSlotDrawArrays, frame.calls[1]);
    fast::leave_guest_frame(ctx, frame);
}

void draw_indexed(GuestContext* ctx) {
    trace_entry(ctx, fast::front_end_address(FrontEndFunction::DrawIndexed));
    const GuestFrame& frame = kDrawIndexedFrame;
    fast::enter_guest_frame(ctx, frame);
    ctx->x[0] = ctx->x[1];
    call_helper(ctx, FrontEndHelper::DrawMode, frame.calls[0]);
    // The converted mode moves to X24 because the next helper calls need X0 for their own
    // arguments.
    ctx->x[24] = static_cast<uint32_t>(ctx->x[0]);
    ctx->x[0] = ctx->x[20];
    call_helper(ctx, FrontEndHelper::IndexType, frame.calls[1]);
    // X20 is reused: it held the engine's index type and from here on holds the converted one.
    ctx->x[20] = static_cast<uint32_t>(ctx->x[0]);
    // X21 points to an address pair in guest memory. Both words are loaded for the helper, but
    // only X0 of its result is used, as the index address in X4.
    ctx->x[0] = load<uint64_t>(ctx->x[21]);
    ctx->x[1] = load<uint64_t>(ctx->x[21] + 8);
    call_helper(ctx, FrontEndHelper::PassThrough, frame.calls[2]);
    ctx->x[4] = ctx->x[0];
    ctx->x[0] = command_buffer(ctx);
    ctx->x[1] = static_cast<uint32_t>(ctx->x[24]);
    ctx->x[2] = static_cast<uint32_t>(ctx->x[20]);
    ctx->x[3] = static_cast<uint32_t>(ctx->x[22]);
    ctx->x[5] = static_cast<uint32_t>(ctx->x[23]);
    call_entry(ctx, fast::kSlotDrawElementsBaseVertex, frame.calls[3]);
    fast::leave_guest_frame(ctx, frame);
}

void bind_program(GuestContext* ctx) {
    trace_entry(ctx, fast::front_end_address(FrontEndFunction::BindProgram));
    const GuestFrame& frame = kBindProgramFrame;
    fast::enter_guest_frame(ctx, frame);
    const uint64_t object = ctx->x[20];
    // Stage bits stored in the program are used when there is a program and bit 0 of its flags is
    // clear. Otherwise the caller's stage argument is converted. The null test comes first, so a
    // null program isn't dereferenced.
    if (object != 0 && (load<uint8_t>(object + fast::kProgramFlags) & 1) == 0) {
        ctx->x[2] = load<uint32_t>(object + fast::kProgramStageBits);
    } else {
        ctx->x[0] = ctx->x[21];
        call_helper(ctx, FrontEndHelper::StageBits, frame.calls[0]);
        ctx->x[2] = static_cast<uint32_t>(ctx->x[0]);
    }
    // A null object still reaches the bind call, with program 0 and the stages converted from the
    // caller's argument.
    ctx->x[1] = object ? load<uint64_t>(object + fast::kProgramNvnProgram) : 0;
    ctx->x[0] = command_buffer(ctx);
    call_entry(ctx, fast::kSlotBindProgram, frame.calls[1]);
    fast::leave_guest_frame(ctx, frame);
}

void bind_vertex_buffer(GuestContext* ctx) {
    trace_entry(ctx, fast::front_end_address(FrontEndFunction::BindVertexBuffer));
    const GuestFrame& frame = kBindVertexBufferFrame;
    fast::enter_guest_frame(ctx, frame);
    // X2 isn't among the registers the frame keeps, so the pointer is used at once, before the
    // helper call. The incoming X3 is not read at all; X4, kept in X21, takes its place in the
    // outgoing call.
    const uint64_t address_at = ctx->x[2];
    ctx->x[0] = load<uint64_t>(address_at);
    ctx->x[1] = load<uint64_t>(address_at + 8);
    call_helper(ctx, FrontEndHelper::PassThrough, frame.calls[0]);
    ctx->x[2] = ctx->x[0];
    ctx->x[1] = static_cast<uint32_t>(ctx->x[20]);
    ctx->x[3] = ctx->x[21];
    ctx->x[0] = command_buffer(ctx);
    call_entry(ctx, fast::kSlotBindVertexBuffer, frame.calls[1]);
    fast::leave_guest_frame(ctx, frame);
}

void bind_texture(GuestContext* ctx) {
    trace_entry(ctx, fast::front_end_address(FrontEndFunction::BindTexture));
    const GuestFrame& frame = kBindTextureFrame;
    fast::enter_guest_frame(ctx, frame);
    // The two ids are passed by pointer in X3 and X4. They are loaded first because the frame
    // preserves neither pointer across the coming call.
    ctx->x[1] = load<uint32_t>(ctx->x[3]);
    ctx->x[2] = load<uint32_t>(ctx->x[4]);
    // Two loads: the context points to a holder, and the holder's first word is the object passed
    // in X0. This call takes that object, not the command buffer.
    ctx->x[0] = load<uint64_t>(load<uint64_t>(ctx->x[19] + fast::kContextDeviceHolder));
    call_entry(ctx, fast::kSlotGetTextureHandle, frame.calls[0]);
    // The full 64-bit handle waits in X22 while the stage is converted; unlike the stage and the
    // binding index, it is not cut to 32 bits on the way out.
    ctx->x[22] = ctx->x[0];
    ctx->x[0] = ctx->x[21];
    call_helper(ctx, FrontEndHelper::Stage, frame.calls[1]);
    ctx->x[1] = static_cast<uint32_t>(ctx->x[0]);
    ctx->x[2] = static_cast<uint32_t>(ctx->x[20]);
    ctx->x[3] = ctx->x[22];
    ctx->x[0] = command_buffer(ctx);
    call_entry(ctx, fast::kSlotBindTexture, frame.calls[2]);
    fast::leave_guest_frame(ctx, frame);
}

// One body for the uniform and storage binds, which differ only in the traced address and the
// entry slot. X2 is the engine stage, X3 points to the address pair and X4 is passed on in full as
// the last argument.
void bind_range(GuestContext* ctx, FrontEndFunction f, uint64_t slot) {
    trace_entry(ctx, fast::front_end_address(f));
    const GuestFrame& frame = kBindRangeFrame;
    fast::enter_guest_frame(ctx, frame);
    ctx->x[0] = ctx->x[2];
    call_helper(ctx, FrontEndHelper::Stage, frame.calls[0]);
    ctx->x[23] = static_cast<uint32_t>(ctx->x[0]);
    ctx->x[0] = load<uint64_t>(ctx->x[21]);
    ctx->x[1] = load<uint64_t>(ctx->x[21] + 8);
    call_helper(ctx, FrontEndHelper::PassThrough, frame.calls[1]);
    ctx->x[3] = ctx->x[0];
    ctx->x[1] = static_cast<uint32_t>(ctx->x[23]);
    ctx->x[2] = static_cast<uint32_t>(ctx->x[20]);
    ctx->x[4] = ctx->x[22];
    ctx->x[0] = command_buffer(ctx);
    call_entry(ctx, slot, frame.calls[2]);
    fast::leave_guest_frame(ctx, frame);
}

void bind_uniform_range(GuestContext* ctx) {
    bind_range(ctx, FrontEndFunction::BindUniformRange, fast::kSlotBindUniformBuffer);
}
void bind_storage_range(GuestContext* ctx) {
    bind_range(ctx, FrontEndFunction::BindStorageRange, fast::kSlotBindStorageBuffer);
}

// ---- Fixed state -------------------------------------------------------------------

void set_single(GuestContext* ctx, uint32_t reg, uint32_t bits) {
    // Writing an S register clears the rest of the vector register, so the upper 96 bits are
    // zeroed as well. bits is the raw IEEE 754 pattern, not a number to convert.
    ctx->v[reg] = {bits, 0};
}

void set_polygon_state(GuestContext* ctx) {
    trace_entry(ctx, fast::front_end_address(FrontEndFunction::SetPolygonState));
    const GuestFrame& frame = kPolygonFrame;
    fast::enter_guest_frame(ctx, frame);
    // The record pointer is copied to a host local, so reads through it don't depend on X20, which
    // the calls between must otherwise preserve.
    const uint64_t record = ctx->x[20];
    ctx->x[0] = command_buffer(ctx);
    ctx->x[1] = record;
    call_entry(ctx, fast::kSlotBindPolygonState, frame.calls[0]);
    // The three floats are stored in another order than they are passed: the third goes to S0, the
    // first to S1 and the second to S2. They are moved as bit patterns, so a NaN keeps its
    // payload.
    set_single(ctx, 0, load<uint32_t>(record + fast::kPolygonOffsetFactors + 8));
    set_single(ctx, 1, load<uint32_t>(record + fast::kPolygonOffsetFactors));
    set_single(ctx, 2, load<uint32_t>(record + fast::kPolygonOffsetFactors + 4));
    ctx->x[0] = command_buffer(ctx);
    call_entry(ctx, fast::kSlotSetPolygonOffsetClamp, frame.calls[1]);
    ctx->x[0] = command_buffer(ctx);
    ctx->x[1] = record + fast::kPolygonMultisample;
    call_entry(ctx, fast::kSlotBindMultisampleState, frame.calls[2]);
    // Flag bit 0 decides whether the sample mask is sent at all; when it is clear, the command
    // buffer keeps the mask it had.
    if (load<uint8_t>(record + fast::kPolygonFlags) & 1) {
        ctx->x[1] = load<uint32_t>(record + fast::kPolygonSampleMask);
        ctx->x[0] = command_buffer(ctx);
        call_entry(ctx, fast::kSlotRasterToggles, frame.calls[3]);
    }
    // Bits 1 and 2 are stored inverted: a set bit passes 0 and a clear bit passes 1. Flags of 2
    // therefore give 0 for this call and 1 for the next.
    ctx->x[1] = (load<uint8_t>(record + fast::kPolygonFlags) & 2) ? 0 : 1;
    ctx->x[0] = command_buffer(ctx);
    call_entry(ctx, fast::kSlotRasterToggles + 8, frame.calls[4]);
    ctx->x[1] = (load<uint8_t>(record + fast::kPolygonFlags) & 4) ? 0 : 1;
    ctx->x[0] = command_buffer(ctx);
    call_entry(ctx, fast::kSlotRasterToggles + 16, frame.calls[5]);
    // All that the last step needs is read before the frame is left, because leaving gives X19
    // back to the caller and the context can't be reached through it any more. X8 isn't a saved
    // register and keeps the context flags.
    ctx->x[8] = load<uint8_t>(ctx->x[19] + fast::kContextFlags);
    const uint64_t cmdbuf = command_buffer(ctx);
    const uint64_t conservative = (load<uint8_t>(record + fast::kPolygonFlags) >> 3) & 1;
    fast::leave_guest_frame(ctx, frame);
    // Bit 1 of the context's flags gates the last setting. Without it the function simply returns,
    // and bit 3 of the record goes unused.
    if ((ctx->x[8] & 2) == 0) return;
    ctx->x[0] = cmdbuf;
    ctx->x[1] = conservative;
    call_entry(ctx, fast::kSlotRasterToggles + 24, frame.calls[6]);
}

void set_blend_state(GuestContext* ctx) {
    trace_entry(ctx, fast::front_end_address(FrontEndFunction::SetBlendState));
    const GuestFrame& frame = kBlendFrame;
    fast::enter_guest_frame(ctx, frame);
    const uint64_t record = ctx->x[20];
    // The loop counter lives in guest X21, which the frame saves and callees preserve. The count
    // byte is read again on each turn, as is the array pointer. A count of 0 binds no blend state
    // but still runs the three calls after the loop.
    for (ctx->x[21] = 0; ctx->x[21] < load<uint8_t>(record + fast::kBlendCount); ++ctx->x[21]) {
        // The array holds 8-byte states, so state 2 is at offset 16.
        ctx->x[1] = load<uint64_t>(record + fast::kBlendStates) + 8 * ctx->x[21];
        ctx->x[0] = command_buffer(ctx);
        call_entry(ctx, fast::kSlotBindBlendState, frame.calls[0]);
    }
    ctx->x[0] = command_buffer(ctx);
    ctx->x[1] = record + fast::kBlendColourState;
    call_entry(ctx, fast::kSlotBindColorState, frame.calls[1]);
    ctx->x[0] = command_buffer(ctx);
    ctx->x[1] = record + fast::kBlendChannelMasks;
    call_entry(ctx, fast::kSlotBindChannelMaskState, frame.calls[2]);
    // The arguments go into X0 and X1 before the frame is left: neither is a saved register, so
    // both survive, while X19, which command_buffer needs, does not.
    ctx->x[0] = command_buffer(ctx);
    ctx->x[1] = record + fast::kBlendColour;
    fast::leave_guest_frame(ctx, frame);
    call_entry(ctx, fast::kSlotSetBlendColor, frame.calls[3]);
}

void set_depth_stencil_state(GuestContext* ctx) {
    trace_entry(ctx, fast::front_end_address(FrontEndFunction::SetDepthStencilState));
    const GuestFrame& frame = kDepthStencilFrame;
    fast::enter_guest_frame(ctx, frame);
    const uint64_t record = ctx->x[20];
    ctx->x[0] = command_buffer(ctx);
    ctx->x[1] = record;
    call_entry(ctx, fast::kSlotBindDepthStencilState, frame.calls[0]);
    // Each row goes with one 32-bit value of the record, in order. The last two share a setter and
    // differ in the face argument, so values 2 and 3 are set one face at a time, while faces 3
    // covers both bits in one call.
    const struct {
        uint64_t slot, faces;
    } setters[4] = {{fast::kSlotStencilSetters, 3},
                    {fast::kSlotStencilSetters + 8, 3},
                    {fast::kSlotStencilSetters + 16, 2},
                    {fast::kSlotStencilSetters + 16, 1}};
    for (uint32_t k = 0; k < 4; ++k) {
        // For k = 2 this reads the value at offset 8 and sends it with faces 2 through the third
        // setter; k = 3 reads offset 12 and sends faces 1 through the same setter.
        ctx->x[2] = load<uint32_t>(record + fast::kDepthStencilValues + 4 * k);
        ctx->x[1] = setters[k].faces;
        ctx->x[0] = command_buffer(ctx);
        call_entry(ctx, setters[k].slot, frame.calls[1 + k]);
    }
    ctx->x[8] = load<uint8_t>(record + fast::kDepthStencilFlags);
    const uint64_t cmdbuf = command_buffer(ctx);
    fast::leave_guest_frame(ctx, frame);
    // Bit 3 of the record's flags ends the function here, leaving the depth bounds untouched. X8
    // keeps the flags byte on both paths until call_entry overwrites it.
    if (ctx->x[8] & 8) return;
    ctx->x[0] = cmdbuf;
    // X1 is 0, and the bounds in S0 and S1 are the bit patterns of 0.0 and 1.0, the full depth
    // range.
    ctx->x[1] = 0;
    set_single(ctx, 0, 0x00000000);
    set_single(ctx, 1, 0x3f800000);
    call_entry(ctx, fast::kSlotSetDepthBounds, frame.calls[5]);
}

void bind_vertex_layout(GuestContext* ctx) {
    trace_entry(ctx, fast::front_end_address(FrontEndFunction::BindVertexLayout));
    const GuestFrame& frame = kVertexLayoutFrame;
    fast::enter_guest_frame(ctx, frame);
    const uint64_t record = ctx->x[20];
    ctx->x[0] = command_buffer(ctx);
    // The counts are 32-bit fields and the arrays 64-bit pointers; the load widths must follow
    // that, or a count would pick up the bytes of its neighbour.
    ctx->x[1] = load<uint32_t>(record + fast::kLayoutAttributeCount);
    ctx->x[2] = load<uint64_t>(record + fast::kLayoutAttributes);
    call_entry(ctx, fast::kSlotBindVertexAttribState, frame.calls[0]);
    // The second half is a tail call, so its three arguments are loaded while X19 still holds the
    // context, and the frame is left just before the branch.
    ctx->x[0] = command_buffer(ctx);
    ctx->x[1] = load<uint32_t>(record + fast::kLayoutStreamCount);
    ctx->x[2] = load<uint64_t>(record + fast::kLayoutStreams);
    fast::leave_guest_frame(ctx, frame);
    call_entry(ctx, fast::kSlotBindVertexStreamState, frame.calls[1]);
}

void set_viewport_scissor(GuestContext* ctx) {
    trace_entry(ctx, fast::front_end_address(FrontEndFunction::SetViewportScissor));
    const GuestFrame& frame = kViewportFrame;
    fast::enter_guest_frame(ctx, frame);
    const uint64_t record = ctx->x[20];
    // FCVT S1, D1 then FCVT S0, D0.
    set_single(ctx, 1,
               guest_double_to_single(load<uint64_t>(record + fast::kViewportFar), ctx->fpcr));
    // The record stores doubles and the call takes singles. The conversion is given the guest's
    // FPCR, so rounding follows the guest's mode and not the host's.
    set_single(ctx, 0,
               guest_double_to_single(load<uint64_t>(record + fast::kViewportNear), ctx->fpcr));
    ctx->x[0] = command_buffer(ctx);
    call_entry(ctx, fast::kSlotSetDepthRange, frame.calls[0]);
    ctx->x[0] = command_buffer(ctx);
    // First index 0 and count 1: the first viewport and scissor are stored inside the record
    // itself, apart from the arrays used for the others.
    ctx->x[1] = 0;
    ctx->x[2] = 1;
    ctx->x[3] = record + fast::kViewport0;
    call_entry(ctx, fast::kSlotSetViewports, frame.calls[1]);
    ctx->x[0] = command_buffer(ctx);
    ctx->x[1] = 0;
    ctx->x[2] = 1;
    ctx->x[3] = record + fast::kScissor0;
    call_entry(ctx, fast::kSlotSetScissors, frame.calls[2]);
    ctx->x[8] = load<uint32_t>(record + fast::kViewportCount);
    // Counts of 0 and 1 both stop here, after the first viewport has been set. The test also keeps
    // the subtraction below from wrapping for a count of 0.
    if (ctx->x[8] < 2) {
        fast::leave_guest_frame(ctx, frame);
        return;
    }
    ctx->x[21] = ctx->x[8] - 1;
    // One block holds the data of the n extra viewports as three arrays in a row: 16 bytes per
    // viewport, 8 per depth range, then the scissors. The later calls derive their pointers from
    // this base and n in X21.
    ctx->x[22] = load<uint64_t>(record + fast::kViewportArrays);
    ctx->x[0] = command_buffer(ctx);
    ctx->x[1] = 1;
    ctx->x[2] = ctx->x[21];
    ctx->x[3] = ctx->x[22];
    call_entry(ctx, fast::kSlotSetViewports, frame.calls[3]);
    ctx->x[0] = command_buffer(ctx);
    ctx->x[1] = 1;
    ctx->x[2] = ctx->x[21];
    // The depth ranges start after n viewports of 16 bytes. With 4 viewports n is 3, so they are
    // at offset 48, and the scissors follow at 24 * 3 = 72.
    ctx->x[3] = ctx->x[22] + 16 * ctx->x[21];
    call_entry(ctx, fast::kSlotSetDepthRanges, frame.calls[4]);
    ctx->x[0] = command_buffer(ctx);
    ctx->x[1] = 1;
    ctx->x[2] = ctx->x[21];
    ctx->x[3] = ctx->x[22] + 24 * ctx->x[21];
    fast::leave_guest_frame(ctx, frame);
    call_entry(ctx, fast::kSlotSetScissors, frame.calls[5]);
}

void clear_depth_stencil(GuestContext* ctx) {
    trace_entry(ctx, fast::front_end_address(FrontEndFunction::ClearDepthStencil));
    const GuestFrame& frame = kClearFrame;
    fast::enter_guest_frame(ctx, frame);
    // The depth arrives in V0, which calls may overwrite, so it is moved to V8. Callees preserve
    // only the low 64 bits of V8, which is enough for a single.
    ctx->v[8] = {ctx->v[0].lo, 0};
    const uint64_t record = ctx->x[1];
    // The rectangle is copied as two 64-bit words into saved registers, because X1, which points
    // to its record, is overwritten for the first call.
    ctx->x[22] = load<uint64_t>(record + fast::kClearRectangle);
    ctx->x[23] = load<uint64_t>(record + fast::kClearRectangle + 8);
    ctx->x[0] = command_buffer(ctx);
    ctx->x[1] = 0;
    ctx->x[2] = 0;
    // The scissor is opened from 0,0 to the largest positive 32-bit size first, so that an earlier
    // scissor doesn't limit what follows. It isn't put back here.
    ctx->x[3] = 0x7fffffff;
    ctx->x[4] = 0x7fffffff;
    call_entry(ctx, fast::kSlotSetScissor, frame.calls[0]);
    ctx->x[0] = command_buffer(ctx);
    ctx->x[1] = ctx->x[2] = ctx->x[3] = 0;
    ctx->x[4] = ctx->x[22];
    ctx->x[5] = ctx->x[23];
    call_entry(ctx, fast::kSlotClearTarget, frame.calls[1]);
    const uint32_t mode = static_cast<uint32_t>(ctx->x[20]);
    // A mode outside 1 to 3 clears nothing, but the scissor and the clear target have already been
    // set by then. Only the low 32 bits of the argument count.
    if (mode < 1 || mode > 3) {
        ctx->x[8] = mode;
        fast::leave_guest_frame(ctx, frame);
        return;
    }
    // Mode 1 gives X1 = 1 and X3 = 0, so depth only. Mode 2 gives X1 = 0 and a full X3 mask, so
    // stencil only. Mode 3 gives 1 and the full mask, so both.
    ctx->x[1] = mode == 2 ? 0 : 1;
    ctx->x[3] = mode == 1 ? 0 : 0xffffffff;
    ctx->x[2] = static_cast<uint32_t>(ctx->x[21]);
    // The depth returns to S0 before the frame is left, since leaving restores the caller's D8.
    // The mask keeps the 32 bits of the single and drops whatever lay above them.
    ctx->v[0] = {ctx->v[8].lo & 0xffffffff, 0};
    ctx->x[0] = command_buffer(ctx);
    fast::leave_guest_frame(ctx, frame);
    ctx->nzcv = 0x60000000; // CMP W20, #1 on the last arm
    call_entry(ctx, fast::kSlotClearDepthStencil, frame.calls[2]);
}

void bind_pools(GuestContext* ctx) {
    trace_entry(ctx, fast::front_end_address(FrontEndFunction::BindPools));
    const uint64_t record = ctx->x[1];
    // The kind byte stays in X8 on the early return. On the other two paths call_entry replaces it
    // with the entry variable's address.
    ctx->x[8] = load<uint8_t>(record + fast::kPoolKind);
    // CMP W8, #1; B.EQ; CMP W8, #2; B.NE return.
    uint64_t slot;
    if (ctx->x[8] == 1) {
        slot = fast::kSlotSetTexturePool;
    } else if (ctx->x[8] == 2) {
        slot = fast::kSlotSetSamplerPool;
    } else {
        // The flags are those of comparing the kind with 2. Above 2 only C is set, as no borrow
        // occurs. Below 2 only N is set, and since 1 was taken earlier that means kind 0.
        ctx->nzcv = ctx->x[8] > 2 ? 0x20000000 : 0x80000000;
        return;
    }
    // Z and C set, the result of comparing equal values, which holds for both kinds that get here:
    // 1 matched the first compare and 2 the second.
    ctx->nzcv = 0x60000000;
    // X1 can be overwritten because record keeps its old value. X0 is still the context, as no
    // call has been made and no frame was needed.
    ctx->x[1] = load<uint64_t>(record + fast::kPoolObject);
    ctx->x[0] = load<uint64_t>(ctx->x[0] + fast::kContextCommandBuffer);
    call_entry(ctx, slot, kPoolsFrame.calls[0]);
}

// What the game keeps behind 0x7000ccf290: called between the clear's
// scissor and its clear, never recognised. The stand-in only traces.
void clear_target(GuestContext* ctx) {
    trace_entry(ctx, kClearTargetFixture);
}

// The conversion functions: leaves over small constant tables; an enum past
// a table's end reads as 0.
constexpr uint64_t helper_address(FrontEndHelper h) {
    return fast::kFrontEndHelperAddresses[static_cast<uint32_t>(h)];
}

// Only the low 32 bits select the entry. With kDrawModes, 5 gives 6, while 11 is past the last
// index and gives 0. The result is zero-extended to the full register.
uint64_t from_table(const uint32_t* table, uint32_t count, uint64_t value) {
    const uint32_t k = static_cast<uint32_t>(value);
    return k < count ? table[k] : 0;
}

void draw_mode(GuestContext* ctx) {
    trace_entry(ctx, helper_address(FrontEndHelper::DrawMode));
    ctx->x[0] = from_table(kDrawModes, 11, ctx->x[0]);
}

void index_type(GuestContext* ctx) {
    trace_entry(ctx, helper_address(FrontEndHelper::IndexType));
    ctx->x[0] = from_table(kIndexTypes, 3, ctx->x[0]);
}

void shader_stage(GuestContext* ctx) {
    trace_entry(ctx, helper_address(FrontEndHelper::Stage));
    ctx->x[0] = from_table(kStages, 6, ctx->x[0]);
}

void stage_bits(GuestContext* ctx) {
    trace_entry(ctx, helper_address(FrontEndHelper::StageBits));
    const uint32_t b = static_cast<uint32_t>(ctx->x[0]);
    // Bits 0 and 5 stay where they are; bit 1 moves to 3, bit 2 to 4, bit 3 to 2 and bit 4 to 1.
    // For example 0x06 becomes 0x18 and 0x08 becomes 0x04. Bits above 5 are dropped.
    ctx->x[0] = (b & 0x21u) | ((b >> 1) & 1u) << 3 | ((b >> 2) & 1u) << 4 | ((b >> 3) & 1u) << 2 |
                ((b >> 4) & 1u) << 1;
}

// Leaves X0 and X1 as they came, so the callers get the first word of their address pair back in
// X0.
void pass_through(GuestContext* ctx) {
    trace_entry(ctx, helper_address(FrontEndHelper::PassThrough));
}

// Engine addresses lead to the nx/fast replacements, not to the translations above, which are
// reached only through the binding below. The conversion functions and the clear target have their
// own bodies here.
const GuestFunctions table_entries{
    {fast::front_end_address(FrontEndFunction::MapBuffer), &fast::engine_map_buffer},
    {fast::front_end_address(FrontEndFunction::BufferAddress), &fast::engine_buffer_address},
    {fast::front_end_address(FrontEndFunction::Dispatch), &fast::engine_dispatch},
    {fast::front_end_address(FrontEndFunction::DrawArrays), &fast::engine_draw_arrays},
    {fast::front_end_address(FrontEndFunction::DrawIndexed), &fast::engine_draw_indexed},
    {fast::front_end_address(FrontEndFunction::SetPolygonState), &fast::engine_set_polygon_state},
    {fast::front_end_address(FrontEndFunction::SetBlendState), &fast::engine_set_blend_state},
    {fast::front_end_address(FrontEndFunction::SetDepthStencilState),
     &fast::engine_set_depth_stencil_state},
    {fast::front_end_address(FrontEndFunction::BindVertexLayout), &fast::engine_bind_vertex_layout},
    {fast::front_end_address(FrontEndFunction::BindProgram), &fast::engine_bind_program},
    {fast::front_end_address(FrontEndFunction::BindVertexBuffer), &fast::engine_bind_vertex_buffer},
    {fast::front_end_address(FrontEndFunction::SetViewportScissor),
     &fast::engine_set_viewport_scissor},
    {fast::front_end_address(FrontEndFunction::ClearDepthStencil),
     &fast::engine_clear_depth_stencil},
    {fast::front_end_address(FrontEndFunction::BindPools), &fast::engine_bind_pools},
    {fast::front_end_address(FrontEndFunction::BindTexture), &fast::engine_bind_texture},
    {fast::front_end_address(FrontEndFunction::BindUniformRange), &fast::engine_bind_uniform_range},
    {fast::front_end_address(FrontEndFunction::BindStorageRange), &fast::engine_bind_storage_range},
    {helper_address(FrontEndHelper::DrawMode), &draw_mode},
    {helper_address(FrontEndHelper::IndexType), &index_type},
    {helper_address(FrontEndHelper::Stage), &shader_stage},
    {helper_address(FrontEndHelper::StageBits), &stage_bits},
    {helper_address(FrontEndHelper::PassThrough), &pass_through},
    {kClearTargetFixture, &clear_target},
};

// Its constructor does the binding during static initialisation, before main. C++ fixes no order
// between the initialisers of different source files, so another file's static objects can't count
// on these bindings being there.
struct Bind {
    Bind() {
        const struct {
            FrontEndFunction f;
            GuestFunction translation;
            const GuestFrame* frame;
        } translations[] = {
            {FrontEndFunction::MapBuffer, &map_buffer, &kMapBufferFrame},
            {FrontEndFunction::BufferAddress, &buffer_address, &kBufferAddressFrame},
            {FrontEndFunction::Dispatch, &dispatch_compute, &kDispatchFrame},
            {FrontEndFunction::DrawArrays, &draw_arrays, &kDrawArraysFrame},
            {FrontEndFunction::DrawIndexed, &draw_indexed, &kDrawIndexedFrame},
            {FrontEndFunction::SetPolygonState, &set_polygon_state, &kPolygonFrame},
            {FrontEndFunction::SetBlendState, &set_blend_state, &kBlendFrame},
            {FrontEndFunction::SetDepthStencilState, &set_depth_stencil_state, &kDepthStencilFrame},
            {FrontEndFunction::BindVertexLayout, &bind_vertex_layout, &kVertexLayoutFrame},
            {FrontEndFunction::BindProgram, &bind_program, &kBindProgramFrame},
            {FrontEndFunction::BindVertexBuffer, &bind_vertex_buffer, &kBindVertexBufferFrame},
            {FrontEndFunction::SetViewportScissor, &set_viewport_scissor, &kViewportFrame},
            {FrontEndFunction::ClearDepthStencil, &clear_depth_stencil, &kClearFrame},
            {FrontEndFunction::BindPools, &bind_pools, &kPoolsFrame},
            {FrontEndFunction::BindTexture, &bind_texture, &kBindTextureFrame},
            {FrontEndFunction::BindUniformRange, &bind_uniform_range, &kBindRangeFrame},
            {FrontEndFunction::BindStorageRange, &bind_storage_range, &kBindRangeFrame},
        };
        // The frame pointers stay valid after the loop because they refer to namespace-scope
        // constants; the local array only groups them. A translation must go with the frame its
        // body uses, or return addresses and saved registers would disagree.
        for (const auto& t : translations)
            fast::bind_front_end_translation(t.f, t.translation, t.frame);
        // The pointers are the same as in table_entries, so a conversion gives the same result
        // whether guest code reaches it by address or call_helper through the binding.
        fast::bind_front_end_helper(FrontEndHelper::DrawMode, &draw_mode);
        fast::bind_front_end_helper(FrontEndHelper::IndexType, &index_type);
        fast::bind_front_end_helper(FrontEndHelper::Stage, &shader_stage);
        fast::bind_front_end_helper(FrontEndHelper::StageBits, &stage_bits);
        fast::bind_front_end_helper(FrontEndHelper::PassThrough, &pass_through);
    }
} const bind;

} // namespace

} // namespace nx::fixture
