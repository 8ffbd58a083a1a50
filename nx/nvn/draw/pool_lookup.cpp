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

// Lookups run only in replay, one thread at a time: the counters they
// own are written by one thread and read by any, so a plain increment of
// the atomic serves and saves a locked instruction per lookup.
void count(std::atomic<uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The switches a lookup reads, read once together.
struct LookupSwitches {
    int mode;
    bool never; // NX_TEXTURE_RACE_OLD or NX_KEEP_TEXTURES
    bool empty_old;
};
const LookupSwitches& lookup_switches() {
    static const LookupSwitches switches{
        pool_publisher_mode(), texture_race_old() || keep_textures_switch(), mark_empty_old()};
    return switches;
}

bool stats_due(uint64_t lookups) {
    return lookups == 1 || lookups % 1000000 == 0;
}

void print_when_due(const PublisherLookupCounts& counts) {
    if (stats_due(counts.lookups.load(std::memory_order_relaxed))) [[unlikely]]
        render_log("%s", pool_publisher_stats_line().c_str());
}

void fall_back(PublisherLookupCounts& counts) {
    count(counts.fallback);
    print_when_due(counts);
}

// The last publication found for each of the two pools a lookup names.
// The registry's modification counter moves at every exclusive registry
// lock, and every write to the publisher is made under one, so an entry
// made at the same count is the answer a new search would give. Like the
// other replay memos it relies on replay running on one thread at a time.
struct FoundPool {
    uint64_t address;
    const DescriptorPool* pool;
    uint64_t modifications;
    const PoolPublication* publication;
};
FoundPool found_pools[2];

const PoolPublication* search_published_pool(uint64_t address, const DescriptorPool* pool) {
    for (const PoolPublication& r : pool_publisher().records) {
        if (r.guest_pool != address) continue;
        if (!r.live || r.retired || r.pool != pool) return nullptr;
        if (current_object(address) != static_cast<const Object*>(pool)) return nullptr;
        return &r;
    }
    return nullptr;
}

const PoolPublication* remembered_published_pool(FoundPool& e, uint64_t address,
                                                 const DescriptorPool* pool) {
    if (!pool) return nullptr;
    const uint64_t modifications =
        object_registry_lock().modifications.load(std::memory_order_acquire);
    if (e.address == address && e.pool == pool && e.modifications == modifications)
        return e.publication;
    e = {address, pool, modifications, search_published_pool(address, pool)};
    return e.publication;
}

// The value valid at the mark: the first version replaced after it, or the
// current one when none was.
const SnapshotVersion* version_after(const PoolPublication& publication, int kind, uint32_t id,
                                     uint64_t mark) {
    if (mark >= publication.newest_version_marks[kind]) return nullptr;
    const SnapshotVersionMap& versions = publication.versions[kind];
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
    return search_published_pool(address, pool);
}

bool published_pool_lookup(uint64_t texture_pool, const DescriptorPool* texture_pool_object,
                           uint32_t texture_id, uint64_t sampler_pool,
                           const DescriptorPool* sampler_pool_object, uint32_t sampler_id,
                           uint64_t mark, native_pools::TextureSlot& slot,
                           std::shared_ptr<const native_pools::SamplerPlan>& plan) {
    const LookupSwitches& switches = lookup_switches();
    if (switches.mode == 0) return false;
    static PublisherLookupCounts& counts = publisher_lookup_counts();
    count(counts.lookups);
    if (mark == 0 || object_thread_state().replay_serial == 0 || switches.never) {
        fall_back(counts);
        return false;
    }
    // Every publisher write holds the registry's lock exclusively, so the
    // shared hold of the caller keeps the publications still while they
    // are read; the publisher's own lock would only add its cost.
    lock_order_require(LockClass::pool_publisher, LockClass::object_registry);
    const PoolPublication* textures =
        remembered_published_pool(found_pools[0], texture_pool, texture_pool_object);
    const PoolPublication* samplers =
        remembered_published_pool(found_pools[1], sampler_pool, sampler_pool_object);
    if ((texture_pool_object && !textures) || (sampler_pool_object && !samplers)) {
        fall_back(counts);
        return false;
    }
    slot = native_pools::TextureSlot{};
    plan.reset();
    if (textures) {
        // An older version that answers at the mark makes the current
        // content irrelevant.
        const native_pools::TextureSlot* chosen = nullptr;
        if (const SnapshotVersion* v = version_after(*textures, 0, texture_id, mark)) {
            const auto* old = static_cast<const native_pools::TextureSlot*>(v->snapshot.get());
            if (old && (old->has_texture || switches.empty_old)) chosen = old;
        }
        if (!chosen) {
            const auto current = textures->texture_slots.find(texture_id);
            if (current != textures->texture_slots.end()) chosen = current->second.get();
        }
        if (chosen) slot = *chosen;
    }
    if (samplers) {
        const SnapshotVersion* v = version_after(*samplers, 1, sampler_id, mark);
        if (v && v->snapshot) {
            plan = std::static_pointer_cast<const native_pools::SamplerPlan>(v->snapshot);
        } else {
            const auto current = samplers->sampler_slots.find(sampler_id);
            if (current != samplers->sampler_slots.end()) plan = current->second;
        }
    }
    count(counts.admitted);
    print_when_due(counts);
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
    count(publisher_lookup_counts().compared);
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
    print_when_due(publisher_lookup_counts());
}

} // namespace nx::nvn
