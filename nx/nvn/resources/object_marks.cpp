/*
 * Keeps the former states of texture objects and pool slots, so that a replay can see them as they
 * were at its mark. A change takes the next mark and appends what it replaces to the history of
 * its address or slot; a lookup takes the first entry later than its mark, or else the present
 * state applies. begin_replay_marks fixes the mark a submission replays at and starts the reclaim,
 * and pruning drops the entries replay has passed. The object registry reaches this code through
 * hooks installed during static initialisation.
 */
#include "nx/nvn/resources/object_marks.h"

#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/pool_publication.h"
#include "nx/nvn/resources/resources_switches.h"

#include <atomic>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nx::nvn {

namespace {

std::atomic<uint64_t> current{1};
// All ones means no mark is fixed yet. begin_replay_marks exempts this value from its rule of not
// going back, or no real mark could ever replace it.
std::atomic<uint64_t> replayed{kAllMarks};
// The serials handed out start at 1, which leaves 0 for a thread outside a replay.
std::atomic<uint64_t> replay_serials{0};
std::atomic<uint64_t> texture_lookups_resolved{0};
std::atomic<uint64_t> slot_lookups_resolved{0};

// 64-bit FNV-1a over the address's eight bytes: guest addresses share their
// low bits (alignment) and high bits (the heap's base).
struct AddressHash {
    size_t operator()(uint64_t address) const {
        uint64_t h = 0xCBF29CE484222325ull;
        for (int i = 0; i < 8; ++i) {
            h ^= (address >> (8 * i)) & 0xFF;
            h *= 0x100000001B3ull;
        }
        return static_cast<size_t>(h);
    }
};

// With entries {5, A} and {9, B} and object C there now, mark 4 sees A, marks 5 to 8 see B, and
// mark 9 sees C.
struct ObjectEntry {
    uint64_t mark;
    Object* previous; // null: the address was empty before the change
};
struct TextureSlotEntry {
    uint64_t mark;
    TextureSlot previous;
};
struct SamplerSlotEntry {
    uint64_t mark;
    SamplerSlot previous;
};

using SlotKey = std::pair<uint64_t, uint32_t>;

// Guarded by the object registry's lock: changes and pruning hold it
// exclusively, lookups shared. Each list is in increasing mark order.
struct ObjectHistory {
    std::unordered_map<uint64_t, std::vector<ObjectEntry>, AddressHash> objects;
    std::map<SlotKey, std::vector<TextureSlotEntry>> texture_slots;
    std::map<SlotKey, std::vector<SamplerSlotEntry>> sampler_slots;
    // The summed length of the lists in all three maps; recording and pruning must both keep it in
    // step.
    uint64_t entries = 0;
};

ObjectHistory& history() {
    static ObjectHistory* const instance = new ObjectHistory; // lookups may run at exit
    return *instance;
}

uint64_t next_mark() {
    // fetch_add returns the old value, so the first mark given out is 2 and the starting mark 1
    // lies before every recorded change.
    return current.fetch_add(1, std::memory_order_acq_rel) + 1;
}

// The first entry changed after the mark: it holds what was there at the mark.
template <typename Entry> const Entry* first_after(const std::vector<Entry>& list, uint64_t mark) {
    // The list is in mark order, so the first hit is the nearest later change. A change numbered
    // exactly like the mark counts as already made.
    for (const Entry& e : list)
        if (e.mark > mark) return &e;
    return nullptr;
}

template <typename Map> uint64_t prune(Map& map, uint64_t mark) {
    uint64_t removed = 0;
    for (auto it = map.begin(); it != map.end();) {
        auto& list = it->second;
        // The entries to drop form a prefix. Pruning {5, A}, {9, B} at mark 5 leaves {9, B}, which
        // still answers marks 5 to 8.
        size_t drop = 0;
        while (drop < list.size() && list[drop].mark <= mark) ++drop;
        removed += drop;
        if (drop == list.size()) {
            // An emptied key goes too, so the lookups' empty() shortcut works again once the
            // history has drained.
            it = map.erase(it);
            continue;
        }
        list.erase(list.begin(), list.begin() + static_cast<ptrdiff_t>(drop));
        ++it;
    }
    return removed;
}

bool cache_enabled() {
    return resolve_cache_enabled();
}

// Installed before any lookup can run: whatever links the marks links this.
const bool hooks_installed = [] {
    // The counters are constant-initialised and history() is built on first use, so the hooks also
    // work when another static initialiser calls them.
    set_object_history_hooks({&current_mark, &replayed_mark, &lookup_object_at_mark,
                              &prune_object_history, &publish_pools_at_reclaim, &cache_enabled});
    return true;
}();

} // namespace

uint64_t current_mark() {
    return current.load(std::memory_order_acquire);
}

uint64_t advance_mark() {
    return next_mark();
}

uint64_t replayed_mark() {
    return replayed.load(std::memory_order_acquire);
}

void set_replayed_mark(uint64_t mark) {
    replayed.store(mark, std::memory_order_release);
}

// With 40 replayed so far, 60 current and mark_at_submit() off, a submission mark of 50 gives 50,
// one of 35 stays at 40, and 0 gives 60.
void begin_replay_marks(uint64_t submission_mark) {
    (void)hooks_installed;
    if (texture_race_old()) {
        // No history: replay sees the objects as they are now, so nothing
        // retired can still be named by a list.
        set_replayed_mark(kAllMarks);
        reclaim_retired_objects();
        return;
    }
    uint64_t now;
    {
        // A change takes its mark and stores its entry under the exclusive lock. Reading under the
        // shared lock ensures that no mark up to `now` still lacks its entry.
        SharedRegistryLock lock;
        now = current_mark();
    }
    uint64_t n = submission_mark;
    if (submission_mark == 0 || mark_at_submit() || now < submission_mark) n = now;
    const uint64_t previous = replayed_mark();
    if (previous != kAllMarks && previous >= n) n = previous;
    // Stored before the reclaim, which would otherwise still go by the previous submission's mark.
    replayed.exchange(n, std::memory_order_acq_rel);
    reclaim_retired_objects();
    set_thread_replay_marks(replay_serials.fetch_add(1, std::memory_order_acq_rel) + 1, n);
}

void end_replay_marks() {
    // With mark 0 the lookups answer with the present state again.
    set_thread_replay_marks(0, 0);
}

void record_object_change(uint64_t guest_address) {
    if (texture_race_old()) return;
    ObjectHistory& h = history();
    std::vector<ObjectEntry>& list = h.objects[guest_address];
    // Must run before the replacement, while current_object still gives the outgoing object. The
    // entry holds a bare pointer and does not keep that object alive.
    list.push_back({next_mark(), current_object(guest_address)});
    ++h.entries;
}

void record_texture_slot_change(uint64_t pool, uint32_t slot, const TextureSlot& previous) {
    if (texture_race_old()) return;
    ObjectHistory& h = history();
    // The old bytes come from the caller and are copied. The slot's overwrite belongs under the
    // same exclusive lock, or a lookup could run between the two.
    h.texture_slots[{pool, slot}].push_back({next_mark(), previous});
    ++h.entries;
}

void record_sampler_slot_change(uint64_t pool, uint32_t slot, const SamplerSlot& previous) {
    if (texture_race_old()) return;
    ObjectHistory& h = history();
    h.sampler_slots[{pool, slot}].push_back({next_mark(), previous});
    ++h.entries;
}

Object* lookup_object_at_mark(uint64_t guest_address, uint64_t mark) {
    Object* const now = current_object(guest_address);
    const ObjectHistory& h = history();
    if (mark == 0 || h.objects.empty()) return now;
    const auto it = h.objects.find(guest_address);
    if (it == h.objects.end()) return now;
    const ObjectEntry* e = first_after(it->second, mark);
    if (!e) return now;
    Object* result = e->previous;
    // An address that was empty at the mark answers with the present object, unless
    // mark_empty_old() asks for the null.
    if (!result && !mark_empty_old()) return now;
    if (result != now) {
        // Atomic because lookups share the lock and may count at the same time.
        const uint64_t n = texture_lookups_resolved.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n == 1 || n == 100 || n % 10000 == 0)
            render_log("nvn: %llu replay lookups resolved a texture re-initialized or finalized "
                       "mid-replay (%llx)",
                       static_cast<unsigned long long>(n),
                       static_cast<unsigned long long>(guest_address));
    }
    return result;
}

bool object_was_live_at_mark(uint64_t guest_address, uint64_t mark, const Object* object) {
    if (mark == 0 || !object || guest_address >= kSyntheticObjectBase || texture_race_old())
        return false;
    const ObjectHistory& h = history();
    const auto it = h.objects.find(guest_address);
    // Unlike lookup_object_at_mark, a null previous here simply means not live; the present object
    // is asked only when no later change exists.
    if (it != h.objects.end())
        if (const ObjectEntry* e = first_after(it->second, mark)) return e->previous == object;
    return current_object(guest_address) == object;
}

bool texture_pool_slot_at_mark(uint64_t pool, uint32_t slot, uint64_t mark, TextureSlot& out) {
    const ObjectHistory& h = history();
    if (mark == 0 || h.texture_slots.empty()) return false;
    const auto it = h.texture_slots.find({pool, slot});
    if (it == h.texture_slots.end()) return false;
    const TextureSlotEntry* e = first_after(it->second, mark);
    if (!e) return false;
    // `out` is written only on this path; after false the caller's value is untouched.
    out = e->previous;
    const uint64_t n = slot_lookups_resolved.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1 || n % 100000 == 0)
        render_log("nvn: %llu replay lookups resolved a pool slot registered again mid-replay",
                   static_cast<unsigned long long>(n));
    return true;
}

bool sampler_pool_slot_at_mark(uint64_t pool, uint32_t slot, uint64_t mark, SamplerSlot& out) {
    const ObjectHistory& h = history();
    if (mark == 0 || h.sampler_slots.empty()) return false;
    const auto it = h.sampler_slots.find({pool, slot});
    if (it == h.sampler_slots.end()) return false;
    const SamplerSlotEntry* e = first_after(it->second, mark);
    if (!e) return false;
    out = e->previous;
    return true;
}

void prune_object_history(uint64_t mark) {
    ObjectHistory& h = history();
    if (h.entries == 0) return;
    uint64_t removed = prune(h.objects, mark);
    removed += prune(h.texture_slots, mark);
    removed += prune(h.sampler_slots, mark);
    h.entries -= removed;
}

ObjectHistoryCounts object_history_counts() {
    // Takes the lock itself, unlike the lookups, because the maps' sizes must not be read during
    // an insertion.
    SharedRegistryLock lock;
    const ObjectHistory& h = history();
    return {h.objects.size(),
            h.texture_slots.size(),
            h.sampler_slots.size(),
            h.entries,
            texture_lookups_resolved.load(std::memory_order_relaxed),
            slot_lookups_resolved.load(std::memory_order_relaxed)};
}

} // namespace nx::nvn
