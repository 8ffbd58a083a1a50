// What the asynchronous submit takes of the stages the later units install
// (set_submission_stage_hooks): the pass end at a part boundary. It does
// nothing while its stage is unset.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx::nvn {

// Ends the render pass open in `cb` (and flushes what waits for one), so
// that the buffer can end; the next part begins a pass of its own.
void close_pass_before_part_end(VkCommandBuffer cb);

} // namespace nx::nvn
