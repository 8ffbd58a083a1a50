// The deferral layer's installation over the Vulkan function table, the
// deferring thread's mark, and its statistics line.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"
#include "nx/vkdefer/ring.h"

#include <cstddef>
#include <cstdint>

namespace nx::vkdefer {

// Once per replayed submit, under the Vulkan mutex, on the replaying thread.
// The first call installs the layer (unless VORELIN_PARALLEL86 begins with 0
// or the ring cannot be had) and makes the calling thread the deferring one;
// later calls mark or clear the caller and print the statistics every 600
// submits of the deferring thread.
void on_submit();

// True once the first on_submit has run its set-up, installed or not.
bool setup_done();

// The ring's deferred, drain and fallback counters; zeros without a ring.
void read_counters(uint64_t* deferred, uint64_t* drains, uint64_t* fallbacks);

// The Windows id of the deferring thread; 0 while the layer is not installed.
uint64_t deferring_thread_id();

inline constexpr size_t kStatisticsLineBytes = 1024;

// The statistics line, without its newline, into `line`; its length.
size_t format_statistics(const DeferralRing& ring, const uint64_t* drains_by,
                         char (&line)[kStatisticsLineBytes]);

// The function table's refill hook: once the layer is installed, a pass
// that finds a wrapper in `slot` stores `entry` behind it and keeps it.
bool refill_behind_wrapper(PFN_vkVoidFunction* slot, PFN_vkVoidFunction entry);

// For tests of the present path: the set-up counts as done, nothing is
// installed.
void mark_setup_done_without_installing();

} // namespace nx::vkdefer
