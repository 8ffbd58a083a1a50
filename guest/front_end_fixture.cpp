// The engine front-end functions as the translator would emit them, written
// by hand: the replacements of nx/fast sit in the module table at their
// addresses, and these translations are bound beside them as the fallbacks,
// with the frames their code builds. The five small conversion functions are
// ordinary guest functions, in the table and bound for the replacements.
#include "guest/guest_functions.h"
#include "nx/fast/front_end.h"
#include "nx/fast/front_end_binding.h"

#include <cstring>

namespace nx::fixture {

namespace {

using fast::CallSite;
using fast::FrontEndFunction;
using fast::FrontEndHelper;
using fast::GuestFrame;

template <typename T> T load(uint64_t address) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}
template <typename T> void store(uint64_t address, T v) {
    std::memcpy(reinterpret_cast<void*>(address), &v, sizeof v);
}

constexpr uint8_t kCallRegister = 9;  // BLR X9
constexpr uint8_t kTailRegister = 16; // BR X16

constexpr GuestFrame kMapBufferFrame{0, 0, {}, 0, {}, 1, {{0, kTailRegister}}};
constexpr GuestFrame kBufferAddressFrame{32,        3, {{29, -16}, {30, -8}, {19, -32}}, 1,
                                         {{1, 19}}, 1, {{0x700032b2f8, kCallRegister}}};
constexpr GuestFrame kDispatchFrame{0, 0, {}, 0, {}, 1, {{0, kTailRegister}}};
constexpr GuestFrame kDrawArraysFrame{48,
                                      5,
                                      {{29, -16}, {30, -8}, {19, -32}, {20, -24}, {21, -48}},
                                      3,
                                      {{0, 19}, {2, 20}, {3, 21}},
                                      2,
                                      {{0x700032b590, 0}, {0x700032b5b4, kCallRegister}}};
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
constexpr GuestFrame kBindTextureFrame{
    64,
    6,
    {{29, -16}, {30, -8}, {19, -32}, {20, -24}, {21, -48}, {22, -40}},
    3,
    {{0, 19}, {1, 20}, {2, 21}},
    3,
    {{0x700032c3c8, kCallRegister}, {0x700032c3d4, 0}, {0x700032c3f4, kCallRegister}}};
constexpr GuestFrame kBindRangeFrame{
    64,
    7,
    {{29, -16}, {30, -8}, {19, -32}, {20, -24}, {21, -48}, {22, -40}, {23, -64}},
    4,
    {{0, 19}, {1, 20}, {3, 21}, {4, 22}},
    3,
    {{0x700032c434, 0}, {0x700032c444, 0}, {0x700032c460, kCallRegister}}};

// LDR X8, [slot]; LDR Xn, [X8]; BLR Xn (or BR for a tail call).
void call_entry(GuestContext* ctx, uint64_t slot, const CallSite& site) {
    const uint64_t variable = load<uint64_t>(slot);
    ctx->x[8] = variable;
    const uint64_t target = load<uint64_t>(variable);
    ctx->x[site.branch_register] = target;
    if (site.return_address)
        call_indirect(ctx, target, site.return_address);
    else
        branch_indirect(ctx, target);
}

void call_helper(GuestContext* ctx, FrontEndHelper h, const CallSite& site) {
    call_direct(ctx, fast::front_end_helper(h, ctx), site.return_address);
}

uint64_t command_buffer(const GuestContext* ctx) {
    return load<uint64_t>(ctx->x[19] + fast::kContextCommandBuffer);
}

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
    store<uint64_t>(ctx->x[19], ctx->x[0]);
    store<uint64_t>(ctx->x[19] + 8, 0);
    fast::leave_guest_frame(ctx, frame);
}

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
    ctx->x[0] = ctx->x[1];
    call_helper(ctx, FrontEndHelper::DrawMode, frame.calls[0]);
    ctx->x[1] = static_cast<uint32_t>(ctx->x[0]);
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
    ctx->x[24] = static_cast<uint32_t>(ctx->x[0]);
    ctx->x[0] = ctx->x[20];
    call_helper(ctx, FrontEndHelper::IndexType, frame.calls[1]);
    ctx->x[20] = static_cast<uint32_t>(ctx->x[0]);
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
    if (object != 0 && (load<uint8_t>(object + fast::kProgramFlags) & 1) == 0) {
        ctx->x[2] = load<uint32_t>(object + fast::kProgramStageBits);
    } else {
        ctx->x[0] = ctx->x[21];
        call_helper(ctx, FrontEndHelper::StageBits, frame.calls[0]);
        ctx->x[2] = static_cast<uint32_t>(ctx->x[0]);
    }
    ctx->x[1] = object ? load<uint64_t>(object + fast::kProgramNvnProgram) : 0;
    ctx->x[0] = command_buffer(ctx);
    call_entry(ctx, fast::kSlotBindProgram, frame.calls[1]);
    fast::leave_guest_frame(ctx, frame);
}

void bind_vertex_buffer(GuestContext* ctx) {
    trace_entry(ctx, fast::front_end_address(FrontEndFunction::BindVertexBuffer));
    const GuestFrame& frame = kBindVertexBufferFrame;
    fast::enter_guest_frame(ctx, frame);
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
    ctx->x[1] = load<uint32_t>(ctx->x[3]);
    ctx->x[2] = load<uint32_t>(ctx->x[4]);
    ctx->x[0] = load<uint64_t>(load<uint64_t>(ctx->x[19] + fast::kContextDeviceHolder));
    call_entry(ctx, fast::kSlotGetTextureHandle, frame.calls[0]);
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

// The conversion functions: leaves over small constant tables; an enum past
// a table's end reads as 0.
constexpr uint64_t helper_address(FrontEndHelper h) {
    return fast::kFrontEndHelperAddresses[static_cast<uint32_t>(h)];
}

uint64_t from_table(const uint32_t* table, uint32_t count, uint64_t value) {
    const uint32_t k = static_cast<uint32_t>(value);
    return k < count ? table[k] : 0;
}

void draw_mode(GuestContext* ctx) {
    static constexpr uint32_t table[11] = {0, 1, 3, 2, 4, 6, 5, 7, 8, 9, 10};
    trace_entry(ctx, helper_address(FrontEndHelper::DrawMode));
    ctx->x[0] = from_table(table, 11, ctx->x[0]);
}

void index_type(GuestContext* ctx) {
    static constexpr uint32_t table[3] = {0, 1, 2};
    trace_entry(ctx, helper_address(FrontEndHelper::IndexType));
    ctx->x[0] = from_table(table, 3, ctx->x[0]);
}

void shader_stage(GuestContext* ctx) {
    static constexpr uint32_t table[6] = {0, 1, 5, 2, 3, 4};
    trace_entry(ctx, helper_address(FrontEndHelper::Stage));
    ctx->x[0] = from_table(table, 6, ctx->x[0]);
}

void stage_bits(GuestContext* ctx) {
    trace_entry(ctx, helper_address(FrontEndHelper::StageBits));
    const uint32_t b = static_cast<uint32_t>(ctx->x[0]);
    ctx->x[0] = (b & 0x21u) | ((b >> 1) & 1u) << 3 | ((b >> 2) & 1u) << 4 | ((b >> 3) & 1u) << 2 |
                ((b >> 4) & 1u) << 1;
}

void pass_through(GuestContext* ctx) {
    trace_entry(ctx, helper_address(FrontEndHelper::PassThrough));
}

const GuestFunctions table_entries{
    {fast::front_end_address(FrontEndFunction::MapBuffer), &fast::engine_map_buffer},
    {fast::front_end_address(FrontEndFunction::BufferAddress), &fast::engine_buffer_address},
    {fast::front_end_address(FrontEndFunction::Dispatch), &fast::engine_dispatch},
    {fast::front_end_address(FrontEndFunction::DrawArrays), &fast::engine_draw_arrays},
    {fast::front_end_address(FrontEndFunction::DrawIndexed), &fast::engine_draw_indexed},
    {fast::front_end_address(FrontEndFunction::BindProgram), &fast::engine_bind_program},
    {fast::front_end_address(FrontEndFunction::BindVertexBuffer), &fast::engine_bind_vertex_buffer},
    {fast::front_end_address(FrontEndFunction::BindTexture), &fast::engine_bind_texture},
    {fast::front_end_address(FrontEndFunction::BindUniformRange), &fast::engine_bind_uniform_range},
    {fast::front_end_address(FrontEndFunction::BindStorageRange), &fast::engine_bind_storage_range},
    {helper_address(FrontEndHelper::DrawMode), &draw_mode},
    {helper_address(FrontEndHelper::IndexType), &index_type},
    {helper_address(FrontEndHelper::Stage), &shader_stage},
    {helper_address(FrontEndHelper::StageBits), &stage_bits},
    {helper_address(FrontEndHelper::PassThrough), &pass_through},
};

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
            {FrontEndFunction::BindProgram, &bind_program, &kBindProgramFrame},
            {FrontEndFunction::BindVertexBuffer, &bind_vertex_buffer, &kBindVertexBufferFrame},
            {FrontEndFunction::BindTexture, &bind_texture, &kBindTextureFrame},
            {FrontEndFunction::BindUniformRange, &bind_uniform_range, &kBindRangeFrame},
            {FrontEndFunction::BindStorageRange, &bind_storage_range, &kBindRangeFrame},
        };
        for (const auto& t : translations)
            fast::bind_front_end_translation(t.f, t.translation, t.frame);
        fast::bind_front_end_helper(FrontEndHelper::DrawMode, &draw_mode);
        fast::bind_front_end_helper(FrontEndHelper::IndexType, &index_type);
        fast::bind_front_end_helper(FrontEndHelper::Stage, &shader_stage);
        fast::bind_front_end_helper(FrontEndHelper::StageBits, &stage_bits);
        fast::bind_front_end_helper(FrontEndHelper::PassThrough, &pass_through);
    }
} const bind;

} // namespace

} // namespace nx::fixture
