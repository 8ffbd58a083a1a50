// The serials of the submits the GPU was handed, shared by the synchronous
// and asynchronous submits and read by the layers below them: every
// submission that reached the GPU takes the next serial (one that could not be
// submitted takes none), and an object a queued submit may still use is kept
// until that submit's serial has completed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nx::nvn {

uint64_t last_submitted_serial();
uint64_t completed_serial();
// The next serial (atomic increment of the last queued one).
uint64_t take_next_serial();
// Every serial up to it has retired; only grows.
void set_completed_serial(uint64_t serial);

// Keeps the object alive until the next serial has completed.
void retire_after_submit(std::shared_ptr<const void> object);
// Releases what the completed serials no longer need (at retirement; the
// image aging calls it too).
void release_retired_after(uint64_t completed);
size_t retired_after_submit_count();

} // namespace nx::nvn
