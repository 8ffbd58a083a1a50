// The replay's current render-target set: what SetRenderTargets named, as the
// pass code, the clears and the multisampled passes compare it. Built by the
// replay of SetRenderTargets; a plain value, copied into every pass and into
// a pending deferred clear.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

// Compared byte for byte, so every byte, padding included, is spelled out and
// starts zero.
struct TargetSet {
    uint64_t color[8];
    uint32_t color_count;
    uint32_t reserved0;
    uint64_t depth;
    uint8_t levels[10]; // 8 colour slots, depth, one spare
    uint16_t layers[9];
    uint16_t view_formats[9];
    uint8_t reserved1[2];
};
static_assert(sizeof(TargetSet) == 128);
static_assert(offsetof(TargetSet, depth) == 72);
static_assert(offsetof(TargetSet, levels) == 80);
static_assert(offsetof(TargetSet, layers) == 90);
static_assert(offsetof(TargetSet, view_formats) == 108);

// Slot 8 of the level, layer and view-format arrays is the depth/stencil
// target's.
inline constexpr uint32_t kTargetDepthSlot = 8;

} // namespace nx::nvn
