// The process's Vulkan samplers: one per distinct sampler value record and
// comparison variant, made on first use and kept for the process. Its users
// are the draw and dispatch replay, under the Vulkan mutex.
#pragma once

#include "nx/nvn/resources/sampler.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

// The plan's sampler for the variant (0 comparison off, 1 on), after the
// plan's verification. Null when it could not be made (logged; tried again
// at the next request): callers bind no sampler then.
VkSampler sampler_plan_vk_sampler(const native_pools::SamplerPlan& plan, uint32_t variant);
// The same from bare values.
VkSampler vk_sampler_for_values(const SamplerValues& values, uint32_t variant);

size_t vk_sampler_cache_size();

} // namespace nx::nvn
