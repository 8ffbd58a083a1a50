// The command-buffer entries that set render targets, clear them, set the
// first viewport and scissor, and call other command lists.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx {
struct CPU;
}

namespace nx::nvn {

void CommandBufferSetRenderTargets(CPU& cpu);
void CommandBufferClearColor(CPU& cpu);
void CommandBufferClearDepthStencil(CPU& cpu);
void CommandBufferSetViewport(CPU& cpu);
void CommandBufferSetScissor(CPU& cpu);
void CommandBufferCallCommands(CPU& cpu);

// The payload of a render-target set: slots 0..7 colour, 8 depth/stencil;
// every field of a slot without a readable view is 0.
struct TargetViewRecord {
    uint8_t level[9];
    uint8_t reserved;
    uint16_t layer[9];
    uint16_t format[9];
};
static_assert(sizeof(TargetViewRecord) == 46);
static_assert(offsetof(TargetViewRecord, layer) == 10);
static_assert(offsetof(TargetViewRecord, format) == 28);

inline constexpr uint32_t kColorTargets = 8;
inline constexpr uint32_t kDepthTargetSlot = 8;

// Calls with a negative viewport size; lines are printed for the first 10.
uint32_t negative_viewport_count();

} // namespace nx::nvn
