// GPU-side diagnostics inside the replayed command buffer: the labelled GPU
// profile (NX_GPU_PROFILE=1) and the zero-draw occlusion queries
// (NX_ZERO_DRAWS). All on the replaying thread under the Vulkan mutex; with
// the switches off every hook costs one cached flag test.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>

namespace nx::nvn {

bool gpu_profile_enabled();
void gpu_profile_begin_submit(VkCommandBuffer cb);
// The next timestamp at the bottom of the pipe, under `label`; dropped past
// 1,024 marks in a submission.
void gpu_profile_mark(VkCommandBuffer cb, const char* label);
void gpu_profile_collect();
void gpu_profile_report(uint32_t frames);

bool zero_draws_enabled();
void zero_draws_begin_submit(VkCommandBuffer cb);
// Begins the next occlusion query for a draw labelled "<vs key> <fs key or
// ->"; false when off, without a pool or past 8,192 queries.
bool zero_draws_begin_query(VkCommandBuffer cb, const char* label);
void zero_draws_end_query(VkCommandBuffer cb);
void zero_draws_collect();
void zero_draws_report();

} // namespace nx::nvn
