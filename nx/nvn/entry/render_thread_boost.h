// Raising render threads: highest priority, no execution-speed throttling,
// and the CPU sets of the most capable cores on hybrid processors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nx::nvn {

// Raises the calling thread once; later calls on the thread do nothing, and
// VORELIN_PARALLEL134 = "0" leaves every thread as it is. Refusals by the
// system are ignored.
void boost_render_thread();

// What the calling thread's boost did; all false until it has run.
struct RenderThreadBoostOutcome {
    bool attempted = false;        // the switch allowed it
    bool priority_raised = false;  // SetThreadPriority(THREAD_PRIORITY_HIGHEST) succeeded
    bool throttling_off = false;   // SetThreadInformation(ThreadPowerThrottling) succeeded
    bool cpu_sets_applied = false; // SetThreadSelectedCpuSets succeeded
    size_t preferred_cpu_sets = 0; // size of the process's preferred list
};
RenderThreadBoostOutcome render_thread_boost_outcome();

// The preferred CPU sets from a GetSystemCpuSetInformation buffer: the ids of
// the CPU-set records of the highest efficiency class, in the buffer's order,
// or nothing when every record has the same class.
std::vector<uint32_t> preferred_cpu_sets_from(const void* records, size_t size);

} // namespace nx::nvn
