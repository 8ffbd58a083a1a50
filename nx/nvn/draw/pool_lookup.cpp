#include "nx/nvn/draw/pool_lookup.h"

#include "nx/nvn/draw/material_switches.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/lock_order.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/resources_switches.h"

#include <cstdio>
#include <cstring>

namespace nx::nvn {

namespace {

class PublisherLock {
public:
    PublisherLock() {
        lock_order_acquire(LockClass::pool_publisher);
        AcquireSRWLockExclusive(&pool_publisher().lock);
    }
    ~PublisherLock() {
        ReleaseSRWLockExclusive(&pool_publisher().lock);
        lock_order_release(LockClass::pool_publisher);
    }
    PublisherLock(const PublisherLock&) = delete;
    PublisherLock& operator=(const PublisherLock&) = delete;
};

void fall_back() {
    publisher_lookup_counts().fallback.fetch_add(1, std::memory_order_relaxed);
    print_pool_publisher_stats();
}

// The value valid at the mark: the first version replaced after it, or the
// current one when none was.
const SnapshotVersion* version_after(const SnapshotVersionMap& versions, uint32_t id,
                                     uint64_t mark) {
    const auto it = versions.find(id);
    if (it == versions.end()) return nullptr;
    for (const SnapshotVersion& v : it->second)
        if (v.mark > mark) return &v;
    return nullptr;
}

} // namespace

PublisherLookupCounts& publisher_lookup_counts() {
    static PublisherLookupCounts* const counts = new PublisherLookupCounts;
    return *counts;
}

const PoolPublication* find_published_pool(uint64_t address, const DescriptorPool* pool) {
    if (!pool) return nullptr;
    for (const PoolPublication& r : pool_publisher().records) {
        if (r.guest_pool != address) continue;
        if (!r.live || r.retired || r.pool != pool) return nullptr;
        if (current_object(address) != static_cast<const Object*>(pool)) return nullptr;
        return &r;
    }
    return nullptr;
}

bool published_pool_lookup(uint64_t texture_pool, const DescriptorPool* texture_pool_object,
                           uint32_t texture_id, uint64_t sampler_pool,
                           const DescriptorPool* sampler_pool_object, uint32_t sampler_id,
                           uint64_t mark, native_pools::TextureSlot& slot,
                           std::shared_ptr<const native_pools::SamplerPlan>& plan) {
    if (pool_publisher_mode() == 0) return false;
    PublisherLookupCounts& counts = publisher_lookup_counts();
    counts.lookups.fetch_add(1, std::memory_order_relaxed);
    if (mark == 0 || object_thread_state().replay_serial == 0 || texture_race_old() ||
        keep_textures_switch()) {
        fall_back();
        return false;
    }
    PublisherLock lock;
    const PoolPublication* textures = find_published_pool(texture_pool, texture_pool_object);
    const PoolPublication* samplers = find_published_pool(sampler_pool, sampler_pool_object);
    if ((texture_pool_object && !textures) || (sampler_pool_object && !samplers)) {
        fall_back();
        return false;
    }
    slot = native_pools::TextureSlot{};
    plan.reset();
    if (textures) {
        const auto current = textures->texture_slots.find(texture_id);
        const native_pools::TextureSlot* chosen =
            current == textures->texture_slots.end() ? nullptr : current->second.get();
        if (const SnapshotVersion* v = version_after(textures->versions[0], texture_id, mark)) {
            const auto* old = static_cast<const native_pools::TextureSlot*>(v->snapshot.get());
            if (old && (old->has_texture || mark_empty_old())) chosen = old;
        }
        if (chosen) slot = *chosen;
    }
    if (samplers) {
        const auto current = samplers->sampler_slots.find(sampler_id);
        if (current != samplers->sampler_slots.end()) plan = current->second;
        if (const SnapshotVersion* v = version_after(samplers->versions[1], sampler_id, mark))
            if (v->snapshot)
                plan = std::static_pointer_cast<const native_pools::SamplerPlan>(v->snapshot);
    }
    counts.admitted.fetch_add(1, std::memory_order_relaxed);
    print_pool_publisher_stats();
    return true;
}

void verify_pool_publication(const native_pools::TextureSlot& published,
                             const native_pools::TextureSlot& direct,
                             const native_pools::SamplerPlan* plan, bool direct_has_sampler,
                             const uint8_t direct_values[64]) {
    const bool same_slot = published == direct;
    const bool same_sampler =
        (plan != nullptr) == direct_has_sampler &&
        (!plan || std::memcmp(&plan->values, direct_values, sizeof plan->values) == 0);
    if (!same_slot || !same_sampler)
        fatal_graphics_error(
            "Native pool publication differs from original marked descriptor lookup");
    publisher_lookup_counts().compared.fetch_add(1, std::memory_order_relaxed);
}

std::string pool_publisher_stats_line() {
    const PublisherLookupCounts& c = publisher_lookup_counts();
    const PublisherCounts& w = pool_publisher().counts;
    const SamplerCounters& s = sampler_counters();
    auto n = [](const std::atomic<uint64_t>& v) {
        return static_cast<unsigned long long>(v.load(std::memory_order_relaxed));
    };
    char line[512];
    std::snprintf(line, sizeof line,
                  "Native pool publisher: mode %d lookups %llu admitted %llu fallback %llu "
                  "compared %llu sampler uses %llu sampler comparisons %llu pools %llu textures "
                  "%llu samplers %llu blocked %llu pruned %llu",
                  pool_publisher_mode(), n(c.lookups), n(c.admitted), n(c.fallback), n(c.compared),
                  n(s.uses), n(s.comparisons), n(w.pools), n(w.textures), n(w.samplers),
                  n(w.blocked), n(c.pruned));
    return line;
}

void print_pool_publisher_stats() {
    const uint64_t lookups = publisher_lookup_counts().lookups.load(std::memory_order_relaxed);
    if (lookups != 1 && lookups % 1000000 != 0) return;
    render_log("%s", pool_publisher_stats_line().c_str());
}

} // namespace nx::nvn
