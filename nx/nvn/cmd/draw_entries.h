// The draw and compute-dispatch entries. Each records the draw as the guest
// passed it and, while the engine draw mode allows, the same draw already as
// the argument block of the matching Vulkan command (a typed packet: tag in
// a5, 32-bit words in a6..a8, low half first).
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/resources/vk_conversions.h"

#include <atomic>
#include <cstdint>

namespace nx {
struct CPU;
struct GuestContext;
} // namespace nx

namespace nx::nvn {

inline constexpr uint64_t kArrayDrawTag = cmd_tag("EGKVARRY");
inline constexpr uint64_t kIndexedDrawTag = cmd_tag("ENGVKIDX");
inline constexpr uint64_t kDispatchTag = cmd_tag("EVKDSPCH");
static_assert(kIndexedDrawTag == 0x5844494b56474e45);

void CommandBufferDrawArrays(CPU& cpu);
void CommandBufferDrawArraysInstanced(CPU& cpu);
void CommandBufferDrawElements(CPU& cpu);
void CommandBufferDrawElementsBaseVertex(CPU& cpu);
void CommandBufferDrawElementsInstanced(CPU& cpu);
void CommandBufferDispatchCompute(CPU& cpu);
void CommandBufferDispatchComputeIndirect(CPU& cpu);

void CommandBufferDrawArraysDirect(GuestContext* ctx);
void CommandBufferDrawArraysInstancedDirect(GuestContext* ctx);
void CommandBufferDrawElementsDirect(GuestContext* ctx);
void CommandBufferDrawElementsBaseVertexDirect(GuestContext* ctx);
void CommandBufferDrawElementsInstancedDirect(GuestContext* ctx);
void CommandBufferDispatchComputeDirect(GuestContext* ctx);

namespace detail {
int read_engine_draw_mode();
extern std::atomic<uint64_t> recorded_draws;
} // namespace detail

// VORELIN_VULKAN_ENGINE_DRAW's leading integer, 1 when unset: 0 no typed
// packets, 2 also asks the replay to verify them. Read once; inline, since
// every draw recorded asks.
inline int engine_draw_mode() {
    static const int mode = detail::read_engine_draw_mode();
    return mode;
}
// The reading of a value (null: unset).
int parse_engine_draw_mode(const char* value);

// The records the draw and dispatch entries make, typed packet included while
// the engine draw mode allows one; the native fast paths record the same.
Cmd array_draw_command(uint32_t mode, int32_t first, int32_t count, int32_t first_instance,
                       int32_t instances, bool instanced);
Cmd indexed_draw_command(uint32_t mode, uint32_t type, int32_t count, uint64_t indices,
                         int32_t base_vertex, int32_t first_instance, int32_t instances);
Cmd dispatch_command(int32_t x, int32_t y, int32_t z);

// What indexed_draw_command sets, written into a zeroed command.
inline void fill_indexed_draw_command(Cmd& c, uint32_t mode, uint32_t type, int32_t count,
                                      uint64_t indices, int32_t base_vertex, int32_t first_instance,
                                      int32_t instances) {
    c.op = static_cast<uint8_t>(CmdOp::DrawElements);
    c.n = mode;
    c.mask = type;
    c.a0 = indices;
    c.i[0] = count;
    c.i[1] = base_vertex;
    c.i[2] = first_instance;
    c.i[3] = instances;
    if (engine_draw_mode() != 0 && c.a0 != 0 && instances > 0 && c.i[0] > 0 && c.mask < 3) {
        const auto words = [](uint32_t low, uint32_t high) {
            return static_cast<uint64_t>(low) | (static_cast<uint64_t>(high) << 32);
        };
        c.a4 = static_cast<uint64_t>(c.i[0]) * index_type_bytes(c.mask);
        c.a5 = kIndexedDrawTag;
        c.a6 = words(static_cast<uint32_t>(c.i[0]), static_cast<uint32_t>(instances));
        c.a7 = words(0, static_cast<uint32_t>(base_vertex));
        c.a8 = words(static_cast<uint32_t>(first_instance), to_vk_index_type(c.mask));
    }
}

// Draw commands recorded in the process.
uint64_t recorded_draw_count();
// For the native fast paths' own typed draws.
inline void count_recorded_draw() {
    detail::recorded_draws.fetch_add(1, std::memory_order_relaxed);
}

// The bridge's shortcut for the one call site of direct indexed draws:
// records the draw itself and returns non-zero, or declines and records
// nothing.
int record_typed_indexed_draw_shortcut(void (*f)(GuestContext*), GuestContext* ctx);

} // namespace nx::nvn
