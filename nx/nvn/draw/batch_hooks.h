// Block-draw batching and the template capture as the draw replay's hooks:
// a draw's view, and once it is recorded the bind cache it left, made into
// what batching and the capture take; and the flush's binds through that
// same cache. The program's wiring sets these.
#pragma once

#include "nx/nvn/draw/draw_batches.h"
#include "nx/nvn/draw/draw_replay.h"

namespace nx::nvn {

// The batching step (2 batched, 1 a capture candidate, 0 neither).
int join_block_batch(VkCommandBuffer cb, const DrawView& draw);
// A candidate that was drawn: its template captured and prepared.
void capture_block_template(VkCommandBuffer cb, const DrawView& draw);
// The cached shader-scope test.
bool shader_in_pass_scope(const ShaderRecord& shader);
// The flush's binds, dynamic state and books through the draw path's bind
// cache and counters.
DrawBatchHooks draw_batch_hooks_over_bind_state();

} // namespace nx::nvn
