// The channel-masked colour clear: vkCmdClearAttachments cannot keep
// channels, so a clear with a partial mask draws a full-viewport triangle
// with the colour through a colour write mask, inside the open pass.
#pragma once

#include "nx/nvn/cmd/target_set.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <vector>

namespace nx::nvn {

// True when the clear was drawn; false for an integer target, a set without
// an open pass on it, or a pipeline that cannot be made (once per key).
bool draw_mask_clear(VkCommandBuffer cb, const TargetSet& targets, uint32_t slot,
                     uint32_t channel_mask, const float colour[4], const int32_t rect[4]);

// The fragment module of colour slot s: the template with its output's
// Location decoration set to s, walking the whole module.
std::vector<uint32_t> mask_clear_fragment_words(uint32_t slot);

// The full-screen triangle, shared with the companion load pass.
const uint32_t* fullscreen_triangle_words(size_t* word_count);

struct MaskClearCounters {
    uint64_t drawn;
    uint64_t pipelines_created;
    uint64_t pipelines_failed;
};
MaskClearCounters mask_clear_counters();

} // namespace nx::nvn
