/*
 * Turns guest calls, whose arguments arrive in CPU registers, into fixed-size commands for a
 * command buffer. Each entry zeroes a Cmd, fills it from the registers and passes it to
 * record_command, copying guest arrays and views at that moment. The render-target entry alone
 * attaches a payload, with the level, layer and format of its nine slots. The viewport counter is
 * atomic, so calls from several threads are counted correctly.
 */
#include "nx/nvn/cmd/target_entries.h"

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/record.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/texture_view.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace nx::nvn {

namespace {

std::atomic<uint32_t> negative_viewports{0};

void fill_slot(TargetViewRecord& r, uint32_t slot, const TextureViewRecord& v) {
    r.level[slot] = static_cast<uint8_t>(v.base_level);
    r.layer[slot] = static_cast<uint16_t>(v.first_layer);
    r.format[slot] = static_cast<uint16_t>(v.format);
}

// The array must not be null, which callers check. Index 3 reads bytes 24 to 31, and memcpy makes
// no demand on their alignment.
uint64_t guest_u64(uint64_t array, uint32_t index) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(array) + 8 * index, 8);
    return v;
}

// Takes x1 to x4 and keeps the low 32 bits of each as a signed number, so 0xFFFFFFFF becomes -1.
Cmd rectangle(CmdOp op, const CPU& cpu) {
    Cmd c{};
    c.op = static_cast<uint8_t>(op);
    for (int k = 0; k < 4; ++k) c.i[k] = static_cast<int32_t>(static_cast<uint32_t>(cpu.x[1 + k]));
    return c;
}

} // namespace

void CommandBufferSetRenderTargets(CPU& cpu) {
    const uint64_t cb = cpu.x[0];
    // A count of 12 is cut to 8, which keeps both loops below within the colour slots.
    const uint32_t n =
        static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint32_t>(cpu.x[1]), kColorTargets));
    const uint64_t textures = cpu.x[2], views = cpu.x[3];
    const uint64_t depth_texture = cpu.x[4], depth_view = cpu.x[5];
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::SetRenderTargets);
    c.n = n;
    uint64_t* colour[kColorTargets] = {&c.a0, &c.a1, &c.a2, &c.a3, &c.a4, &c.a5, &c.a6, &c.a7};
    // With a null array the addresses stay 0 while n still records the count.
    if (textures)
        for (uint32_t t = 0; t < n; ++t) *colour[t] = guest_u64(textures, t);
    c.a8 = depth_texture;
    TargetViewRecord r{};
    if (views)
        for (uint32_t t = 0; t < n; ++t)
            if (const uint64_t view = guest_u64(views, t))
                fill_slot(r, t, read_texture_view(cpu, view));
    fill_slot(r, kDepthTargetSlot, read_texture_view(cpu, depth_view));
    record_command(cb, c, &r, sizeof(r));
}

void CommandBufferClearColor(CPU& cpu) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::ClearColor);
    c.n = static_cast<uint32_t>(cpu.x[1]);
    c.mask = static_cast<uint32_t>(cpu.x[3]);
    // Copied as bits: the values may be integer clears, and a NaN keeps its payload.
    if (cpu.x[2]) std::memcpy(c.f, reinterpret_cast<const void*>(cpu.x[2]), sizeof(c.f));
    record_command(cpu.x[0], c, nullptr, 0);
}

void CommandBufferClearDepthStencil(CPU& cpu) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::ClearDepthStencil);
    // The stencil mask goes to bits 8 to 15 and the depth flag to bit 0: 0xFF and 1 give 0xFF01.
    c.mask =
        ((static_cast<uint32_t>(cpu.x[3]) & 0xFF) << 8) | (static_cast<uint32_t>(cpu.x[1]) & 1);
    c.f[0] = s_register(cpu, 0);
    c.i[0] = static_cast<int32_t>(static_cast<uint32_t>(cpu.x[2]));
    record_command(cpu.x[0], c, nullptr, 0);
}

void CommandBufferSetViewport(CPU& cpu) {
    const Cmd c = rectangle(CmdOp::SetViewports, cpu);
    record_command(cpu.x[0], c, nullptr, 0);
    // fetch_add returns the old value, so values 0 to 9 print ten lines, and the counter keeps
    // rising after that.
    if ((c.i[2] < 0 || c.i[3] < 0) &&
        negative_viewports.fetch_add(1, std::memory_order_relaxed) <= 9)
        render_log("nvn: SetViewport with a negative size: %d %d %d %d", c.i[0], c.i[1], c.i[2],
                   c.i[3]);
}

void CommandBufferSetScissor(CPU& cpu) {
    record_command(cpu.x[0], rectangle(CmdOp::SetScissors, cpu), nullptr, 0);
}

void CommandBufferCallCommands(CPU& cpu) {
    const uint64_t cb = cpu.x[0];
    const uint32_t count = static_cast<uint32_t>(cpu.x[1]);
    const uint64_t handles = cpu.x[2];
    // Counted before the null check, so a call without handles still adds its count.
    command_counters().calls.fetch_add(count, std::memory_order_relaxed);
    if (!handles) return;
    for (uint32_t k = 0; k < count; ++k) {
        Cmd c{};
        c.op = static_cast<uint8_t>(CmdOp::CallCommands);
        c.a0 = guest_u64(handles, k);
        record_command(cb, c, nullptr, 0);
    }
    if (count) trace_skinned_calls(cb, reinterpret_cast<const uint64_t*>(handles), count);
}

uint32_t negative_viewport_count() {
    return negative_viewports.load(std::memory_order_relaxed);
}

} // namespace nx::nvn
