// The replay of a compute dispatch: CPU skinning and morph get the first
// chance at a direct dispatch made outside a pass; otherwise it becomes a
// Vulkan dispatch of the bound compute shader, followed by a barrier that
// makes its writes visible to everything after it. Replay thread only, under
// the Vulkan mutex.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>

namespace nx::nvn {

// DispatchCompute (op 30), and the typed "EVKDSPCH" packet. Counts in
// draw_statistics().dispatches only what the CPU did or Vulkan recorded.
void dispatch_compute(VkCommandBuffer command_buffer, const Cmd& cmd);

// NX_NO_COMPUTE is set (any value): dispatches are dropped. Read once.
bool compute_disabled();

// What lies above the draw path: block-draw batching, the replay traces, the
// perf sequence and the GPU profile. Null members do nothing.
struct DispatchHooks {
    void (*flush_block_batches)(VkCommandBuffer cb);
    void (*change_batching_epoch)();
    void (*trace_compute)(const ShaderRecord& shader, uint32_t x, uint32_t y, uint32_t z);
    void (*nan_trace_note_writers)(const ShaderRecord& shader);
    // 'm' morph or 's' skin on the CPU, 'c' on the GPU.
    void (*append_perf_sequence)(char kind);
    bool (*gpu_profile_enabled)();
    void (*profile_mark)(VkCommandBuffer cb, const char* label);
};
void set_dispatch_hooks(const DispatchHooks& hooks);

struct DispatchCounters {
    uint64_t unmapped_arguments; // indirect blocks not wholly inside one pool
    uint64_t over_limit;         // group counts past the device's limit
};
DispatchCounters dispatch_counters();

} // namespace nx::nvn
