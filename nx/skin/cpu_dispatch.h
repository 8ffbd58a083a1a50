// What the dispatch replay asks of CPU skinning and morph: the first chance
// to run a direct dispatch on the CPU, the outputs a dispatch leaves, and an
// indirect dispatch whose arguments a previous dispatch wrote (from its
// shadow). The game's skinning programs are recognised (nx/skin/
// skin_dispatch.h), and so are its morph programs (nx/skin/cpu_morph.h). A
// test may put its own services in their place.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace nx::nvn {
struct ShaderRecord;
}

namespace nx::nvn::replay {

// Per dispatch, before the two tries below.
void begin_compute_dispatch();
// True when the dispatch was done on the CPU (or queued as a job of its own).
bool try_cpu_morph_dispatch(const ShaderRecord* shader, uint32_t x, uint32_t y, uint32_t z);
bool try_cpu_skin_dispatch(const ShaderRecord* shader, uint32_t x, uint32_t y, uint32_t z);
// After every dispatch, CPU or GPU: the storage the program wrote becomes
// compute output.
void note_dispatch_outputs(const ShaderRecord* shader, uint32_t x, bool indirect);
// Records an indirect dispatch from the device copy of a 12-byte argument
// block that compute output wrote; false when there is none.
bool dispatch_indirect_from_written_args(VkCommandBuffer command_buffer, const void* arguments);
// The periodic statistics lines of CPU skinning and morph, through the
// render log (the caller's open batch). The per-interval counts (skins,
// morphs, rejections, compute ranges, the page census) start again at 0;
// the rest accumulate for the process. Presenting thread, under the
// submission lock.
void print_cpu_skin_statistics();

// Replacements for the calls above; null members keep the built-in answer.
struct CpuDispatchServices {
    void (*begin_compute_dispatch)();
    bool (*try_cpu_morph_dispatch)(const ShaderRecord*, uint32_t, uint32_t, uint32_t);
    bool (*try_cpu_skin_dispatch)(const ShaderRecord*, uint32_t, uint32_t, uint32_t);
    void (*note_dispatch_outputs)(const ShaderRecord*, uint32_t, bool);
    bool (*dispatch_indirect_from_written_args)(VkCommandBuffer, const void*);
};
void set_cpu_dispatch_services(const CpuDispatchServices& services);

} // namespace nx::nvn::replay
