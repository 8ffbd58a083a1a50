/*
 * Turns guest draw and dispatch calls into recorded commands, each holding the plain arguments
 * and, when they qualify, the same arguments packed for Vulkan. The CPU entries and their
 * GuestContext twins pass their X registers to the same three helpers, which build a Cmd and hand
 * it to record_command, so both routes record alike. The helpers for draws also raise a
 * process-wide draw count; dispatches do not. The engine draw mode is read once and decides
 * whether packed arguments are added at all.
 */
#include "nx/nvn/cmd/draw_entries.h"

#include "nx/core/env_switch.h"
#include "nx/core/guest_context.h"
#include "nx/nvn/cmd/bind_entries.h"
#include "nx/nvn/cmd/depth_stencil.h"
#include "nx/nvn/cmd/record.h"
#include "nx/nvn/cmd/state_binds.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/resources/vk_conversions.h"

#include <atomic>
#include <cstdlib>

namespace nx::nvn {

namespace {

// The first argument lands in the low half: words(6, 2) is 0x0000000200000006.
constexpr uint64_t words(uint32_t low, uint32_t high) {
    return static_cast<uint64_t>(low) | (static_cast<uint64_t>(high) << 32);
}

uint32_t w32(uint64_t x) {
    return static_cast<uint32_t>(x);
}
// Drops the upper half of the register before reading the sign, so 0x00000000FFFFFFFF becomes -1
// whatever the upper bits hold.
int32_t s32(uint64_t x) {
    return static_cast<int32_t>(static_cast<uint32_t>(x));
}

// Array draws in this mode never get a typed packet and carry only their plain arguments.
constexpr uint32_t kQuads = 7;

void draw_arrays(const uint64_t* x, int32_t first_instance, int32_t instances, bool instanced) {
    const Cmd c =
        array_draw_command(w32(x[1]), s32(x[2]), s32(x[3]), first_instance, instances, instanced);
    count_recorded_draw();
    record_command(x[0], c, nullptr, 0);
}

// All three indexed entries: X1 mode, X2 index type, X3 count, X4 address.
void draw_elements(const uint64_t* x, int32_t base_vertex, int32_t first_instance,
                   int32_t instances) {
    const Cmd c = indexed_draw_command(w32(x[1]), w32(x[2]), s32(x[3]), x[4], base_vertex,
                                       first_instance, instances);
    count_recorded_draw();
    record_command(x[0], c, nullptr, 0);
}

void dispatch(const uint64_t* x) {
    record_command(x[0], dispatch_command(s32(x[1]), s32(x[2]), s32(x[3])), nullptr, 0);
}

} // namespace

Cmd array_draw_command(uint32_t mode, int32_t first, int32_t count, int32_t first_instance,
                       int32_t instances, bool instanced) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::DrawArrays);
    c.n = mode;
    c.i[0] = first;
    c.i[1] = count;
    c.i[2] = first_instance;
    c.i[3] = instances;
    // A draw that fails this test is still recorded, with a5 left at 0 so that no tag marks a
    // packet. The instance count is tested only for instanced draws; the plain entry passes 1.
    if (engine_draw_mode() != 0 && c.n != kQuads && c.i[1] > 0 && c.i[0] >= 0 &&
        (!instanced || instances > 0)) {
        c.a5 = kArrayDrawTag;
        // The four words follow VkDrawIndirectCommand: vertex count, instance count, first vertex,
        // first instance. Six vertices from vertex 3, one instance, give a6 = 0x0000000100000006
        // and a7 = 3.
        c.a6 = words(static_cast<uint32_t>(count), static_cast<uint32_t>(instances));
        c.a7 = words(static_cast<uint32_t>(first), static_cast<uint32_t>(first_instance));
    }
    return c;
}

Cmd indexed_draw_command(uint32_t mode, uint32_t type, int32_t count, uint64_t indices,
                         int32_t base_vertex, int32_t first_instance, int32_t instances) {
    Cmd c{};
    fill_indexed_draw_command(c, mode, type, count, indices, base_vertex, first_instance,
                              instances);
    return c;
}

Cmd dispatch_command(int32_t x, int32_t y, int32_t z) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::DispatchCompute);
    c.i[0] = x;
    c.i[1] = y;
    c.i[2] = z;
    // A zero or negative dimension leaves the packet out but still records the plain counts.
    if (engine_draw_mode() != 0 && x > 0 && y > 0 && z > 0) {
        c.a5 = kDispatchTag;
        c.a6 = words(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
        c.a7 = words(static_cast<uint32_t>(z), 0);
    }
    return c;
}

int parse_engine_draw_mode(const char* value) {
    if (!value) return 1;
    // Only the leading integer counts: "2x" reads as 2, and text without one reads as 0, which
    // turns the typed packets off.
    return static_cast<int>(std::strtol(value, nullptr, 10));
}

std::atomic<uint64_t> detail::recorded_draws{0};

// switch VORELIN_VULKAN_ENGINE_DRAW [1]: 0: draws carry no typed packets; 1: typed packets; 2:
// typed packets checked against the plain arguments at replay.
int detail::read_engine_draw_mode() {
    const auto v = nx::env::value("VORELIN_VULKAN_ENGINE_DRAW");
    return parse_engine_draw_mode(v ? v->c_str() : nullptr);
}

uint64_t recorded_draw_count() {
    // Relaxed is enough for a plain tally; the count does not order or publish any recorded
    // command.
    return detail::recorded_draws.load(std::memory_order_relaxed);
}

void CommandBufferDrawArrays(CPU& cpu) {
    draw_arrays(cpu.x, 0, 1, false);
}
void CommandBufferDrawArraysInstanced(CPU& cpu) {
    draw_arrays(cpu.x, s32(cpu.x[4]), s32(cpu.x[5]), true);
}
void CommandBufferDrawElements(CPU& cpu) {
    draw_elements(cpu.x, 0, 0, 1);
}
void CommandBufferDrawElementsBaseVertex(CPU& cpu) {
    draw_elements(cpu.x, s32(cpu.x[5]), 0, 1);
}
void CommandBufferDrawElementsInstanced(CPU& cpu) {
    draw_elements(cpu.x, s32(cpu.x[5]), s32(cpu.x[6]), s32(cpu.x[7]));
}
void CommandBufferDispatchCompute(CPU& cpu) {
    dispatch(cpu.x);
}
void CommandBufferDispatchComputeIndirect(CPU& cpu) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::DispatchCompute);
    // n = 1 sets this apart from a direct dispatch, which leaves n at 0. X1 goes into a0, the
    // three counts stay 0 and no typed packet is made.
    c.n = 1;
    c.a0 = cpu.x[1];
    record_command(cpu.x[0], c, nullptr, 0);
}

void CommandBufferDrawArraysDirect(GuestContext* ctx) {
    draw_arrays(ctx->x, 0, 1, false);
}
void CommandBufferDrawArraysInstancedDirect(GuestContext* ctx) {
    draw_arrays(ctx->x, s32(ctx->x[4]), s32(ctx->x[5]), true);
}
void CommandBufferDrawElementsDirect(GuestContext* ctx) {
    draw_elements(ctx->x, 0, 0, 1);
}
void CommandBufferDrawElementsBaseVertexDirect(GuestContext* ctx) {
    draw_elements(ctx->x, s32(ctx->x[5]), 0, 1);
}
void CommandBufferDrawElementsInstancedDirect(GuestContext* ctx) {
    draw_elements(ctx->x, s32(ctx->x[5]), s32(ctx->x[6]), s32(ctx->x[7]));
}
void CommandBufferDispatchComputeDirect(GuestContext* ctx) {
    dispatch(ctx->x);
}

int record_typed_indexed_draw_shortcut(void (*f)(GuestContext*), GuestContext* ctx) {
    // Only the base-vertex entry is taken, recognised by its function address. A zero return means
    // nothing was recorded and f still has to run; after a 1, running f as well would record the
    // draw twice.
    if (f != &CommandBufferDrawElementsBaseVertexDirect || engine_draw_mode() == 0) return 0;
    const uint32_t type = w32(ctx->x[2]);
    // Together with the mode test and the single instance passed below, these checks cover all
    // that fill_indexed_draw_command asks for, so a draw taken here always carries
    // kIndexedDrawTag. Index type 0 is declined although the fill would accept it.
    if ((type != 1 && type != 2) || s32(ctx->x[3]) <= 0 || ctx->x[4] == 0) return 0;
    draw_elements(ctx->x, s32(ctx->x[5]), 0, 1);
    return 1;
}

} // namespace nx::nvn
