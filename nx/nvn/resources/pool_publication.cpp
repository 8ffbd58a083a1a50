/*
 * Maintains the publisher's records, which mirror the registry's descriptor pools and their slots
 * for lookups at a replay mark. A pool is added, gets its storage under the id that adding
 * returned, has slots published as they change, and is finally forgotten. Where a record may
 * disagree with the registry it is blocked, stamped with the current generation and a retire mark.
 * The reclaim step advances the generation, then unblocks records whose pool remains and erases
 * those without one.
 */
#include "nx/nvn/resources/pool_publication.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/entry/lock_order.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/resources_switches.h"
#include "nx/nvn/resources/sampler.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace nx::nvn {

PublisherLock::PublisherLock() {
    // Replay's lookups read the publications under the registry's shared
    // lock alone: every write must hold it exclusively.
    lock_order_require(LockClass::pool_publisher, LockClass::object_registry_writer);
    lock_order_acquire(LockClass::pool_publisher);
    AcquireSRWLockExclusive(&pool_publisher().lock);
}

PublisherLock::~PublisherLock() {
    ReleaseSRWLockExclusive(&pool_publisher().lock);
    lock_order_release(LockClass::pool_publisher);
}

namespace {
std::atomic<SnapshotVersionPruner> pruner{nullptr};
std::atomic<SnapshotVersionsAdded> versions_added{nullptr};
const bool hooks_counted =
    nx::census::hook("nx/nvn/resources", "set_snapshot_version_pruner", pruner) &&
    nx::census::hook("nx/nvn/resources", "set_snapshot_versions_added_hook", versions_added);

// Both callers hold the publisher's lock here, so the hook must not take it: an SRW lock cannot be
// entered twice by one thread.
void note_version_added() {
    if (SnapshotVersionsAdded added = versions_added.load(std::memory_order_acquire)) added(1);
}

// Linear search, to be called with the publisher's lock held. The pointer survives insertions
// because the records sit in a std::list, but not the erase at reclaim.
PoolPublication* record_of(uint64_t address) {
    for (PoolPublication& r : pool_publisher().records)
        if (r.guest_pool == address) return &r;
    return nullptr;
}

// Blocking again only extends the block: the mark never goes down and the generation is renewed,
// so a later reclaim must lift it.
void block(PoolPublication& r, uint64_t mark) {
    PoolPublisher& p = pool_publisher();
    r.retired = 1;
    r.retire_mark = std::max(r.retire_mark, mark);
    r.generation = p.generation;
    p.counts.blocked.fetch_add(1, std::memory_order_relaxed);
}

// Slot contents need the history as well as the publisher, whereas adding, filling and forgetting
// pools test the mode alone.
bool publishing() {
    return pool_publisher_mode() != 0 && !texture_race_old();
}
} // namespace

void set_snapshot_versions_added_hook(SnapshotVersionsAdded hook) {
    versions_added.store(hook, std::memory_order_release);
}

uint64_t publisher_add_pool(uint64_t address, DescriptorPool* pool, bool replaced) {
    if (pool_publisher_mode() == 0) return 0;
    PublisherLock lock;
    PoolPublisher& p = pool_publisher();
    PoolPublication* existing = record_of(address);
    // A reused address starts out blocked. Made at mark 7 in generation 3, the record opens at the
    // first reclaim that has generation 4 or more and r of at least 7.
    const bool blocked = replaced || existing != nullptr;
    PoolPublication fresh;
    fresh.guest_pool = address;
    fresh.generation = p.generation;
    fresh.retire_mark = current_mark();
    fresh.pool = pool;
    fresh.retired = blocked ? 1 : 0;
    fresh.id = ++p.sequence;
    if (existing)
        *existing = std::move(fresh);
    else
        p.records.push_back(std::move(fresh));
    p.counts.pools.fetch_add(1, std::memory_order_relaxed);
    if (blocked) p.counts.blocked.fetch_add(1, std::memory_order_relaxed);
    return p.sequence;
}

void publisher_set_pool_storage(uint64_t address, uint64_t id, DescriptorPool* pool,
                                uint64_t memory_pool, uint64_t memory_offset, uint32_t count) {
    if (pool_publisher_mode() == 0) return;
    PublisherLock lock;
    PoolPublication* r = record_of(address);
    // The id rejects a late call for an earlier pool, even if the allocator gave the new pool
    // object the same pointer.
    if (!r || r->id != id || r->pool != pool) return;
    r->memory_pool = memory_pool;
    r->memory_offset = memory_offset;
    r->descriptor_count = count;
    r->live = 1;
}

void publisher_forget_pool(uint64_t address) {
    if (pool_publisher_mode() == 0) return;
    PublisherLock lock;
    PoolPublication* r = record_of(address);
    if (!r) return;
    r->pool = nullptr;
    r->live = 0;
    r->retired = 1;
    r->generation = pool_publisher().generation;
    r->retire_mark = current_mark();
}

PoolPublication* publisher_find_pool(uint64_t address, DescriptorPool* pool, uint64_t mark) {
    PoolPublication* r = record_of(address);
    if (!r) return nullptr;
    // The pointers must match and the registry must still name the pool as the address's current
    // object; either mismatch blocks the record. An address without a record gives null and blocks
    // nothing.
    if (r->pool == pool && pool != nullptr && current_object(address) == static_cast<Object*>(pool))
        return r;
    block(*r, mark);
    return nullptr;
}

void publish_texture_slot(uint64_t address, DescriptorPool* pool, uint32_t slot, uint64_t mark,
                          const native_pools::TextureSlot& previous,
                          const native_pools::TextureSlot& now) {
    if (!publishing()) return;
    PublisherLock lock;
    PoolPublication* r = publisher_find_pool(address, pool, mark);
    if (!r) return;
    std::shared_ptr<const native_pools::TextureSlot>& current = r->texture_slots[slot];
    std::shared_ptr<const void> before;
    // Sharing the published object spares a copy when it equals what the registry had. On a slot's
    // first publication current is null, so previous is copied and nothing is blocked.
    if (current && *current == previous) {
        before = current;
    } else {
        // What was published is not what the registry had: a reader at an
        // older mark cannot trust this record until the block lifts.
        if (current) block(*r, mark);
        before = std::make_shared<const native_pools::TextureSlot>(previous);
    }
    // A change at mark 12 stores the old content as {12, before}: a lookup at 11 needs it, one at
    // 12 reads the current slot.
    r->versions[0][slot].push_back({mark, std::move(before)});
    r->newest_version_marks[0] = std::max(r->newest_version_marks[0], mark);
    note_version_added();
    current = std::make_shared<const native_pools::TextureSlot>(now);
    pool_publisher().counts.textures.fetch_add(1, std::memory_order_relaxed);
}

void publish_sampler_slot(uint64_t address, DescriptorPool* pool, uint32_t slot, uint64_t mark,
                          bool changed, const PreviousSampler& previous, const uint8_t values[64]) {
    if (!publishing()) return;
    PublisherLock lock;
    PoolPublication* r = publisher_find_pool(address, pool, mark);
    if (!r) return;
    std::shared_ptr<const native_pools::SamplerPlan>& current = r->sampler_slots[slot];
    // Unchanged values are published only if the slot has no plan yet or holds other bytes; that
    // path adds no version, since the registry's content did not change.
    if (!changed && current && std::memcmp(&current->values, values, 64) == 0) return;
    // Stays null when the slot had no sampler, so the version records an empty slot.
    std::shared_ptr<const void> before;
    if (previous.had) {
        if (current && std::memcmp(&current->values, previous.values, 64) == 0)
            before = current;
        else
            before = native_pools::make_sampler_plan(values_of(previous.values));
    }
    if (changed) {
        r->versions[1][slot].push_back({mark, std::move(before)});
        r->newest_version_marks[1] = std::max(r->newest_version_marks[1], mark);
        note_version_added();
    }
    current = native_pools::make_sampler_plan(values_of(values));
    pool_publisher().counts.samplers.fetch_add(1, std::memory_order_relaxed);
}

PoolPublisher& pool_publisher() {
    static PoolPublisher* const instance = new PoolPublisher;
    return *instance;
}

void set_snapshot_version_pruner(SnapshotVersionPruner p) {
    pruner.store(p, std::memory_order_release);
}

void publish_pools_at_reclaim(uint64_t r) {
    if (pool_publisher_mode() == 0) return;
    PoolPublisher& publisher = pool_publisher();
    const SnapshotVersionPruner prune = pruner.load(std::memory_order_acquire);
    lock_order_acquire(LockClass::pool_publisher);
    AcquireSRWLockExclusive(&publisher.lock);
    // Advanced before the walk, so a record retired during this pass carries the new generation
    // and waits for a later reclaim.
    ++publisher.generation;
    for (auto it = publisher.records.begin(); it != publisher.records.end();) {
        PoolPublication& record = *it;
        if (record.pool && current_object(record.guest_pool) != static_cast<Object*>(record.pool)) {
            record.pool = nullptr;
            record.live = 0;
            record.retired = 1;
            record.retire_mark = std::max(record.retire_mark, current_mark());
            record.generation = publisher.generation;
        }
        if (prune) {
            prune(r, record.versions[0]);
            prune(r, record.versions[1]);
        }
        // A record blocked in generation 4 with retire mark 20 passes in generation 5 when r is
        // 20; at r 19 it stays blocked.
        if (record.retired && record.generation < publisher.generation && r >= record.retire_mark) {
            if (!record.pool) {
                it = publisher.records.erase(it);
                continue;
            }
            record.retired = 0;
        }
        ++it;
    }
    ReleaseSRWLockExclusive(&publisher.lock);
    lock_order_release(LockClass::pool_publisher);
}

} // namespace nx::nvn
