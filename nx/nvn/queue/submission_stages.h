// What the asynchronous submit takes of the stages the later units install
// (set_submission_stage_hooks): the pass end at a part boundary and the image
// aging after a retired frame slot. Each does nothing while its stage is unset.
// Also the submit clock both submit paths add to.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>

namespace nx::nvn {

// Ends the render pass open in `cb` (and flushes what waits for one), so
// that the buffer can end; the next part begins a pass of its own.
void close_pass_before_part_end(VkCommandBuffer cb);
// Parked images unused for long, retired images and staging buffers whose
// submit has completed (all ones: every earlier submit) are let go.
void age_submitted_images(uint64_t completed);
// Submit and fence-wait time, added by both submit paths.
void add_submit_ticks(uint64_t submit_ns, uint64_t fence_wait_ns);

} // namespace nx::nvn
