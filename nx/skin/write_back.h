// Compute-written ("shadow") ranges that a submission writes back to guest
// memory once the GPU is done with it, and the per-submit reset the replay
// calls: every compute-written range of the submission, and the regions
// queued through queue_write_back_region.
#pragma once

#include "nx/nvn/draw/skinning_hooks.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace nx::nvn::replay {

// Adds a region to the pending list (what CPU skinning does; tests).
void queue_write_back_region(WriteBackRegion region);
// Joins pending jobs, moves every pending region and every compute-written
// range to out, and empties the ranges.
void collect_write_back_regions(WriteBackRegions& out);
// Copies one region to guest memory.
void write_back_region(const WriteBackRegion& region);
// Writes the regions back now, each seen first by the scan (when one is
// set); returns how many.
size_t write_back_regions(const WriteBackRegions& regions);
// What looks at each region's words just before write_back_regions copies
// them to guest memory (the NaN trace); none by default.
using WriteBackScan = void (*)(const void* words, uint64_t destination, uint64_t bytes);
void set_write_back_scan(WriteBackScan scan);
// Joins every pending asynchronous job before a command buffer is ended.
void join_async_jobs_at_submit();
// Per replayed submit: the deferral layer's submit hook and the per-submit
// state.
void reset_for_submit();

} // namespace nx::nvn::replay
