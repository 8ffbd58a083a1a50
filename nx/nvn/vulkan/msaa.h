// The sample counts usable for multisampled passes, read once after device
// creation. A first form: the colour, depth and stencil framebuffer counts the
// device reports in common; the resolve-mode checks come with the pass code.
// The query also makes them the display options' source.
#pragma once

#include <cstdint>

namespace nx::nvn {

void query_msaa_sample_counts();
uint32_t msaa_sample_counts(); // VkSampleCountFlags; 1 before the query

} // namespace nx::nvn
