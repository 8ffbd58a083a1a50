// The compute-written ("shadow") ranges a submission hands back to guest
// memory, and the per-submit reset the replay calls. Host-ready regions (no
// GPU writer) are final once the submission's CPU work is joined: they are
// written at submit, in the background on the parallel80 pool while the GPU
// runs when helpers exist. The others wait for the submission's fence.
#pragma once

#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/skin/write_back_workers.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace nx::nvn::replay {

class Parallel80Pool;

// Adds a region to the pending list (tests, and CPU work that has no range).
void queue_write_back_region(WriteBackRegion region);
// Joins pending jobs, moves every pending region and every compute-written
// range to out (host-ready unless a GPU writer), and empties the ranges.
void collect_write_back_regions(WriteBackRegions& out);
// One region, its 32-byte blocks cut into pieces over the pool when large.
void write_back_region(const WriteBackRegion& region);
// The same, seen by the scan first.
void write_back_traced_region(const WriteBackRegion& region);
void write_back_region_on(Parallel80Pool& pool, const WriteBackRegion& region, WriteBackMode mode);
// Writes the host-ready regions now, each seen first by the scan (when one
// is set), and removes them from the list; returns how many.
size_t write_back_regions(WriteBackRegions& regions);
// What looks at each region's words just before it is written back to guest
// memory (the NaN trace); none by default.
using WriteBackScan = void (*)(const void* words, uint64_t destination, uint64_t bytes);
void set_write_back_scan(WriteBackScan scan);
// Joins every pending asynchronous job before a command buffer is ended.
void join_async_jobs_at_submit();
// Per replayed submit: the deferral layer's submit hook and the per-submit
// state.
void reset_for_submit();

// VORELIN_ASYNC_WRITE_BACKS, and helpers to run them.
bool async_write_backs_enabled();
// Hands the host-ready regions of the list to the pool's background slot
// (finishing the one in flight first) and removes them; returns how many.
// None: nothing changes, the owner included.
size_t start_async_write_backs(WriteBackRegions& regions, uint64_t owner);
// The serial whose regions are in the background, 0 when none.
uint64_t async_write_back_owner();
// Every byte of the background write-back has landed.
bool async_write_back_done();
// Helps with and waits for the background write-back, then lets it go.
void finish_async_write_backs();

// The cmd107 check's cumulative counts (VORELIN_PARALLEL107 "2").
struct Cmd107Counts {
    uint64_t compared = 0, changed = 0, collections = 0;
};
Cmd107Counts cmd107_counts();

} // namespace nx::nvn::replay
