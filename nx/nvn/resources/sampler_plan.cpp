/*
 * Translates a sampler value record into Vulkan create infos and into the byte keys under which
 * the finished samplers are cached. A plan bundles both for the variants with comparison off and
 * on, so a user of the plan needs no translation of its own. The verifier runs the same
 * translation again on the plan's stored values and compares the outcome with the stored create
 * info. Apart from the shared counters, the functions depend on their arguments and the publisher
 * mode alone.
 */
#include "nx/nvn/resources/sampler.h"

#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/resources/resources_switches.h"
#include "nx/nvn/resources/vk_conversions.h"

#include <algorithm>
#include <cstring>

namespace nx::nvn {
namespace {

// Values 2, 3 and 4 share one Vulkan mode; 0 and unknown values fall back to clamping at the edge.
VkSamplerAddressMode address_mode(uint32_t wrap) {
    switch (wrap) {
    case 1:
        return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case 2:
    case 3:
    case 4:
        return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
    case 5:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case 6:
        return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    default:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    }
}

// Reduces a free colour to three fixed ones by alpha first, then red; green and blue are not
// looked at. For example {1, 0, 0, 1} gives opaque white, and {1, 1, 1, 0.5} gives transparent
// black because 0.5 is not above the limit.
VkBorderColor border_colour(const float rgba[4]) {
    if (rgba[3] > 0.5f)
        return rgba[0] > 0.5f ? VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE
                              : VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
    return VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
}

// Compares bit patterns, so a NaN equals an identical NaN, while 0.0 and -0.0 count as different.
bool same_bits(float a, float b) {
    uint32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return x == y;
}

} // namespace

SamplerValues values_of(const uint8_t bytes[64]) {
    SamplerValues v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

// Allocated once and never freed, so the counters stay usable while the process exits.
SamplerCounters& sampler_counters() {
    static SamplerCounters* const counters = new SamplerCounters;
    return *counters;
}

// The variant alone decides on comparison. compare_mode and reduction_filter are not read here,
// yet they are part of the cache key, so records differing just in them get separate samplers.
VkSamplerCreateInfo sampler_create_info(const SamplerValues& v, uint32_t variant) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = v.mag_filter == 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    // The minifying filter number holds two choices: 1, 3 and 5 are linear within a level, 4 and 5
    // are linear between levels. So 3 gives linear texels from the nearest level, and 4 gives
    // nearest texels blended across two levels.
    info.minFilter = (v.min_filter == 1 || v.min_filter == 3 || v.min_filter == 5)
                         ? VK_FILTER_LINEAR
                         : VK_FILTER_NEAREST;
    info.mipmapMode = (v.min_filter == 4 || v.min_filter == 5) ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                               : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = address_mode(v.wrap_s);
    info.addressModeV = address_mode(v.wrap_t);
    info.addressModeW = address_mode(v.wrap_r);
    info.mipLodBias = v.lod_bias;
    info.anisotropyEnable = v.max_anisotropy > 1.0f ? VK_TRUE : VK_FALSE;
    // Vulkan ignores this value when anisotropy is disabled, so one below 1 does no harm here.
    info.maxAnisotropy = std::min(v.max_anisotropy, 16.0f);
    info.compareEnable = variant ? VK_TRUE : VK_FALSE;
    info.compareOp = variant ? static_cast<VkCompareOp>(to_vk_compare_op(v.compare_function))
                             : VK_COMPARE_OP_ALWAYS;
    if (v.min_filter > 1) {
        // A filter without mipmaps samples level 0 only, whatever the clamp.
        info.minLod = std::max(v.min_lod, 0.0f);
        // Vulkan requires maxLod to be no less than minLod: a record with min_lod 3 and max_lod 1
        // gives 3 and 3.
        info.maxLod = std::max(v.max_lod, info.minLod);
    } else {
        // With the nearest mipmap mode a LOD up to 0.25 still rounds to level 0. A maximum of 0
        // would make every lookup count as magnified, and minFilter would never be used.
        info.minLod = 0.0f;
        info.maxLod = 0.25f;
    }
    info.borderColor = border_colour(v.border);
    info.unnormalizedCoordinates = VK_FALSE;
    return info;
}

// The last byte keeps the two variants of one record apart in the cache.
native_pools::SamplerKey sampler_key(const SamplerValues& values, uint32_t variant) {
    native_pools::SamplerKey key;
    std::memcpy(key.data(), &values, sizeof values);
    key[64] = variant ? '1' : '0';
    return key;
}

std::shared_ptr<const native_pools::SamplerPlan>
native_pools::make_sampler_plan(const SamplerValues& values) {
    auto plan = std::make_shared<SamplerPlan>();
    plan->values = values;
    for (uint32_t v = 0; v < 2; ++v) {
        plan->create_info[v] = sampler_create_info(values, v);
        plan->cache_key[v] = sampler_key(values, v);
    }
    return plan;
}

// Expects variant to be 0 or 1.
void verify_sampler_plan(const native_pools::SamplerPlan& plan, uint32_t variant) {
    if (pool_publisher_mode() != 2) return;
    const VkSamplerCreateInfo want = sampler_create_info(plan.values, variant);
    const VkSamplerCreateInfo& got = plan.create_info[variant & 1];
    // Compares field by field because the struct can have padding bytes with undefined contents,
    // which a memcmp would include. pNext and flags are held to the zeros that the translation
    // leaves.
    const bool same =
        got.sType == want.sType && got.pNext == nullptr && got.flags == 0 &&
        got.magFilter == want.magFilter && got.minFilter == want.minFilter &&
        got.mipmapMode == want.mipmapMode && got.addressModeU == want.addressModeU &&
        got.addressModeV == want.addressModeV && got.addressModeW == want.addressModeW &&
        same_bits(got.mipLodBias, want.mipLodBias) &&
        got.anisotropyEnable == want.anisotropyEnable &&
        same_bits(got.maxAnisotropy, want.maxAnisotropy) &&
        got.compareEnable == want.compareEnable && got.compareOp == want.compareOp &&
        same_bits(got.minLod, want.minLod) && same_bits(got.maxLod, want.maxLod) &&
        got.borderColor == want.borderColor && got.unnormalizedCoordinates == VK_FALSE;
    if (!same) fatal_graphics_error("Published native sampler differs from original Vulkan values");
    sampler_counters().comparisons.fetch_add(1, std::memory_order_relaxed);
}

} // namespace nx::nvn
