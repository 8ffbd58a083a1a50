#include "nx/skin/range_snapshot.h"

#include "nx/core/env_switch.h"
#include "nx/core/leading_integer.h"
#include "nx/skin/block_copy.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace nx::nvn::replay {

namespace {

std::shared_ptr<RangeSnapshot> fresh(const void* source, uint64_t size) {
    auto s = std::make_shared<RangeSnapshot>(size);
    if (size) std::memcpy(s->data(), source, size);
    return s;
}

bool cache_on() {
    // switch NX_SHADOW_SNAPSHOT_CACHE [off]: First character "1": snapshots of compute-written
    // ranges reuse the buffers of earlier ones of the same size once they are free.
    static const bool on = nx::env::on_when_leading_one("NX_SHADOW_SNAPSHOT_CACHE");
    return on;
}

} // namespace

SnapshotRef SnapshotCache::take(const void* source, uint64_t size) {
    if (size == 0 || size > kLargestCached) return fresh(source, size);
    Entry* entry = nullptr;
    if (const auto found = entries_.find(size); found != entries_.end()) {
        entry = &found->second;
        const uint64_t held = entry->snapshots.size();
        const uint64_t probes = std::min<uint64_t>(held, kProbes);
        for (uint64_t k = 0; k < probes; ++k) {
            const uint64_t i = entry->cursor % held;
            entry->cursor = (i + 1) % held;
            const std::shared_ptr<RangeSnapshot>& s = entry->snapshots[i];
            if (s.use_count() != 1) continue;
            // The last holder's reads of these bytes, on whatever thread it
            // dropped them, come before this copy overwrites them.
            std::atomic_thread_fence(std::memory_order_acquire);
            copy_blocks_parallel(s->data(), source, size);
            return s;
        }
    }
    std::shared_ptr<RangeSnapshot> made = fresh(source, size);
    const uint64_t capacity = made->capacity();
    if (count_ < kMostCached && capacity <= kMostBytes - bytes_) {
        if (!entry) entry = &entries_[size];
        entry->snapshots.push_back(made);
        bytes_ += capacity;
        ++count_;
    }
    return made;
}

uint64_t SnapshotCache::cursor(uint64_t size) const {
    const auto found = entries_.find(size);
    return found == entries_.end() ? 0 : found->second.cursor;
}

SnapshotCache& snapshot_cache() {
    static auto* const cache = new SnapshotCache; // replay may run at exit
    return *cache;
}

SnapshotRef take_range_snapshot(const void* source, uint64_t size) {
    if (!cache_on()) return fresh(source, size);
    return snapshot_cache().take(source, size);
}

int64_t parse_parallel107(const std::optional<std::string>& value) {
    if (!value) return 1;
    return nx::env::parse_leading_integer(value->c_str());
}

int64_t parallel107_mode() {
    // switch VORELIN_PARALLEL107 [1]: The leading integer: 1 CPU skins take no snapshot of their
    // destination, 2 they take one that the submit checks, any other value they take one.
    static const int64_t mode = parse_parallel107(nx::env::value("VORELIN_PARALLEL107"));
    return mode;
}

} // namespace nx::nvn::replay
