// The reading side of the pool publisher: the slot and sampler plan a pool
// held at a replay mark, from the published versions instead of the pool's
// history maps, with its verification, statistics and pruning counters.
#pragma once

#include "nx/nvn/resources/pool_publication.h"
#include "nx/nvn/resources/sampler.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace nx::nvn {

struct PublisherLookupCounts {
    std::atomic<uint64_t> lookups{0};
    std::atomic<uint64_t> admitted{0};
    std::atomic<uint64_t> fallback{0};
    std::atomic<uint64_t> compared{0};
    std::atomic<uint64_t> pruned{0};
};
PublisherLookupCounts& publisher_lookup_counts();

// The publication of the address while it is active, unblocked, made for
// this very object and the registry still maps the address to it; else
// null. The publisher's lock and the registry's shared lock held.
const PoolPublication* find_published_pool(uint64_t address, const DescriptorPool* pool);

// The texture slot and sampler plan of the two pools at the mark; false
// (nothing written) when the publisher cannot serve the lookup. Called with
// the registry's lock held shared.
bool published_pool_lookup(uint64_t texture_pool, const DescriptorPool* texture_pool_object,
                           uint32_t texture_id, uint64_t sampler_pool,
                           const DescriptorPool* sampler_pool_object, uint32_t sampler_id,
                           uint64_t mark, native_pools::TextureSlot& slot,
                           std::shared_ptr<const native_pools::SamplerPlan>& plan);

// Publisher mode 2: a published answer against the direct one; a difference
// ends the process (status 4).
void verify_pool_publication(const native_pools::TextureSlot& published,
                             const native_pools::TextureSlot& direct,
                             const native_pools::SamplerPlan* plan, bool direct_has_sampler,
                             const uint8_t direct_values[64]);

std::string pool_publisher_stats_line();
// The line at the first lookup and every millionth.
void print_pool_publisher_stats();

} // namespace nx::nvn
