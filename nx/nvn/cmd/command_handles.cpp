/*
 * Maps the handles of ended lists to the lists and decides when a handle dies. A list is dropped
 * when a new one is registered over its command memory, when the pool it starts in is finalised,
 * or when the safety net finds too many handles and this one idle. Lookups stamp their entry, and
 * the safety net compares those stamps with the ones in its queue. Each drop passes through
 * record_drop, which feeds the counters and the text describe_missing_handle gives for a dead
 * handle. One exclusive lock guards the whole table.
 */
#include "nx/nvn/cmd/command_handles.h"

#include "nx/nvn/cmd/cmd_switches.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/entry/lock_order.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/pool_entries.h"
#include "nx/nvn/vulkan/monotonic_clock.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>

namespace nx::nvn {

namespace {

// queue_stamp names the one queue pair that speaks for this entry. last_use stays 0 until
// find_cmd_list returns the list, and recorded_at is in seconds of handle_clock_seconds.
struct HandleEntry {
    CmdListRef list;
    uint64_t queue_stamp;
    uint64_t last_use;
    uint64_t range_start;
    uint64_t range_end;
    uint64_t pool;
    uint64_t command_buffer;
    double recorded_at;
    uint64_t uses;
};

// Keyed in the map by its start; end is exclusive, so a region ending at 0x1040 does not overlap
// one starting there.
struct Region {
    uint64_t end;
    uint64_t handle;
};

struct QueuedHandle {
    uint64_t handle;
    uint64_t stamp;
};

// stamps is a single counter for both queueing and use, which is what makes the two comparable.
// ring stays null until the first drop with the ring enabled.
struct HandleTable {
    SRWLOCK lock = SRWLOCK_INIT;
    std::map<uint64_t, HandleEntry> handles;
    std::map<uint64_t, Region> regions;
    std::deque<QueuedHandle> queue;
    uint64_t stamps = 0;
    std::map<uint64_t, DropRecord> safety_records;
    DropRecord* ring = nullptr;
    uint64_t overlap_drops = 0;
    uint64_t pool_drops = 0;
    uint64_t safety_drops = 0;
    uint64_t safety_drops_used = 0;
    uint64_t cross_pool_drops = 0;
    uint64_t pools_that_dropped = 0;
};

// Kept for the life of the process: replays may look handles up while it
// ends.
HandleTable& table() {
    static HandleTable* const instance = new HandleTable;
    return *instance;
}

// Exclusive even for lookups, because find_cmd_list writes to the entry it finds.
class TableLock {
public:
    TableLock() {
        lock_order_acquire(LockClass::list_table);
        AcquireSRWLockExclusive(&table().lock);
    }
    ~TableLock() {
        ReleaseSRWLockExclusive(&table().lock);
        lock_order_release(LockClass::list_table);
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
};

uint64_t next_stamp(HandleTable& t) {
    // Counts from 1, leaving 0 free to mean never used.
    return ++t.stamps;
}

struct Dropper {
    uint64_t start, end, pool, command_buffer;
};

// Call it before erasing the entry, which e refers to. The reason is 0 for the safety net,
// kPoolDropReason for a pool, and otherwise the handle of the list that took the memory.
void record_drop(HandleTable& t, uint64_t handle, const HandleEntry& e, uint64_t reason,
                 const Dropper& by) {
    if (reason == 0) {
        ++t.safety_drops;
        if (e.uses) ++t.safety_drops_used;
    } else if (reason == kPoolDropReason) {
        ++t.pool_drops;
    } else {
        ++t.overlap_drops;
    }
    const DropRecord record{handle,
                            reason,
                            e.range_start,
                            e.range_end,
                            e.pool,
                            e.command_buffer,
                            e.uses,
                            by.start,
                            by.end,
                            by.pool,
                            by.command_buffer,
                            static_cast<float>(e.recorded_at),
                            static_cast<float>(handle_clock_seconds())};
    if (reason == 0) {
        // Bounds the history by discarding all of it at once; older handles then lose their
        // explanation unless the ring holds it.
        if (t.safety_records.size() > 100000) t.safety_records.clear();
        t.safety_records[handle] = record;
    }
    if (drop_ring_enabled()) {
        if (!t.ring) {
            // Best effort: without memory for the ring the history only
            // keeps the safety-net records.
            t.ring = static_cast<DropRecord*>(std::calloc(kDropRingSlots, sizeof(DropRecord)));
        }
        // Handles a multiple of the slot count apart share a slot and the later drop wins, so
        // readers must compare the stored handle.
        if (t.ring) t.ring[handle % kDropRingSlots] = record;
    }
}

bool current_pair(const HandleTable& t, const QueuedHandle& q) {
    const auto it = t.handles.find(q.handle);
    return it != t.handles.end() && it->second.queue_stamp == q.stamp;
}

// Goes through the queue from its oldest pair until the count is within the limit, giving lists
// that are still wanted another turn at the back.
void safety_net(HandleTable& t) {
    const uint64_t keep = keep_handles();
    const bool old = handles_old();
    // Fixed at the starting length, so each pair is looked at once at most. Without it, a queue in
    // which every list is kept would go round forever.
    size_t budget = t.queue.size();
    while (budget > 0 && (old ? t.queue.size() : t.handles.size()) > keep && !t.queue.empty()) {
        const QueuedHandle q = t.queue.front();
        t.queue.pop_front();
        --budget;
        const auto it = t.handles.find(q.handle);
        // A pair whose list was already dropped elsewhere is simply discarded.
        if (it == t.handles.end() || it->second.queue_stamp != q.stamp) continue;
        HandleEntry& e = it->second;
        // Keeps lists never called and lists called since they were queued. A list queued at stamp
        // 10 and called at 15 is requeued, say at 21; if it reaches the front again with its last
        // use still 15, it is dropped.
        if (e.last_use == 0 || e.last_use > q.stamp) {
            e.queue_stamp = next_stamp(t);
            t.queue.push_back({q.handle, e.queue_stamp});
            continue;
        }
        const auto region = t.regions.find(e.range_start);
        // The region may already belong to a newer list: two lists with range 0 to 0 share one
        // key, and the later registration replaces the earlier one's region.
        if (region != t.regions.end() && region->second.handle == q.handle) t.regions.erase(region);
        record_drop(t, q.handle, e, 0, {});
        t.handles.erase(it);
    }
}

} // namespace

double handle_clock_seconds() {
    // The first call sets the zero point, so times count from then and not from process start.
    static const uint64_t first = monotonic_ns();
    return static_cast<double>(monotonic_ns() - first) / 1e9;
}

void register_cmd_list(uint64_t handle, CmdListRef list, uint64_t start, uint64_t end,
                       uint64_t pool, uint64_t command_buffer, uint64_t lists_ended) {
    TableLock lock;
    HandleTable& t = table();
    const uint64_t stamp = next_stamp(t);
    auto it = t.regions.lower_bound(start);
    // Live regions do not overlap, so only the one just before can reach into the new range. For a
    // new range 0x1020 to 0x1060, stepping back finds 0x1000 to 0x1040, which is dropped.
    if (it != t.regions.begin()) --it;
    while (it != t.regions.end() && it->first < end) {
        // The region before ends at or below the new start and is left alone.
        if (it->second.end <= start) {
            ++it;
            continue;
        }
        const auto old = t.handles.find(it->second.handle);
        if (old != t.handles.end()) {
            // The count goes up only when the pools differ, and only the first five such drops are
            // printed.
            if (old->second.pool != pool && ++t.cross_pool_drops <= 5)
                render_log("nvn: list %llx (pool %llx) dropped by list %llx recorded in pool %llx",
                           static_cast<unsigned long long>(old->first),
                           static_cast<unsigned long long>(old->second.pool),
                           static_cast<unsigned long long>(handle),
                           static_cast<unsigned long long>(pool));
            record_drop(t, old->first, old->second, handle, {start, end, pool, command_buffer});
            t.handles.erase(old);
        }
        it = t.regions.erase(it);
    }
    t.regions[start] = {end, handle};
    t.handles[handle] = {std::move(list),        stamp, 0, start, end, pool, command_buffer,
                         handle_clock_seconds(), 0};
    t.queue.push_back({handle, stamp});
    // Overlap and pool drops leave their pairs in the queue. With 1,000 live lists, the sweep runs
    // once 6,097 pairs are queued and leaves only current ones, in their old order.
    if (!handles_old() && t.queue.size() > 2 * t.handles.size() + 4096) {
        std::deque<QueuedHandle> kept;
        for (const QueuedHandle& q : t.queue)
            if (current_pair(t, q)) kept.push_back(q);
        t.queue.swap(kept);
    }
    // The list just added cannot fall here: its last use is 0, so it would be requeued.
    safety_net(t);
    if ((lists_ended & 0xFFF) == 0)
        render_log("nvn: handles: %zu live, %zu queued, %llu dropped by overlap, %llu with their "
                   "pool, %llu by the safety net (%llu of them called before)",
                   t.handles.size(), t.queue.size(),
                   static_cast<unsigned long long>(t.overlap_drops),
                   static_cast<unsigned long long>(t.pool_drops),
                   static_cast<unsigned long long>(t.safety_drops),
                   static_cast<unsigned long long>(t.safety_drops_used));
}

// Counts as a use, which can save the list from the safety net. An unknown handle gives an empty
// reference and changes nothing.
CmdListRef find_cmd_list(uint64_t handle) {
    TableLock lock;
    HandleTable& t = table();
    const auto it = t.handles.find(handle);
    if (it == t.handles.end()) return {};
    it->second.last_use = next_stamp(t);
    ++it->second.uses;
    return it->second.list;
}

// For callers that only look: neither the last use nor the use count moves.
CmdListRef peek_cmd_list(uint64_t handle) {
    TableLock lock;
    HandleTable& t = table();
    const auto it = t.handles.find(handle);
    return it == t.handles.end() ? CmdListRef{} : it->second.list;
}

HandleInfo peek_handle_info(uint64_t handle) {
    TableLock lock;
    HandleTable& t = table();
    const auto it = t.handles.find(handle);
    if (it == t.handles.end()) return {};
    const HandleEntry& e = it->second;
    return {true, e.range_start, e.range_end, e.pool, e.command_buffer, e.uses};
}

namespace {
// A finalised pool takes the lists recorded in its memory with it.
const bool pool_list_drop_installed = [] {
    // Runs during static initialisation, so no setup call is needed.
    set_pool_list_drop_hook(&drop_lists_in_pool);
    return true;
}();
} // namespace

void drop_lists_in_pool(uint64_t address, uint64_t size) {
    (void)pool_list_drop_installed;
    // Range start 0 is what lists ended on unknown buffers carry, so address 0 is not treated as a
    // pool.
    if (address == 0 || !pool_drop_enabled()) return;
    // A pool reaching the top of the address space ends there.
    const uint64_t end = size > ~uint64_t{0} - address ? ~uint64_t{0} : address + size;
    size_t dropped = 0;
    {
        TableLock lock;
        HandleTable& t = table();
        // A list is chosen by where its range starts: at or above the pool's address and below its
        // end. A size of 0 therefore drops nothing.
        for (auto it = t.regions.lower_bound(address); it != t.regions.end() && it->first < end;) {
            const auto entry = t.handles.find(it->second.handle);
            if (entry != t.handles.end()) {
                // The dropper is a pool and not a list, so its pool and command buffer fields stay
                // 0.
                record_drop(t, entry->first, entry->second, kPoolDropReason, {address, end, 0, 0});
                t.handles.erase(entry);
                ++dropped;
            }
            it = t.regions.erase(it);
        }
        // Only pools that took at least one live list count towards the 20 messages.
        if (dropped && t.pools_that_dropped++ < 20)
            render_log("nvn: memory pool at gpu %llx (%llu KB) finalized: %zu command lists in it "
                       "dropped",
                       static_cast<unsigned long long>(address),
                       static_cast<unsigned long long>(size / 1024), dropped);
    }
}

// Meant for a handle whose lookup failed: it does not check the live table, so a live handle would
// also be described as dropped.
std::string describe_missing_handle(uint64_t handle) {
    TableLock lock;
    HandleTable& t = table();
    // Handles start at 1: 0 was never issued, and must not match the
    // zero-filled slots of the ring.
    if (handle == 0 || handle >= command_counters().next_handle.load(std::memory_order_acquire))
        return "never recorded";
    // Points into the table's own storage, so the lock has to stay held until the text is
    // formatted.
    const DropRecord* record = nullptr;
    if (const auto it = t.safety_records.find(handle); it != t.safety_records.end())
        record = &it->second;
    else if (drop_ring_enabled() && t.ring && t.ring[handle % kDropRingSlots].handle == handle)
        record = &t.ring[handle % kDropRingSlots];
    if (!record)
        return drop_ring_enabled() ? "dropped by overlap (not in the ring any more)"
                                   : "dropped (NX_CMD_DROPS=1 tells by what)";
    char text[401];
    using ull = unsigned long long;
    const DropRecord& r = *record;
    if (r.reason == 0) {
        std::snprintf(text, sizeof text,
                      "aged out by the safety net at %.1f s (recorded at %.1f s in cmd %llx, %llu "
                      "calls, memory %llx-%llx pool %llx)",
                      r.dropped_at, r.recorded_at, ull(r.command_buffer), ull(r.uses),
                      ull(r.range_start), ull(r.range_end), ull(r.pool));
    } else if (r.reason == kPoolDropReason) {
        std::snprintf(text, sizeof text,
                      "its memory pool (gpu %llx-%llx) was finalized at %.1f s (recorded at %.1f s "
                      "in cmd %llx, %llu calls)",
                      ull(r.dropper_start), ull(r.dropper_end), r.dropped_at, r.recorded_at,
                      ull(r.command_buffer), ull(r.uses));
    } else {
        std::snprintf(text, sizeof text,
                      "dropped at %.1f s by list %llx (cmd %llx, memory %llx-%llx pool %llx); it "
                      "was recorded at %.1f s in cmd %llx, %llu calls, memory %llx-%llx pool %llx",
                      r.dropped_at, ull(r.reason), ull(r.dropper_command_buffer),
                      ull(r.dropper_start), ull(r.dropper_end), ull(r.dropper_pool), r.recorded_at,
                      ull(r.command_buffer), ull(r.uses), ull(r.range_start), ull(r.range_end),
                      ull(r.pool));
    }
    return text;
}

// Taken under one lock, so the figures belong to the same moment.
HandleTableStats handle_table_stats() {
    TableLock lock;
    const HandleTable& t = table();
    return {t.handles.size(), t.queue.size(), t.overlap_drops,
            t.pool_drops,     t.safety_drops, t.safety_drops_used};
}

} // namespace nx::nvn
