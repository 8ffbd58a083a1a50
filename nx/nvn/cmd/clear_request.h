// The clear request the replay hands to the clear executor, and the one
// deferred clear that waits to become the next pass's load operation. Plain
// data shared by the recording side and the replay.
#pragma once

#include "nx/nvn/cmd/target_set.h"

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

// The first 24 bytes are a VkClearAttachment, handed to
// vkCmdClearAttachments as they stand.
struct ClearRequest {
    uint32_t aspect; // 1 colour, 2 depth, 4 stencil, 6 both
    uint32_t slot;   // colour target index
    // Four float colour components, or a float depth and a u32 stencil.
    union {
        float colour[4];
        struct {
            float depth;
            uint32_t stencil;
        } depth_stencil;
        uint8_t bytes[16];
    } value;
    uint32_t channel_mask; // bit 0 red, 1 green, 2 blue, 3 alpha
    uint32_t stencil_mask; // only decides whether stencil is cleared
    uint32_t is_colour;
    uint32_t flags; // the command's raw mask word, for pass traces
};
static_assert(sizeof(ClearRequest) == 40);
static_assert(offsetof(ClearRequest, aspect) == offsetof(VkClearAttachment, aspectMask));
static_assert(offsetof(ClearRequest, slot) == offsetof(VkClearAttachment, colorAttachment));
static_assert(offsetof(ClearRequest, value) == offsetof(VkClearAttachment, clearValue));
static_assert(sizeof(VkClearAttachment) == 24);
static_assert(offsetof(ClearRequest, channel_mask) == 24);
static_assert(offsetof(ClearRequest, flags) == 36);

struct DeferredClear {
    uint8_t pending = 0;
    TargetSet targets{};       // the set the clears were deferred on
    uint32_t colour_slots = 0; // bit per colour slot
    uint8_t colour_values[8][16] = {};
    uint32_t ds_aspects = 0; // bits 2 (depth) and 4 (stencil)
    float depth_value = 0.0f;
    uint32_t stencil_value = 0;
};

// A guest copy region: x, y, z, width, height, depth.
struct CopyRegion {
    int32_t x, y, z;
    int32_t width, height, depth;
};
static_assert(sizeof(CopyRegion) == 24);

} // namespace nx::nvn
