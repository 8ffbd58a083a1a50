// Platform hooks of the renderer whose answers are fixed on this platform.
// Callers keep calling them so that a platform with real answers can slot in.
#pragma once

#include <cstdint>

namespace nx::nvn {

// The guest module record holding `guest_address`: none here.
const void* find_guest_module(uint64_t guest_address);
// Sees every polled controller state; nothing to do here.
void input_frame_hook(const void* polled_pads);
// Extra overlay items of a present pass: none.
uint32_t present_overlay_count(const void* present_pass);
void present_gap_hook(uint64_t ns_since_previous_present);
void present_interval_hook(int interval_set);
// Thread usage counters: all zero here.
void sample_thread_usage(uint64_t* time, uint64_t* faults, uint64_t* switches);
uint64_t thread_cpu_time_between(uint64_t first_timestamp, uint64_t second_timestamp);
// Watching CPU writes to shared texture memory is unsupported (0), so every
// watched range counts as written (1).
int watch_shared_memory(uint64_t address, uint64_t size);
int shared_memory_written(uint64_t address);
void release_external_texture_memory(const void* texture);

} // namespace nx::nvn
