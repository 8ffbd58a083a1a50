// How long the GPU is busy per frame in asynchronous mode: every queued part
// of a submission is bracketed by two timestamps, summed per frame and
// printed with the asynchronous statistics. NX_GPU_PROFILE=3 turns it on.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace nx::nvn {

// NX_GPU_PROFILE read once as an integer equals 3.
bool gpu_busy_enabled();

// At the start of each part and just before it is queued. Nothing while the
// profile is off or for a slot or part above 7.
void gpu_busy_begin_part(uint32_t slot, uint32_t part, VkCommandBuffer cb);
void gpu_busy_end_part(uint32_t slot, uint32_t part, VkCommandBuffer cb);
// When the slot retires, after its fences: reads the parts of the mask.
void gpu_busy_collect(uint32_t slot, uint32_t queued_parts);
// "gpu busy: ..." over `frames` frames, then the sums start again.
void print_gpu_busy(uint32_t frames);

struct GpuBusyTotals {
    double busy_ns, span_ns;
    uint64_t parts, not_ready;
};
GpuBusyTotals gpu_busy_totals(); // tests

} // namespace nx::nvn
