/*
 * Gives fixed, neutral answers to the platform hooks: null, zero or no action, except that
 * shared_memory_written answers 1 for every argument.
 */
#include "nx/nvn/entry/platform_hooks.h"

namespace nx::nvn {

const void* find_guest_module(uint64_t) {
    return nullptr;
}
void input_frame_hook(const void*) {}
uint32_t present_overlay_count(const void*) {
    return 0;
}
void present_gap_hook(uint64_t) {}
void present_interval_hook(int) {}

// Each output may be null; those given are zeroed, so the caller reads no unset value.
void sample_thread_usage(uint64_t* time, uint64_t* faults, uint64_t* switches) {
    if (time) *time = 0;
    if (faults) *faults = 0;
    if (switches) *switches = 0;
}

uint64_t thread_cpu_time_between(uint64_t, uint64_t) {
    return 0;
}
int watch_shared_memory(uint64_t, uint64_t) {
    return 0;
}
int shared_memory_written(uint64_t) {
    return 1;
}
void release_external_texture_memory(const void*) {}

} // namespace nx::nvn
