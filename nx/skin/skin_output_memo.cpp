#include "nx/skin/skin_output_memo.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/shadow_ranges.h"

#include <algorithm>
#include <cstring>

namespace nx::nvn::replay {

namespace {

constexpr uint64_t kKeyBytes = 12;

SkinOutputMemo* g_memo = nullptr;
int g_verify_mode = -1; // -1: not read yet
int g_fast_trim = -1;

uint64_t address(const void* p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

const uint8_t* bytes_at(uint64_t a) {
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(a));
}

// Whenever the record vector changes shape every slot's indexes go stale;
// past all ones the stamps are cleared rather than let an old stamp match.
void raise_generation(SkinOutputMemo& m) {
    if (m.generation == ~uint64_t{0}) {
        for (uint32_t k = 0; k < kMemoSlots; ++k) m.slots[k].stamp = 0;
        m.generation = 1;
        m.slot_era += 1;
        return;
    }
    m.generation += 1;
    m.slot_era += 1;
}

// Every change an answer could see is an event; a remembered repeat holds
// only while nothing happened, so the era moves with it.
void raise_events(SkinOutputMemo& m) {
    m.events += 1;
    m.slot_era += 1;
}

uint64_t record_bytes(const SkinOutputMemoRecord& r) {
    return r.count * r.stride;
}

bool wholly_inside(const SkinOutputMemoRecord& r, uint64_t h, uint64_t n) {
    return r.start >= h && r.start - h <= n && record_bytes(r) <= n - (r.start - h);
}

// The first 12 bytes of each of count elements of stride bytes.
void gather_keys(std::vector<uint8_t>& keys, const uint8_t* from, uint64_t count, uint64_t stride) {
    keys.resize(count * kKeyBytes);
    if (stride == kKeyBytes) {
        std::memcpy(keys.data(), from, keys.size());
        return;
    }
    for (uint64_t i = 0; i < count; ++i)
        std::memcpy(keys.data() + i * kKeyBytes, from + i * stride, kKeyBytes);
}

bool keys_equal(const std::vector<uint8_t>& keys, const uint8_t* at, uint64_t count,
                uint64_t stride) {
    if (keys.size() != count * kKeyBytes) return false;
    if (stride == kKeyBytes) return std::memcmp(keys.data(), at, keys.size()) == 0;
    for (uint64_t i = 0; i < count; ++i)
        if (std::memcmp(keys.data() + i * kKeyBytes, at + i * stride, kKeyBytes) != 0) return false;
    return true;
}

// The elements [i, j) of a record a write of [h, h + n) touched in their
// first 12 bytes; false when it touched none.
bool affected_elements(const SkinOutputMemoRecord& r, uint64_t h, uint64_t n, uint64_t& i,
                       uint64_t& j) {
    const uint64_t end = r.start + r.count * r.stride;
    if (!(r.start < h + n && h < end)) return false;
    if (h <= r.start) {
        i = 0;
    } else {
        i = (h - r.start) / r.stride;
        if (h >= r.start + i * r.stride + kKeyBytes) i += 1;
    }
    j = std::min(r.count, (h + n - 1 - r.start) / r.stride + 1);
    return i < j;
}

// The elements [from, to) of a record as a record of their own.
SkinOutputMemoRecord part_of(const SkinOutputMemoRecord& r, uint64_t from, uint64_t to) {
    SkinOutputMemoRecord p;
    p.start = r.start + from * r.stride;
    p.count = to - from;
    p.stride = r.stride;
    p.epoch = r.epoch;
    p.version = r.version;
    p.pending = r.pending;
    if (!r.keys.empty())
        p.keys.assign(r.keys.begin() + static_cast<ptrdiff_t>(from * kKeyBytes),
                      r.keys.begin() + static_cast<ptrdiff_t>(to * kKeyBytes));
    p.shadow_location = r.shadow_location ? r.shadow_location + from * r.stride : 0;
    p.invalid = r.invalid;
    p.last_event = r.last_event;
    p.last_bytes = r.last_bytes;
    return p;
}

void trim_front(SkinOutputMemoRecord& r, uint64_t j) {
    r.start += j * r.stride;
    r.count -= j;
    if (!r.keys.empty())
        r.keys.erase(r.keys.begin(), r.keys.begin() + static_cast<ptrdiff_t>(j * kKeyBytes));
    if (r.shadow_location) r.shadow_location += j * r.stride;
}

void trim_back(SkinOutputMemoRecord& r, uint64_t i) {
    r.count = i;
    if (!r.keys.empty()) r.keys.resize(i * kKeyBytes);
}

bool record_matches_output(const SkinOutputMemoRecord& r, uint64_t h, uint64_t e, uint64_t g) {
    if (r.stride != g || h < r.start) return false;
    const uint64_t offset = h - r.start;
    if (offset % g != 0) return false;
    const uint64_t index = offset / g;
    return index < r.count && r.count - index >= e;
}

bool record_matches_bytes(const SkinOutputMemoRecord& r, uint64_t p, uint64_t a) {
    if (p < r.start) return false;
    const uint64_t offset = p - r.start;
    return offset / r.stride < r.count && offset % r.stride + a <= kKeyBytes;
}

// The comparison behind every answer; the search hands it the memo and the
// range map once, since a repeated question costs little more than this.
bool validate(SkinOutputMemo& m, SkinOutputMemoRecord& r, ShadowRangeMap& ranges) {
    if (r.invalid) return false;
    if (r.pending && r.epoch != m.epoch) return false;
    // Most submits have no compute-written range at all: the bytes are the
    // guest's, without asking the map for them.
    const uint8_t* bytes = ranges.empty() ? bytes_at(r.start)
                                          : settled_range_bytes(bytes_at(r.start), record_bytes(r));
    if (r.pending && r.keys.empty()) return true;
    const int mode = g_verify_mode >= 0 ? g_verify_mode : memo_verify_mode();
    bool same = false;
    if (mode != 0 && bytes && r.last_event == m.events) {
        same = bytes == r.last_bytes;
        if (mode == 1 && same) {
            m.memo_hits += 1;
            r.version = ++m.sequence;
            return true;
        }
    }
    if (!bytes) return false;
    const bool equal = keys_equal(r.keys, bytes, r.count, r.stride);
    if (same) {
        m.verify_checked += 1;
        if (!equal) m.verify_wrong += 1;
    }
    if (!equal) {
        r.invalid = 1;
        m.dirty = 1;
        m.slot_era += 1;
        return false;
    }
    // Bytes compared elsewhere (a shadow's) end a repeat that skipped on
    // the guest's, though no event happened.
    if (r.last_event != m.events || r.last_bytes != bytes) m.slot_era += 1;
    r.last_event = m.events;
    r.last_bytes = bytes;
    r.version = ++m.sequence;
    return true;
}

template <class Matches>
bool cached_search(uint64_t host, uint64_t number, uint64_t stride, Matches matches) {
    SkinOutputMemo& m = skin_output_memo();
    static ShadowRangeMap& ranges = shadow_ranges();
    SkinOutputMemoSlot& slot = m.slots[memo_slot_index(host, number, stride)];
    if (slot.stamp != m.generation || slot.host != host || slot.number != number ||
        slot.stride != stride) {
        slot.candidate_count = 0;
        slot.next_index = 0;
        slot.overflow = 0;
        slot.stamp = m.generation;
        slot.host = host, slot.number = number, slot.stride = stride;
        m.slot_era += 1;
    }
    if (m.records.size() > 0xffffffffull && !slot.overflow) {
        slot.overflow = 1;
        m.slot_era += 1;
    }
    if (slot.overflow) {
        for (SkinOutputMemoRecord& r : m.records)
            if (matches(r) && validate(m, r, ranges)) return true;
        return false;
    }
    for (uint32_t k = 0; k < slot.candidate_count; ++k)
        if (validate(m, m.records[slot.candidates[k]], ranges)) return true;
    while (slot.next_index < m.records.size()) {
        const uint32_t index = slot.next_index++;
        SkinOutputMemoRecord& r = m.records[index];
        if (!matches(r)) continue;
        if (slot.candidate_count < kMemoCandidates)
            slot.candidates[slot.candidate_count++] = index;
        else if (!slot.overflow) {
            slot.overflow = 1; // the next identical question scans everything
            m.slot_era += 1;
        }
        if (validate(m, r, ranges)) return true;
    }
    return false;
}

} // namespace

SkinOutputMemo& skin_output_memo() {
    // Replay thread only, and never destroyed: a replay may run at exit.
    if (!g_memo) g_memo = new SkinOutputMemo;
    return *g_memo;
}

int memo_verify_mode() {
    if (g_verify_mode < 0) {
        // switch VORELIN_PARALLEL105 [1]: How the skin-output memo confirms an
        // answer: 0 always compares the remembered bytes, 1 skips the
        // comparison when nothing changed since the last one, 2 compares those
        // too and counts how many a skip would have got wrong.
        g_verify_mode =
            static_cast<int>(nx::env::decimal("VORELIN_PARALLEL105", 1, INT32_MIN, INT32_MAX));
    }
    return g_verify_mode;
}

bool memo_fast_trim() {
    if (g_fast_trim < 0) {
        // switch VORELIN_PARALLEL141 [on]: A value beginning with "0" rebuilds
        // the skin-output memo's records on every overlapping write instead of
        // trimming them in place where no record splits; the records are the
        // same.
        g_fast_trim = nx::env::first_character("VORELIN_PARALLEL141") != '0' ? 1 : 0;
    }
    return g_fast_trim == 1;
}

void set_memo_switches_for_testing(int verify_mode, bool fast_trim) {
    g_verify_mode = verify_mode;
    g_fast_trim = fast_trim ? 1 : 0;
    if (g_memo) g_memo->slot_era += 1; // repeats were skips of the old mode
}

void reset_skin_output_memo() {
    SkinOutputMemo& m = skin_output_memo();
    m.events = m.memo_hits = m.verify_checked = m.verify_wrong = 0;
    m.records.clear();
    m.dirty = 0;
    for (uint32_t k = 0; k < kMemoSlots; ++k) m.slots[k] = {};
    m.generation = 1;
    m.epoch = m.sequence = m.checks = 0;
    m.slot_era = 1;
    for (SkinOutputMemoRepeatSet& q : m.repeats) q = {};
    for (SkinOutputMemoMiss& n : m.misses) n = {};
}

bool validate_memo_record(SkinOutputMemoRecord& r) {
    return validate(skin_output_memo(), r, shadow_ranges());
}

bool find_memo_output(const void* h, uint64_t e, uint64_t g) {
    const uint64_t host = address(h);
    return cached_search(host, e, g, [&](const SkinOutputMemoRecord& r) {
        return record_matches_output(r, host, e, g);
    });
}

bool find_memo_bytes(const void* p, uint64_t a) {
    const uint64_t host = address(p);
    return cached_search(host, a, 0, [&](const SkinOutputMemoRecord& r) {
        return record_matches_bytes(r, host, a);
    });
}

void note_memo_range_written(const void* hp, uint64_t n) {
    SkinOutputMemo& m = skin_output_memo();
    raise_events(m);
    const uint64_t h = address(hp);
    if (!h || n == 0 || h + n < h || m.records.empty()) return;
    bool any = false, split = false;
    for (const SkinOutputMemoRecord& r : m.records) {
        uint64_t i = 0, j = 0;
        if (!affected_elements(r, h, n, i, j)) continue;
        any = true;
        if (i > 0 && j < r.count) split = true;
    }
    if (!any) return;
    if (memo_fast_trim() && !split) {
        size_t kept = 0;
        for (size_t k = 0; k < m.records.size(); ++k) {
            SkinOutputMemoRecord& r = m.records[k];
            uint64_t i = 0, j = 0;
            if (affected_elements(r, h, n, i, j)) {
                if (i == 0 && j == r.count) continue;
                if (i == 0)
                    trim_front(r, j);
                else
                    trim_back(r, i);
            }
            if (kept != k) m.records[kept] = std::move(r);
            ++kept;
        }
        m.records.resize(kept);
    } else {
        std::vector<SkinOutputMemoRecord> rebuilt;
        rebuilt.reserve(m.records.size() + 1);
        for (SkinOutputMemoRecord& r : m.records) {
            uint64_t i = 0, j = 0;
            if (!affected_elements(r, h, n, i, j)) {
                rebuilt.push_back(std::move(r));
                continue;
            }
            if (i > 0) rebuilt.push_back(part_of(r, 0, i));
            if (j < r.count) rebuilt.push_back(part_of(r, j, r.count));
        }
        m.records = std::move(rebuilt);
    }
    raise_generation(m);
    m.dirty = 1;
}

void add_memo_output(const void* start, uint64_t count, uint64_t stride, const uint8_t* bytes) {
    SkinOutputMemo& m = skin_output_memo();
    raise_events(m);
    const uint64_t s = address(start);
    if (stride < kKeyBytes || count == 0 || !s) return;
    if (count > ~uint64_t{0} / stride) return;
    const uint64_t n = count * stride;
    if (s + n < s) return;
    note_memo_range_written(start, n);
    SkinOutputMemoRecord r;
    r.start = s;
    r.count = count;
    r.stride = stride;
    r.epoch = m.epoch;
    r.version = ++m.sequence;
    r.pending = 1;
    if (bytes) gather_keys(r.keys, bytes, count, stride);
    m.records.push_back(std::move(r));
    raise_generation(m);
    m.dirty = 1;
    compact_skin_output_memo();
}

void locate_memo_outputs(const void* s, uint64_t h, uint64_t n) {
    SkinOutputMemo& m = skin_output_memo();
    raise_events(m);
    if (!s || n == 0 || h + n < h) return;
    for (SkinOutputMemoRecord& r : m.records)
        if (r.pending && r.epoch == m.epoch && wholly_inside(r, h, n))
            r.shadow_location = address(s) + (r.start - h);
}

void refresh_memo_after_write_back(const void* s, uint64_t h, uint64_t n) {
    SkinOutputMemo& m = skin_output_memo();
    raise_events(m);
    if (s && n && h + n >= h) {
        bool removed = false;
        size_t kept = 0;
        for (size_t k = 0; k < m.records.size(); ++k) {
            SkinOutputMemoRecord& r = m.records[k];
            if (r.pending && wholly_inside(r, h, n) &&
                r.shadow_location == address(s) + (r.start - h)) {
                m.dirty = 1;
                gather_keys(r.keys, bytes_at(r.shadow_location), r.count, r.stride);
                if (keys_equal(r.keys, bytes_at(r.start), r.count, r.stride)) {
                    r.pending = 0;
                    r.version = ++m.sequence;
                } else {
                    removed = true;
                    continue;
                }
            }
            if (kept != k) m.records[kept] = std::move(r);
            ++kept;
        }
        m.records.resize(kept);
        if (removed) raise_generation(m);
    }
    compact_skin_output_memo();
}

void refresh_memo_after_region(const WriteBackRegion& region) {
    refresh_memo_after_write_back(region.source, region.guest, region.size);
}

void compact_skin_output_memo() {
    SkinOutputMemo& m = skin_output_memo();
    if (!m.dirty) return;
    raise_events(m);
    m.dirty = 0;
    const size_t before = m.records.size();
    std::erase_if(m.records, [](const SkinOutputMemoRecord& r) { return r.invalid != 0; });
    if (m.records.size() != before) raise_generation(m);
    uint64_t key_bytes = 0;
    for (const SkinOutputMemoRecord& r : m.records) key_bytes += r.keys.size();
    while (m.records.size() > kMemoMostRecords || key_bytes > kMemoMostKeyBytes) {
        size_t oldest = m.records.size();
        for (size_t k = 0; k < m.records.size(); ++k)
            if (!m.records[k].pending &&
                (oldest == m.records.size() || m.records[k].version < m.records[oldest].version))
                oldest = k;
        if (oldest == m.records.size()) break;
        key_bytes -= m.records[oldest].keys.size();
        m.records.erase(m.records.begin() + static_cast<ptrdiff_t>(oldest));
        raise_generation(m);
    }
}

void advance_skin_output_memo_epoch() {
    SkinOutputMemo& m = skin_output_memo();
    raise_events(m);
    m.epoch += 1;
}

namespace {

[[gnu::noinline]] void print_memo_checks(const SkinOutputMemo& m) {
    render_log("cmd105: %llu skin-output checks; memo hits %llu; verify: %llu checked, %llu "
               "would have been wrong",
               static_cast<unsigned long long>(m.checks),
               static_cast<unsigned long long>(m.memo_hits),
               static_cast<unsigned long long>(m.verify_checked),
               static_cast<unsigned long long>(m.verify_wrong));
}

// One multiply where the slot hash takes three: the repeats' index. The
// readers ask 12 bytes, so the length is left to the ways.
uint32_t memo_repeat_index(uint64_t host) {
    static_assert(kMemoRepeatSets == 256);
    return static_cast<uint32_t>((host * 0x9e3779b97f4a7c15ull) >> 56);
}

void remember_repeat(SkinOutputMemo& m, uint64_t host, uint32_t a, SkinOutputMemoRecord& r) {
    SkinOutputMemoRepeatSet& set = m.repeats[memo_repeat_index(host)];
    if (set.way[0].host != host || set.way[0].bytes != a) set.way[1] = set.way[0];
    set.way[0] = {host, a, 0, m.slot_era, &r};
}

// The uniform readers ask the same few questions draw after draw, and
// between two memo changes the answer is the slot's first candidate,
// accepted without comparing (mode 1). That case is decided here, changing
// exactly what the search's validation would; anything else leaves every
// field as it was and takes the search.
bool repeated_memo_hit(SkinOutputMemo& m, uint64_t host, uint64_t a) {
    const SkinOutputMemoSlot& slot = m.slots[memo_slot_index(host, a, 0)];
    if (slot.stamp != m.generation || slot.host != host || slot.number != a || slot.stride != 0 ||
        slot.overflow || slot.candidate_count == 0 || m.records.size() > 0xffffffffull)
        return false;
    SkinOutputMemoRecord& r = m.records[slot.candidates[0]];
    if (r.invalid || r.pending || g_verify_mode != 1 || r.last_event != m.events || !r.last_bytes ||
        r.last_bytes != bytes_at(r.start) || !shadow_ranges().empty())
        return false;
    m.memo_hits += 1;
    r.version = ++m.sequence;
    remember_repeat(m, host, static_cast<uint32_t>(a), r);
    return true;
}

// A repeat whose check is the 2^20th: the line prints before the hit counts.
[[gnu::noinline]] bool printed_remembered_hit(SkinOutputMemo& m, SkinOutputMemoRecord& r) {
    print_memo_checks(m);
    m.memo_hits += 1;
    r.version = ++m.sequence;
    return true;
}

// A question its slot already answered no, with no record added since and
// nothing to compact: the search would find no candidate, scan nothing and
// change nothing, so the answer is no again. Rigid geometry asks this every
// draw.
[[gnu::always_inline]] inline bool settled_memo_miss(const SkinOutputMemo& m, uint64_t host,
                                                     uint64_t a) {
    const SkinOutputMemoSlot& slot = m.slots[memo_slot_index(host, a, 0)];
    return slot.stamp == m.generation && slot.host == host && slot.number == a &&
           slot.stride == 0 && !slot.overflow && slot.candidate_count == 0 &&
           slot.next_index == m.records.size() && !m.dirty;
}

// Everything but a remembered repeat: the count, the checks of the
// question and the slot's answer.
[[gnu::noinline]] bool searched_memo_hit(const void* p, uint32_t a) {
    SkinOutputMemo& m = skin_output_memo();
    if (++m.checks % (1ull << 20) == 0) print_memo_checks(m);
    if (!p || a < 1 || a > 12) return false;
    if (settled_memo_miss(m, address(p), a)) return false;
    if (repeated_memo_hit(m, address(p), a) || find_memo_bytes(p, a)) return true;
    compact_skin_output_memo();
    return false;
}

// A question at a count that prints no line, with no remembered answer: a
// settled no is counted and remembered, anything else takes the search. Out
// of line, so that the remembered answers above need few registers.
[[gnu::noinline]] bool settled_or_searched(const void* p, uint32_t a) {
    SkinOutputMemo& m = skin_output_memo();
    const uint64_t host = address(p);
    if (p && a >= 1 && a <= 12 && settled_memo_miss(m, host, a)) {
        ++m.checks;
        m.misses[memo_repeat_index(host)] = {host, m.slot_era, a, 0};
        return false;
    }
    return searched_memo_hit(p, a);
}

} // namespace

bool skin_output_memo_hit(const void* p, uint32_t a) {
    SkinOutputMemo* m = g_memo;
    // Shadows may hold other bytes than the guest's, and reading them joins
    // jobs: only the search asks for them.
    if (!m || !no_shadow_ranges()) return searched_memo_hit(p, a);
    // A repeat filled in the era that still stands answers as the slot would:
    // the slot still names the same record, and that record's own state
    // passes the same unchanged-bytes test.
    const uint64_t host = address(p), era = m->slot_era;
    const SkinOutputMemoRepeat* q = m->repeats[memo_repeat_index(host)].way;
    if (q->host != host || q->bytes != a || q->era != era) {
        ++q;
        if (q->host != host || q->bytes != a || q->era != era) {
            // Rigid geometry's settled no, at a count that prints no line,
            // is the search's own answer and count without its call: from
            // the note while the era that made it stands (nothing that could
            // add an answer happens without moving it), else from the slot.
            if ((m->checks + 1) % (1ull << 20) == 0) return searched_memo_hit(p, a);
            const SkinOutputMemoMiss& n = m->misses[memo_repeat_index(host)];
            if (n.host == host && n.bytes == a && n.era == era) {
                ++m->checks;
                return false;
            }
            return settled_or_searched(p, a);
        }
    }
    SkinOutputMemoRecord& r = *q->record;
    if (++m->checks % (1ull << 20) == 0) [[unlikely]]
        return printed_remembered_hit(*m, r);
    m->memo_hits += 1;
    r.version = ++m->sequence;
    return true;
}

} // namespace nx::nvn::replay
