#include "nx/nvn/resources/sampler_cache.h"

#include "nx/nvn/resources/resources_switches.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

namespace nx::nvn {
namespace {

struct KeyHash {
    size_t operator()(const native_pools::SamplerKey& key) const {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    }
};

using SamplerCache = std::unordered_map<native_pools::SamplerKey, VkSampler, KeyHash>;

// Samplers live for the process; made before main, so a lookup needs no
// guard.
SamplerCache* const g_cache = new SamplerCache;
SamplerCache& cache() {
    return *g_cache;
}

VkSamplerAddressMode supported(VkSamplerAddressMode mode) {
    // Without its extension the mirror-clamp mode is invalid; mirroring
    // without the clamp is the nearest the device has.
    if (mode == VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE && !sampler_mirror_clamp_enabled())
        return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    return mode;
}

VkSampler make(const native_pools::SamplerKey& key, const VkSamplerCreateInfo& planned) {
    VkSamplerCreateInfo info = planned;
    info.addressModeU = supported(info.addressModeU);
    info.addressModeV = supported(info.addressModeV);
    info.addressModeW = supported(info.addressModeW);
    VkSampler sampler = VK_NULL_HANDLE;
    if (!vk_check(vkCreateSampler(vk_device(), &info, nullptr, &sampler), "vkCreateSampler"))
        return VK_NULL_HANDLE; // not cached: the next request makes it again
    cache().emplace(key, sampler);
    return sampler;
}

} // namespace

VkSampler sampler_plan_vk_sampler(const native_pools::SamplerPlan& plan, uint32_t variant) {
    variant &= 1;
    static const bool verifying = pool_publisher_mode() == 2;
    if (verifying) verify_sampler_plan(plan, variant);
    // One writer (the replay, under the Vulkan mutex): no locked add.
    std::atomic<uint64_t>& uses = sampler_counters().uses;
    uses.store(uses.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const auto it = cache().find(plan.cache_key[variant]);
    if (it != cache().end()) [[likely]]
        return it->second;
    return make(plan.cache_key[variant], plan.create_info[variant]);
}

VkSampler vk_sampler_for_values(const SamplerValues& values, uint32_t variant) {
    variant &= 1;
    const native_pools::SamplerKey key = sampler_key(values, variant);
    const auto it = cache().find(key);
    if (it != cache().end()) return it->second;
    return make(key, sampler_create_info(values, variant));
}

size_t vk_sampler_cache_size() {
    return cache().size();
}

} // namespace nx::nvn
