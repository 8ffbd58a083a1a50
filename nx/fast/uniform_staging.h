// How the draw path stages uniform and storage bytes.
// Staged copies of a binding's own bytes that the GPU may write go to the
// draw path's write-back list, copied back to guest memory once the
// submission's GPU work is done.
#pragma once

#include "nx/fast/fast_paths.h"
#include "nx/skin/replay_ranges.h"
#include "nx/skin/write_back.h"

#include <cstdint>

namespace nx::fast {

// {buffer, offset, size} with size = max(minimum, length rounded up to 16):
// an unwritten bound range through bind_buffer_range; a written one through
// resolve_range_for_graphics while compute separation is off; otherwise a
// fresh zero-filled allocation with the bytes (if any) copied in. Only a
// copy of the binding's own bytes is listed for write-back (when written or
// when every staging is to be written back): a substitute's source or a
// scratch block is no guest memory to write.
nx::nvn::replay::RangeBinding stage_uniform_bytes(VkCommandBuffer command_buffer,
                                                  const void* source, uint64_t length,
                                                  uint64_t minimum, bool written,
                                                  bool source_is_bound_range);
// Every staging is listed for write-back (the draw path's "u" letter).
void set_write_back_all_stagings(bool on);

// The upload of a fresh allocation (the draw path's fresh_alloc).
using StagingAlloc = nx::nvn::replay::RangeBinding (*)(uint64_t size, uint64_t alignment);
void set_staging_alloc(StagingAlloc alloc);
// Where a listed range goes: {staged bytes, source as the guest address,
// length}. The program's wiring sets the draw path's write-back list; unset,
// nothing is written back.
using StagingWriteBack = void (*)(nx::nvn::replay::WriteBackRegion region);
void set_staging_write_back(StagingWriteBack sink);

// The thread's replay pass (0: none) is fast_paths.h's current_replay_pass.

} // namespace nx::fast
