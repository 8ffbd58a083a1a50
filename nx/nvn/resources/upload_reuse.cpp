#include "nx/nvn/resources/upload_reuse.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/watched_geometry.h"

#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <utility>

namespace nx::nvn {

namespace {

// The switches' readers run once, out of line, so that every request's
// look at them stays a load and a test with no frame of its own.
[[gnu::noinline]] bool read_no_dedup() {
    return nx::env::present("NX_NO_DEDUP");
}

[[gnu::always_inline]] inline bool no_dedup() {
    static const bool on = read_no_dedup();
    return on;
}

// switch NX_DEDUP_FLAT [off]: "1" (without NX_NO_DEDUP): upload reuse uses the flat latest-only
// cache with a write log instead of the address map.
[[gnu::noinline]] bool read_flat_enabled() {
    const bool flat = !no_dedup() && nx::env::on_when_exactly_one("NX_DEDUP_FLAT");
    if (flat) render_log("nvn: latest-only flat upload cache enabled");
    return flat;
}

[[gnu::always_inline]] inline bool flat_enabled() {
    static const bool on = read_flat_enabled();
    return on;
}

using detail::flat_slot;
using detail::FlatEntry;
using detail::kFlatEntries;
using detail::offset_fits;
constexpr uint32_t kFlatProbes = 64;
constexpr uint32_t kFlatMaxInserts = 6144;
constexpr uint32_t kWriteLogRanges = 8192;
constexpr uint32_t kFrontEntries = 1024;

struct MapEntry {
    uint64_t size;
    uint64_t padded;
    UploadAllocation allocation;
    bool arena;
};

struct FrontEntry {
    uint64_t address;
    uint64_t generation;
    uint64_t size;
    uint64_t padded;
    UploadAllocation allocation;
    uint8_t arena;
    uint8_t reserved[7];
};
static_assert(sizeof(FrontEntry) == 64);

struct WrittenRange {
    uint64_t start, end;
};

// The address map's nodes come back to a free list when the map erases or
// clears them, and its inserts take them from there: the map of one
// generation is built from the last one's nodes, with no call to the heap
// for a draw's upload. Replay thread only, like the map; the nodes are kept
// for the life of the process.
template <class T> struct RecycledNodes {
    using value_type = T;
    RecycledNodes() = default;
    template <class U> RecycledNodes(const RecycledNodes<U>&) {}
    T* allocate(size_t n) {
        if (n == 1 && free_list) {
            FreeNode* node = free_list;
            free_list = node->next;
            return reinterpret_cast<T*>(node);
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) {
        if (n != 1) {
            ::operator delete(p);
            return;
        }
        FreeNode* node = ::new (static_cast<void*>(p)) FreeNode{free_list};
        free_list = node;
    }
    template <class U> bool operator==(const RecycledNodes<U>&) const { return true; }

private:
    struct FreeNode {
        FreeNode* next;
    };
    static_assert(sizeof(T) >= sizeof(FreeNode) && alignof(T) >= alignof(FreeNode));
    static inline FreeNode* free_list = nullptr;
};

// The words a repeat reads come first, in a line of their own, and each flat
// entry has a line to itself (spread through the state, those words took
// four lines on four pages, and every entry straddled two lines).
struct ReuseState : detail::FlatRepeat {
    ReuseState() { flat_entries = flat; }
    alignas(64) FlatEntry flat[kFlatEntries] = {};
    uint32_t flat_inserted = 0;
    WrittenRange log[kWriteLogRanges] = {};
    std::map<uint64_t, MapEntry, std::less<uint64_t>,
             RecycledNodes<std::pair<const uint64_t, MapEntry>>>
        map;
    // The longest range the map holds in this generation: a write has to
    // look back that far for ranges that start below it and reach into it.
    uint64_t map_longest = 0;
    FrontEntry front[kFrontEntries] = {};
    uint64_t map_generation = 1;
    uint64_t copied_bytes = 0, copies = 0;
    uint64_t writes_noted = 0;
};

[[gnu::noinline]] ReuseState* new_state() {
    return new ReuseState; // 1 MiB: never on a stack
}

[[gnu::always_inline]] inline ReuseState& state() {
    static ReuseState* const s = new_state();
    return *s;
}

uint32_t front_slot(uint64_t a) {
    return static_cast<uint32_t>(((a >> 4) ^ (a >> 14)) & (kFrontEntries - 1));
}

uint64_t saturating_end(uint64_t a, uint64_t size) {
    return a + size < a ? ~uint64_t{0} : a + size;
}

using AddressMap = decltype(ReuseState::map);

struct Request {
    uint64_t address, size, padded, alignment;
    uint32_t kind; // 0 plain, 1 index, 2 vertex
    // Where the flat lookup would insert, and in which flat generation.
    int64_t slot = -1;
    uint64_t slot_generation = 0;
    // Where the map lookup found no entry: the first entry above the address,
    // the insert's hint while no forget and no noted write (the only roads
    // that take nodes out) came between, so the insert does not walk the
    // tree a second time.
    AddressMap::iterator map_hint{};
    bool has_map_hint = false;
    uint64_t hint_generation = 0, hint_writes = 0;
};

// An allocation in the residency arena serves only geometry while residency
// still runs: plain data must not read bytes the arena may recycle.
bool arena_allowed(const Request& r) {
    return r.kind != 0 && !geometry_residency_disabled();
}

bool flat_lookup(ReuseState& s, Request& r, UploadAllocation& hit) {
    uint32_t i = flat_slot(r.address);
    FlatEntry* candidate = nullptr;
    uint32_t probes = 0;
    for (; probes < kFlatProbes; ++probes, i = (i + 1) & (kFlatEntries - 1)) {
        FlatEntry& e = s.flat[i];
        if (e.generation != s.flat_generation) {
            r.slot = i;
            r.slot_generation = s.flat_generation;
            break;
        }
        if (e.address == r.address) {
            candidate = &e;
            r.slot = i;
            r.slot_generation = s.flat_generation;
            break;
        }
    }
    if (probes == kFlatProbes) {
        s.flat_active = false;
        r.slot = -1;
        return false;
    }
    if (!candidate || !candidate->valid || candidate->size != r.size ||
        candidate->padded != r.padded || !offset_fits(candidate->offset, r.alignment) ||
        (candidate->arena && !arena_allowed(r)))
        return false;
    const uint64_t end = saturating_end(r.address, r.size);
    for (uint32_t k = candidate->log_position; k < s.log_count; ++k) {
        if (s.log[k].start < end && s.log[k].end > r.address) {
            candidate->valid = 0;
            return false;
        }
    }
    candidate->log_position = s.log_count;
    s.reused_bytes += r.padded;
    hit = {candidate->buffer, candidate->offset, candidate->host};
    return true;
}

// The map's entry for the address brought into its front slot; false when
// the map has none.
[[gnu::noinline]] bool refill_front(ReuseState& s, FrontEntry& f, Request& r) {
    const uint64_t address = r.address;
    // Above every key (a frame's blocks mostly come in rising addresses):
    // none to find, and the insert goes at the end, with no walk at all.
    auto it =
        s.map.empty() || address > s.map.rbegin()->first ? s.map.end() : s.map.lower_bound(address);
    if (it == s.map.end() || it->first != address) {
        r.map_hint = it;
        r.has_map_hint = true;
        r.hint_generation = s.map_generation;
        r.hint_writes = s.writes_noted;
        return false;
    }
    f = {address,
         s.map_generation,
         it->second.size,
         it->second.padded,
         it->second.allocation,
         it->second.arena,
         {}};
    return true;
}

// Inline: a repeated request is answered from the front slot.
[[gnu::always_inline]] inline const UploadAllocation* map_lookup(ReuseState& s, Request& r) {
    FrontEntry& f = s.front[front_slot(r.address)];
    if ((f.generation != s.map_generation || f.address != r.address) && !refill_front(s, f, r))
        return nullptr;
    if ((f.arena && !arena_allowed(r)) || f.size != r.size || f.padded != r.padded ||
        !offset_fits(f.allocation.offset, r.alignment))
        return nullptr;
    s.reused_bytes += r.padded;
    return &f.allocation;
}

void remember_upload(ReuseState& s, Request& r, const UploadAllocation& a, bool arena) {
    if (flat_enabled() && s.flat_active) {
        int64_t slot = r.slot_generation == s.flat_generation ? r.slot : -1;
        if (slot < 0) {
            uint32_t i = flat_slot(r.address);
            for (uint32_t probes = 0; probes < kFlatProbes;
                 ++probes, i = (i + 1) & (kFlatEntries - 1)) {
                const FlatEntry& e = s.flat[i];
                if (e.generation != s.flat_generation || e.address == r.address) {
                    slot = i;
                    break;
                }
            }
        }
        if (slot >= 0) {
            FlatEntry& e = s.flat[slot];
            const bool fresh = e.generation != s.flat_generation;
            if (!fresh || s.flat_inserted < kFlatMaxInserts) {
                if (fresh) ++s.flat_inserted;
                e = {r.address,
                     r.size,
                     r.padded,
                     a.buffer,
                     a.offset,
                     a.host,
                     s.flat_generation,
                     s.log_count,
                     1,
                     static_cast<uint8_t>(arena),
                     {}};
                return;
            }
        }
        s.flat_active = false;
    }
    const MapEntry entry{r.size, r.padded, a, arena};
    if (r.has_map_hint && r.hint_generation == s.map_generation && r.hint_writes == s.writes_noted)
        s.map.emplace_hint(r.map_hint, r.address, entry)->second = entry;
    else
        s.map[r.address] = entry;
    if (r.size > s.map_longest) s.map_longest = r.size;
    s.front[front_slot(r.address)] = {
        r.address, s.map_generation, r.size, r.padded, a, static_cast<uint8_t>(arena), {}};
}

[[gnu::always_inline]] inline UploadAllocation
copy_range(ReuseState& s, uint64_t address, uint64_t size, uint64_t padded, uint64_t alignment) {
    UploadAllocation a = upload_alloc(padded, alignment ? alignment : 1);
    if (!a.host) return a;
    // A padded size below the size copies only what was allocated.
    const uint64_t copied = size < padded ? size : padded;
    const auto* source = reinterpret_cast<const void*>(address);
    // A 64-byte block (a model transform, the commonest uniform) is four
    // stores here; any other length is the C runtime's call.
    if (copied == 64)
        std::memcpy(a.host, source, 64);
    else
        std::memcpy(a.host, source, copied);
    if (copied < padded) std::memset(a.host + copied, 0, padded - copied);
    s.copied_bytes += padded;
    ++s.copies;
    return a;
}

UploadAllocation plain_copy(ReuseState& s, const Request& r) {
    return copy_range(s, r.address, r.size, r.padded, r.alignment);
}

// A request past the null test, with the switches as the caller read them
// (NX_DEDUP_FLAT and not NX_NO_DEDUP; not NX_NO_DEDUP).
[[gnu::always_inline]] inline UploadAllocation reuse_or_copy(ReuseState& s, bool flat_switch,
                                                             bool dedup, Request& r) {
    const bool flat = flat_switch && s.flat_active;
    if (flat) {
        UploadAllocation hit;
        if (flat_lookup(s, r, hit)) return hit;
    }
    if (!(flat && s.flat_active) && dedup) {
        if (const UploadAllocation* hit = map_lookup(s, r)) return *hit;
    }
    if (r.kind != 0) {
        UploadAllocation resident;
        if (residency_upload(r.address, r.size, r.padded, r.kind, resident)) {
            remember_upload(s, r, resident, true);
            return resident;
        }
    }
    const UploadAllocation a = plain_copy(s, r);
    if (a.host && dedup) remember_upload(s, r, a, false);
    return a;
}

UploadAllocation zeroed_upload(uint64_t padded, uint64_t alignment) {
    UploadAllocation a = upload_alloc(padded, alignment ? alignment : 1);
    if (a.host) std::memset(a.host, 0, padded);
    return a;
}

// A plain request made again in its generation, answered where its upload
// was remembered (the flat cache's first probe with no write logged since,
// or the map's front slot) with what the full lookup would answer; false
// leaves the request, untouched, to the full lookup. Inline in the entry, so
// that a repeated uniform costs no frame of the lookup's.
[[gnu::always_inline]] inline bool repeated_plain_upload(ReuseState& s, uint64_t address,
                                                         uint64_t size, uint64_t padded,
                                                         uint64_t alignment,
                                                         UploadAllocation& hit) {
    if (detail::flat_repeat && s.flat_active)
        return detail::flat_repeat_hit(s, address, size, padded, alignment, hit);
    const FrontEntry& f = s.front[front_slot(address)];
    if (f.generation != s.map_generation || f.address != address || f.arena || f.size != size ||
        f.padded != padded || !offset_fits(f.allocation.offset, alignment))
        return false;
    s.reused_bytes += padded;
    hit = f.allocation;
    return true;
}

// What the repeat test reads, set by the first request that read the state
// and the switches (null while none has, and under NX_NO_DEDUP): the test
// then needs no guard of a one-time reader, nor a frame for one. The flat
// cache's switch is detail::flat_repeat, set with it when the switch is on.
ReuseState* g_repeat_state = nullptr;

[[gnu::noinline]] UploadAllocation upload_range_with_reuse(uint64_t address, uint64_t size,
                                                           uint64_t padded, uint64_t alignment,
                                                           uint32_t kind) {
    if (address == 0 || size == 0) return zeroed_upload(padded, alignment);
    ReuseState& s = state();
    Request r{address, size, padded, alignment, kind};
    const bool flat_switch = flat_enabled();
    const bool dedup = !no_dedup();
    if (dedup && !g_repeat_state) [[unlikely]] {
        g_repeat_state = &s;
        if (flat_switch) detail::flat_repeat = &s;
    }
    return reuse_or_copy(s, flat_switch, dedup, r);
}

// The remember of a fresh request whose copy began a new generation or
// found the inserts used up.
[[gnu::noinline]] void remember_fresh_upload(ReuseState& s, const UploadAllocation& a,
                                             uint64_t address, uint64_t size, uint64_t padded,
                                             uint64_t alignment, uint32_t slot,
                                             uint64_t generation) {
    Request r{address, size, padded, alignment, 0};
    r.slot = slot;
    r.slot_generation = generation;
    remember_upload(s, r, a, false);
}

// A plain request whose first flat slot is free in this generation: the full
// lookup would stop there with a miss, and the remember would take that slot
// again, so the copy goes straight to it with no second probe.
[[gnu::noinline]] UploadAllocation fresh_plain_upload(ReuseState& s, uint32_t slot,
                                                      uint64_t address, uint64_t size,
                                                      uint64_t padded, uint64_t alignment) {
    const uint64_t generation = s.flat_generation;
    const UploadAllocation a = copy_range(s, address, size, padded, alignment);
    if (!a.host) return a;
    // The allocation may have filled the buffer and begun a new generation,
    // and the inserts may be used up: the full remember sees to both.
    if (s.flat_generation != generation || !s.flat_active || s.flat_inserted >= kFlatMaxInserts)
        [[unlikely]] {
        remember_fresh_upload(s, a, address, size, padded, alignment, slot, generation);
        return a;
    }
    ++s.flat_inserted;
    s.flat[slot] = {address,    size,        padded, a.buffer, a.offset, a.host,
                    generation, s.log_count, 1,      0,        {}};
    return a;
}

const bool invalidation_hook_installed = [] {
    set_upload_reuse_invalidation_hook(&forget_upload_reuse);
    return true;
}();

} // namespace

std::atomic<uint64_t>& upload_generation() {
    static std::atomic<uint64_t> generation{1};
    return generation;
}

UploadAllocation upload_guest_range(uint64_t address, uint64_t size, uint64_t padded,
                                    uint64_t alignment) {
    (void)invalidation_hook_installed;
    if (ReuseState* s = g_repeat_state; s && address != 0 && size != 0) {
        UploadAllocation hit;
        if (repeated_plain_upload(*s, address, size, padded, alignment, hit)) return hit;
    }
    return detail::upload_past_flat_repeat(address, size, padded, alignment);
}

// A plain request past the repeat test, in the entry's own shape so that the
// entry ends in a jump to it: a fresh slot goes straight to its copy, any
// other to the full lookup.
[[gnu::noinline]] UploadAllocation detail::upload_past_flat_repeat(uint64_t address, uint64_t size,
                                                                   uint64_t padded,
                                                                   uint64_t alignment) {
    if (ReuseState* s = g_repeat_state;
        s && detail::flat_repeat && s->flat_active && address != 0 && size != 0) {
        const uint32_t slot = flat_slot(address);
        if (s->flat[slot].generation != s->flat_generation)
            return fresh_plain_upload(*s, slot, address, size, padded, alignment);
    }
    return upload_range_with_reuse(address, size, padded, alignment, 0);
}

void upload_guest_ranges(const GuestRange* ranges, uint32_t count, uint64_t alignment,
                         UploadAllocation* out) {
    (void)invalidation_hook_installed;
    // The state and switches are read where a single request would first
    // read them: at the first range that is not null.
    ReuseState* s = nullptr;
    bool flat_switch = false, dedup = false;
    for (uint32_t k = 0; k < count; ++k) {
        const GuestRange& g = ranges[k];
        if (g.address == 0 || g.size == 0) {
            out[k] = zeroed_upload(g.padded, alignment);
            continue;
        }
        if (!s) [[unlikely]] {
            s = &state();
            flat_switch = flat_enabled();
            dedup = !no_dedup();
        }
        Request r{g.address, g.size, g.padded, alignment, 0};
        out[k] = reuse_or_copy(*s, flat_switch, dedup, r);
    }
}

UploadAllocation upload_geometry_range(uint64_t address, uint64_t size, uint64_t padded,
                                       bool index) {
    return upload_range_with_reuse(address, size, padded, 16, index ? 1 : 2);
}

void forget_upload_reuse() {
    upload_generation().fetch_add(1, std::memory_order_acq_rel);
    ReuseState& s = state();
    s.map.clear();
    s.map_longest = 0;
    ++s.map_generation;
    if (flat_enabled()) {
        if (++s.flat_generation == 0) {
            std::memset(s.flat, 0, sizeof s.flat);
            s.flat_generation = 1;
        }
        s.flat_inserted = 0;
        s.log_count = 0;
        s.flat_active = true;
    }
}

void note_guest_range_written(uint64_t address, uint64_t size) {
    stamp_host_written_pages(address, size);
    ReuseState& s = state();
    ++s.writes_noted;
    if (flat_enabled() && s.flat_active) {
        if (s.flat_inserted == 0) return;
        if (s.log_count < kWriteLogRanges) {
            s.log[s.log_count++] = {address, saturating_end(address, size)};
            return;
        }
        s.flat_active = false;
    }
    if (s.map.empty() || size == 0) return;
    const uint64_t end = saturating_end(address, size);
    // From the last range starting below the write's end down to the lowest
    // start that could still reach the write.
    const uint64_t lowest = address > s.map_longest ? address - s.map_longest : 0;
    auto it = s.map.lower_bound(end);
    while (it != s.map.begin()) {
        --it;
        if (it->first < lowest) break;
        if (saturating_end(it->first, it->second.size) > address) {
            FrontEntry& f = s.front[front_slot(it->first)];
            if (f.address == it->first) f = {};
            it = s.map.erase(it);
        }
    }
}

uint64_t guest_writes_noted() {
    return state().writes_noted;
}

bool upload_reuse_allowed() {
    return !no_dedup();
}

void note_upload_reused(uint64_t padded) {
    state().reused_bytes += padded;
}

void print_upload_reuse_stats() {
    print_watched_geometry_stats();
    ReuseState& s = state();
    if (s.copied_bytes + s.reused_bytes == 0) return;
    render_log("nvn: uploads copied %.1f MB, reused %.1f MB", s.copied_bytes / 1e6,
               s.reused_bytes / 1e6);
    s.copied_bytes = 0;
    s.reused_bytes = 0;
}

UploadReuseCounters upload_reuse_counters() {
    const ReuseState& s = state();
    return {s.copied_bytes, s.reused_bytes, s.copies, s.flat_active};
}

} // namespace nx::nvn
