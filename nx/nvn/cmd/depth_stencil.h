// The depth/stencil values Vulkan keeps as dynamic state (stencil reference
// and masks per face, depth bias, depth bounds and clamp): their recording
// entries, the replay state they update, and setting that state into a Vulkan
// command buffer. Also the depth-compare slack: equal (and, when asked,
// greater) depth tests without depth writes get a small depth bias, so
// a surface drawn twice still passes its own test.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>

#include "nx/nvn/vulkan/depth_stencil_calls.h"

#include <cstddef>
#include <cstdint>

namespace nx {
struct CPU;
}

namespace nx::nvn {

struct Cmd;
struct DepthStencilRecord;

void CommandBufferSetStencilRef(CPU& cpu);
void CommandBufferSetStencilMask(CPU& cpu);
void CommandBufferSetStencilValueMask(CPU& cpu);
void CommandBufferSetPolygonOffsetClamp(CPU& cpu);
void CommandBufferSetDepthBounds(CPU& cpu);
void CommandBufferSetDepthClamp(CPU& cpu);

// What the replay keeps of these commands between draws: part of the draw
// path's replay state, which holds the one copy; the bytes first, so the
// record has no padding (the batching compares it byte for byte).
struct DepthStencilReplayState {
    uint8_t stencil_reference[2] = {0, 0}; // front, back
    uint8_t stencil_compare_mask[2] = {0xFF, 0xFF};
    uint8_t stencil_write_mask[2] = {0xFF, 0xFF};
    uint8_t depth_bounds_enable = 0;
    uint8_t depth_clamp_enable = 0;
    float polygon_offset_factor = 0.0f;
    float polygon_offset_units = 0.0f;
    float polygon_offset_clamp = 0.0f;
    float depth_bounds_min = 0.0f;
    float depth_bounds_max = 1.0f;
};
static_assert(sizeof(DepthStencilReplayState) == 28);

// Applies ops 31..36 to the state; false for any other op.
bool apply_depth_stencil_command(const Cmd& cmd, DepthStencilReplayState& state);

// The draw path's dynamic depth/stencil record.
struct DepthStencilDynamic {
    uint32_t front_reference, back_reference;
    uint32_t front_compare_mask, back_compare_mask;
    uint32_t front_write_mask, back_write_mask;
    float factor, units, clamp;
    uint32_t slack; // 0 or 1
};
static_assert(sizeof(DepthStencilDynamic) == 40);
static_assert(offsetof(DepthStencilDynamic, factor) == 24);
static_assert(offsetof(DepthStencilDynamic, slack) == 36);

// The Vulkan calls the dynamic state needs (DepthStencilDeviceCalls), filled
// by the Vulkan context; a missing call is skipped.
void set_depth_stencil_device_calls(const DepthStencilDeviceCalls& calls);
DepthStencilDeviceCalls depth_stencil_device_calls();

// Records the dynamic state into the Vulkan command buffer.
void set_dynamic_depth_stencil(VkCommandBuffer cb, const DepthStencilDynamic& state);
// The record of a replay state (bytes widened), as the draw path sets it.
DepthStencilDynamic dynamic_depth_stencil_record(const DepthStencilReplayState& state, bool slack);

// Whether a depth/stencil state (depth test on) gets the compare slack.
bool needs_depth_compare_slack(const DepthStencilRecord& record);
// NX_EQUAL_SLACK, 4 when unset; 0 turns the slack off.
float equal_slack();
// NX_GREATER_SLACK begins with "1".
bool greater_slack();
// NX_OLD_STENCIL present.
bool old_stencil();
// NX_DEPTH_BIAS_UNITS, 1 when unset.
float depth_bias_units_scale();

} // namespace nx::nvn
