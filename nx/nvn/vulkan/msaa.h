// The sample counts usable for multisampled passes, read once at device
// creation: what the framebuffer takes for colour, depth and stencil alike,
// only where a depth/stencil resolve can take sample zero and passes use
// dynamic rendering. Also the display options' source.
#pragma once

#include <cstdint>

namespace nx::nvn {

void query_msaa_sample_counts();
// Bits 2, 4 and 8 of VkSampleCountFlags; 0 means multisampling is off.
uint32_t msaa_sample_counts();

} // namespace nx::nvn
