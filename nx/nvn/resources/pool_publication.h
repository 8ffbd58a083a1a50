// The pool publisher's list: one record per published texture or sampler
// pool, with the snapshot versions replay may still read. Reclaiming retired
// objects retires the records whose pool went away and erases them once
// replay has passed their retire mark.
#pragma once

#include <windows.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

namespace nx::nvn {

class DescriptorPool;

struct SnapshotVersion {
    uint64_t mark;
    std::shared_ptr<const void> snapshot;
};
// Per slot, the versions still readable, oldest first.
using SnapshotVersionMap = std::map<uint64_t, std::vector<SnapshotVersion>>;

struct PoolPublication {
    uint64_t guest_pool = 0;
    uint64_t generation = 0; // the publisher's generation when retired
    uint64_t retire_mark = 0;
    DescriptorPool* pool = nullptr; // not owned; null once retired
    uint8_t live = 0;
    uint8_t retired = 0;
    SnapshotVersionMap versions[2];
};

struct PoolPublisher {
    SRWLOCK lock = SRWLOCK_INIT; // taken inside the registry lock, never before it
    uint64_t generation = 0;
    std::list<PoolPublication> records;
};

// Lives for the whole process.
PoolPublisher& pool_publisher();

// The reclaim step, with the registry lock held exclusively; does nothing
// when the publisher is off.
void publish_pools_at_reclaim(uint64_t replayed_mark);

// The draw path drops snapshot versions; until it is linked nothing does.
using SnapshotVersionPruner = void (*)(uint64_t mark, SnapshotVersionMap& versions);
void set_snapshot_version_pruner(SnapshotVersionPruner pruner);

} // namespace nx::nvn
