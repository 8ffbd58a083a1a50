// The serial counters shared by the synchronous and asynchronous submits.
#pragma once

#include <cstdint>

namespace nx::nvn {

// The next serial (atomic increment of the last queued one).
uint64_t take_next_serial();
// Every serial up to it has retired; only grows.
void set_completed_serial(uint64_t serial);
// Submit and fence-wait time, added by both submit paths.
void add_submit_ticks(uint64_t submit_ns, uint64_t fence_wait_ns);

} // namespace nx::nvn
