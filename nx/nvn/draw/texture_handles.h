// Texture handles resolved at the replay mark: the texture, its 64 bytes of
// sampler values and the pool slot's view record as the pools held them when
// the replayed lists were recorded, through the published pool versions or
// the pools' own history, kept for the rest of the submission in a handle
// cache. Also the text form of a pool entry for the frame traces.
#pragma once

#include "nx/nvn/resources/pool_publication.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/sampler.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <memory>
#include <string>

namespace nx::nvn {

class SharedRegistryLock;

using PoolView = DescriptorPool::View;
static_assert(sizeof(PoolView) == 24);

// Texture id in the low 20 bits, sampler id above.
inline uint32_t split_texture_handle(uint64_t handle, uint32_t& sampler_id) {
    sampler_id = static_cast<uint32_t>(handle >> 20);
    return static_cast<uint32_t>(handle & 0xFFFFF);
}

inline constexpr uint32_t kHandleCacheEntries = 2048;
inline constexpr uint32_t kHandleCacheFillsPerEpoch = 1024;

struct HandleCacheEntry {
    uint64_t epoch = 0; // live while it equals the cache's
    uint64_t handle = 0;
    uint64_t texture_pool = 0;
    uint64_t sampler_pool = 0;
    uint64_t texture = 0;
    Texture* texture_object = nullptr;
    uint8_t has_sampler = 0;
    uint8_t has_view = 0;
    SamplerValues sampler_values{};
    std::shared_ptr<const native_pools::SamplerPlan> sampler_plan;
    PoolView view{};
    VkSampler samplers[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE}; // compare off, on
};

// One handle's answer without the cache.
struct DirectTextureAnswer {
    uint64_t texture = 0;
    Texture* texture_object = nullptr;
    SamplerValues sampler_values{};
    PoolView view{};
    bool has_sampler = false;
    bool has_view = false;
};

// The cache entry of the handle in the replay's current pools at the
// thread's replay mark; null outside replay or with NX_DRAW_SLOW "h".
HandleCacheEntry* cached_texture_handle(uint64_t handle);
// The same, for given pools (the cache's own entry point).
HandleCacheEntry* cached_texture_handle(uint64_t handle, uint64_t texture_pool,
                                        uint64_t sampler_pool);
// Without the cache, at the thread's replay mark; the texture object, or
// null when the texture pool does not exist.
Texture* resolve_texture_handle_direct(uint64_t handle, DirectTextureAnswer& out);
Texture* resolve_texture_handle_direct(uint64_t handle, uint64_t texture_pool,
                                       uint64_t sampler_pool, DirectTextureAnswer& out);
// The cache entry when there is one, else the direct answer.
Texture* resolve_texture_id(uint64_t handle, DirectTextureAnswer& out);

// "no pool", or the slot at the mark and now: see the frame-signature dump.
std::string describe_pool_entry(uint64_t handle);
std::string describe_pool_entry(uint64_t handle, uint64_t texture_pool);
// "%llx(%ux%u f%x m%llx)" of the texture at the thread's replay mark; zeros
// when the address has no texture. The caller holds the registry's lock
// shared (the lock is not taken twice: a shared SRW lock may not be).
std::string describe_texture_object(uint64_t texture, const SharedRegistryLock& held);

// A new epoch: every entry turns stale (each submission starts one).
void begin_texture_handle_epoch();

struct HandleCacheCounts {
    uint64_t taken;     // hits
    uint64_t looked_up; // misses resolved
    uint64_t epochs;
};
HandleCacheCounts handle_cache_counts();

} // namespace nx::nvn
