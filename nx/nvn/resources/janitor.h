// The janitor: one background thread that runs jobs posted by the submission
// code (the resets of retired frame slots) off the replay thread, one at a
// time and in posting order. A job reports its end through a flag byte.
#pragma once

#include <cstdint>
#include <functional>

namespace nx::nvn {

using JanitorJob = std::function<void()>;

// Queues the job; the thread starts at the first post. With the janitor off
// (NX_JANITOR begins with "0") the job runs at once in the caller.
void post_janitor_job(JanitorJob job);
// Returns once bit 0 of the flag is set: a short spin first, since the job
// is usually done, then the janitor's done condition.
void wait_janitor_flag(const volatile uint8_t& flag);
// Sets bit 0 of the flag from a job and wakes its waiters.
void set_janitor_flag(volatile uint8_t& flag);
// Whether jobs run on the janitor thread (NX_JANITOR, read once).
bool janitor_enabled();
// For the program's end: the thread finishes the job in hand and ends (the
// queued ones are dropped), waited for no longer than the pre-exit hooks
// may; false when it did not end. Later posts from another thread sleep until
// the process ends; the exiting thread's are dropped.
bool stop_janitor_for_exit();
// Whether the thread has been started (tests).
bool janitor_started();

} // namespace nx::nvn
