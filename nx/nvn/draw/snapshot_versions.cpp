/*
 * Prunes snapshot versions by mark and keeps the process-wide count of those still alive, which
 * additions raise and pruning lowers.
 */
#include "nx/nvn/draw/snapshot_versions.h"

#include "nx/nvn/draw/pool_lookup.h"

#include <algorithm>
#include <atomic>

namespace nx::nvn {

namespace {
std::atomic<uint64_t> live{0};
} // namespace

void prune_snapshot_versions(uint64_t mark, SnapshotVersionMap& versions) {
    uint64_t dropped = 0;
    for (auto it = versions.begin(); it != versions.end();) {
        std::vector<SnapshotVersion>& list = it->second;
        // With `mark` 5, a list marked 3, 7, 5 keeps 7 and adds 2 to `dropped`.
        const auto end = std::remove_if(list.begin(), list.end(),
                                        [&](const SnapshotVersion& v) { return v.mark <= mark; });
        dropped += static_cast<uint64_t>(list.end() - end);
        list.erase(end, list.end());
        it = list.empty() ? versions.erase(it) : std::next(it);
    }
    if (!dropped) return;
    // The count is unsigned, so versions must be noted as added before they are pruned, or it
    // wraps. Relaxed order covers the number alone; the caller guards the map.
    live.fetch_sub(dropped, std::memory_order_relaxed);
    publisher_lookup_counts().pruned.fetch_add(dropped, std::memory_order_relaxed);
}

uint64_t live_snapshot_versions() {
    return live.load(std::memory_order_relaxed);
}

void note_snapshot_versions_added(uint64_t count) {
    live.fetch_add(count, std::memory_order_relaxed);
}

} // namespace nx::nvn
