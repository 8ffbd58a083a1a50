#include "nx/nvn/resources/object_marks.h"

#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/pool_publication.h"
#include "nx/nvn/resources/resources_switches.h"

#include <atomic>

namespace nx::nvn {

namespace {

std::atomic<uint64_t> current{1};
std::atomic<uint64_t> replayed{kAllMarks};
std::atomic<uint64_t> replay_serials{0};

bool cache_enabled() {
    return resolve_cache_enabled();
}

// Installed before any lookup can run: whatever links the marks links this.
const bool hooks_installed = [] {
    set_object_history_hooks({&current_mark, &replayed_mark, &lookup_object_at_mark,
                              &prune_object_history, &publish_pools_at_reclaim, &cache_enabled});
    return true;
}();

} // namespace

uint64_t current_mark() {
    return current.load(std::memory_order_acquire);
}

uint64_t advance_mark() {
    return current.fetch_add(1, std::memory_order_acq_rel) + 1;
}

uint64_t replayed_mark() {
    return replayed.load(std::memory_order_acquire);
}

void set_replayed_mark(uint64_t mark) {
    replayed.store(mark, std::memory_order_release);
}

void begin_replay_marks(const void*, uint64_t submit_mark) {
    (void)hooks_installed;
    if (texture_race_old()) {
        set_replayed_mark(kAllMarks);
        reclaim_retired_objects();
        return;
    }
    uint64_t n;
    {
        SharedRegistryLock lock;
        n = current_mark();
    }
    if (submit_mark != 0 && submit_mark < n && !mark_at_submit()) n = submit_mark;
    const uint64_t previous = replayed_mark();
    if (previous != kAllMarks && previous > n) n = previous;
    set_replayed_mark(n);
    reclaim_retired_objects();
    set_thread_replay_marks(replay_serials.fetch_add(1, std::memory_order_acq_rel) + 1, n);
}

void end_replay_marks() {
    set_thread_replay_marks(0, 0);
}

Object* lookup_object_at_mark(uint64_t guest_address, uint64_t) {
    return current_object(guest_address);
}

void prune_object_history(uint64_t) {}

} // namespace nx::nvn
