#include "nx/nvn/resources/pool_publication.h"

#include "nx/nvn/entry/lock_order.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/resources_switches.h"

#include <algorithm>
#include <atomic>

namespace nx::nvn {

namespace {
std::atomic<SnapshotVersionPruner> pruner{nullptr};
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
