// The process's deferral layer: its one ring and the recorder thread that
// runs it. The installation makes the ring, then starts the thread; the
// deferring wrappers reserve and commit through the ring, and every call
// that is not deferred drains first.
#pragma once

#include "nx/vkdefer/ring.h"

#include <cstdint>

namespace nx::vkdefer {

// The ring, null until make_ring succeeded.
DeferralRing* deferral_ring();

// Makes the ring over a 32 MiB committed region, with the switches' settings;
// false when the system refuses the region (the layer then stays off). Once
// made, later calls only answer true.
bool make_ring();

// Starts "vk record86" on the ring (after make_ring). A thread that cannot
// start ends the process with exit status 4.
void start_recorder_thread();

// The recorder thread's body: names the thread and runs the ring forever.
[[noreturn]] void recorder_thread_main();

// The Windows id of the recorder thread; 0 before it started.
uint32_t recorder_thread_id();

// The ring's publish and drain, on the deferring thread; nothing without a
// ring.
void publish();
void drain();

// The recorder's spin count and the wake threshold in bytes, as the ring
// uses them (from the switches when there is no ring).
int32_t recorder_spin_count();
uint64_t wake_threshold_bytes();

// The fatal end of a recorder thread that could not start.
[[noreturn]] void fail_recorder_start(unsigned long error);

} // namespace nx::vkdefer
