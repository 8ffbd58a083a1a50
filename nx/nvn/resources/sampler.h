// Guest samplers: each sampler's state as one 64-byte value record (read
// from a sampler builder), the sampler getters, and plans that turn a
// record into the two Vulkan create infos (depth comparison off and on) the
// Vulkan sampler cache makes its samplers from.
#pragma once

#include "nx/nvn/entry/graphics_object.h"

#include <vulkan/vulkan_core.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace nx {
struct CPU;
}

namespace nx::nvn {

// Compared and hashed as raw bytes: no padding.
struct SamplerValues {
    uint32_t min_filter = 0;
    uint32_t mag_filter = 0;
    uint32_t wrap_s = 0, wrap_t = 0, wrap_r = 0;
    uint32_t compare_mode = 0;
    uint32_t compare_function = 0;
    uint32_t reduction_filter = 0;
    float min_lod = 0.0f;
    float max_lod = 1000.0f;
    float lod_bias = 0.0f;
    float max_anisotropy = 1.0f;
    float border[4] = {};
};
static_assert(sizeof(SamplerValues) == 64);
static_assert(offsetof(SamplerValues, min_lod) == 32);
static_assert(offsetof(SamplerValues, max_anisotropy) == 44);
static_assert(offsetof(SamplerValues, border) == 48);

class Sampler : public Object {
public:
    Sampler() = default;
    explicit Sampler(const SamplerValues& v) : values(v) {}
    SamplerValues values;
};

Sampler* find_sampler(uint64_t guest_address);

// The builder's values through its getters (natively when the builder mode
// allows, else the guest driver's functions). Runs inside a host entry.
SamplerValues read_sampler_builder(CPU& cpu, uint64_t builder);

// The create info of one variant (0 comparison off, 1 on). Address modes
// are the game's; a device without mirror-clamp gets them adjusted when the
// sampler is made.
VkSamplerCreateInfo sampler_create_info(const SamplerValues& values, uint32_t variant);

namespace native_pools {

inline constexpr size_t kSamplerKeyBytes = 65;
using SamplerKey = std::array<uint8_t, kSamplerKeyBytes>;

// Immutable once made, shared by the publisher and the replay.
struct SamplerPlan {
    SamplerValues values;
    VkSamplerCreateInfo create_info[2];
    SamplerKey cache_key[2]; // the values, then '0' or '1'
};

std::shared_ptr<const SamplerPlan> make_sampler_plan(const SamplerValues& values);

} // namespace native_pools

SamplerValues values_of(const uint8_t bytes[64]);
native_pools::SamplerKey sampler_key(const SamplerValues& values, uint32_t variant);

// Publisher mode 2 only: recomputes the translation of the plan's values and
// ends the process (status 4) when the plan's create info differs.
void verify_sampler_plan(const native_pools::SamplerPlan& plan, uint32_t variant);

// The common part of both sampler-pool registrations.
void register_sampler_values(uint64_t pool, uint32_t slot, const SamplerValues& values);

struct SamplerCounters {
    std::atomic<uint64_t> uses{0};
    std::atomic<uint64_t> comparisons{0};
};
SamplerCounters& sampler_counters();

} // namespace nx::nvn
