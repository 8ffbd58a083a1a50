// The pool publisher's list: one record per published texture or sampler
// pool, with the snapshot versions replay may still read. Reclaiming retired
// objects retires the records whose pool went away and erases them once
// replay has passed their retire mark.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace nx::nvn {

class DescriptorPool;

struct SnapshotVersion {
    uint64_t mark;
    std::shared_ptr<const void> snapshot;
};
// Per slot, the versions still readable, oldest first.
using SnapshotVersionMap = std::map<uint64_t, std::vector<SnapshotVersion>>;

namespace native_pools {

// What one texture-pool slot holds, as published: made once, never changed,
// shared by reference. Its bytes are the object history's record of a slot.
struct TextureSlot {
    uint8_t has_texture = 0;
    uint8_t has_view = 0;
    uint8_t reserved[6] = {};
    uint64_t texture_key = 0;
    uint64_t copy_key = 0;
    uint32_t base_level = 0, level_count = 0, min_layer = 0, layer_count = 0;
    uint32_t swizzle = 0, format = 0;
    bool operator==(const TextureSlot& o) const {
        return has_texture == o.has_texture && has_view == o.has_view &&
               texture_key == o.texture_key && copy_key == o.copy_key &&
               base_level == o.base_level && level_count == o.level_count &&
               min_layer == o.min_layer && layer_count == o.layer_count && swizzle == o.swizzle &&
               format == o.format;
    }
};
static_assert(sizeof(TextureSlot) == 48);

struct SamplerPlan;

} // namespace native_pools

// One published pool. `live` is the record's readiness (storage filled and
// the pool still there); `retired` is its block: the content may differ
// from the registry's until the publisher's generation has moved past the
// record's and replay has passed `retire_mark`. The slots' current contents
// are below; what each held before a mark is in `versions` (0 textures,
// 1 samplers), as the typed content behind a shared reference.
struct PoolPublication {
    uint64_t guest_pool = 0;
    uint64_t generation = 0; // the publisher's generation when made or blocked
    uint64_t retire_mark = 0;
    DescriptorPool* pool = nullptr; // not owned; null once retired
    uint8_t live = 0;
    uint8_t retired = 0;
    SnapshotVersionMap versions[2];
    uint64_t id = 0; // the publisher's sequence when made, from 1
    uint64_t memory_pool = 0;
    uint64_t memory_offset = 0;
    uint32_t descriptor_count = 0;
    std::unordered_map<uint32_t, std::shared_ptr<const native_pools::TextureSlot>> texture_slots{};
    std::unordered_map<uint32_t, std::shared_ptr<const native_pools::SamplerPlan>> sampler_slots{};
    // The latest mark at which a slot of each kind was replaced: a lookup at
    // that mark or after it reads the current contents without a version
    // walk. Never lowered by pruning.
    uint64_t newest_version_marks[2] = {0, 0};
};

struct PublisherCounts {
    std::atomic<uint64_t> pools{0};
    std::atomic<uint64_t> textures{0};
    std::atomic<uint64_t> samplers{0};
    std::atomic<uint64_t> blocked{0};
};

struct PoolPublisher {
    SRWLOCK lock = SRWLOCK_INIT; // taken inside the registry lock, never before it
    uint64_t generation = 0;
    uint64_t sequence = 0;
    std::list<PoolPublication> records;
    PublisherCounts counts;
};

// Lives for the whole process.
PoolPublisher& pool_publisher();

// The publisher's lock, taken by writers with the registry's lock held
// exclusively (checked). Lookups take no lock of their own: the registry's
// shared lock they hold already keeps every writer out.
class PublisherLock {
public:
    PublisherLock();
    ~PublisherLock();
    PublisherLock(const PublisherLock&) = delete;
    PublisherLock& operator=(const PublisherLock&) = delete;
};

// The reclaim step, with the registry lock held exclusively; does nothing
// when the publisher is off.
void publish_pools_at_reclaim(uint64_t replayed_mark);

// The draw path drops snapshot versions; until it is linked nothing does.
using SnapshotVersionPruner = void (*)(uint64_t mark, SnapshotVersionMap& versions);
void set_snapshot_version_pruner(SnapshotVersionPruner pruner);
// It also counts the versions that live; the publisher says what it adds.
using SnapshotVersionsAdded = void (*)(uint64_t count);
void set_snapshot_versions_added_hook(SnapshotVersionsAdded hook);

// The publisher's write side. Each returns at once when the publisher is off
// (mode 0) and takes the publisher's lock; callers hold the registry lock
// exclusively (the lock order). A record is blocked whenever its content may
// disagree with the registry.
uint64_t publisher_add_pool(uint64_t address, DescriptorPool* pool, bool replaced);
void publisher_set_pool_storage(uint64_t address, uint64_t id, DescriptorPool* pool,
                                uint64_t memory_pool, uint64_t memory_offset, uint32_t count);
void publisher_forget_pool(uint64_t address);
// The record of the address while it still describes `pool`, else null (a
// stale record is blocked). The publisher's lock held.
PoolPublication* publisher_find_pool(uint64_t address, DescriptorPool* pool, uint64_t mark);
void publish_texture_slot(uint64_t address, DescriptorPool* pool, uint32_t slot, uint64_t mark,
                          const native_pools::TextureSlot& previous,
                          const native_pools::TextureSlot& now);
struct PreviousSampler {
    bool had;
    uint8_t values[64];
};
void publish_sampler_slot(uint64_t address, DescriptorPool* pool, uint32_t slot, uint64_t mark,
                          bool changed, const PreviousSampler& previous, const uint8_t values[64]);

} // namespace nx::nvn
