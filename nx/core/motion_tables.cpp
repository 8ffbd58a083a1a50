/*
 * Smooths motion between game ticks by keeping two neighbouring tick samples for each identity and
 * blending them by the pacing word's fraction. The public update functions share one size check,
 * then run an update compiled for the sample's length, which purges, restarts, reuses or shifts
 * the history. The pointer they return is either the caller's own sample or the history's output
 * words. The position table sits on top: each entry wraps a position in an unrotated transform and
 * sends it through a history map of its own.
 */
#include "nx/core/motion_tables.h"

#include "nx/core/bytes_equal.h"

#include <cmath>
#include <cstring>
#include <new>

namespace nx::fast {

namespace {

constexpr uint64_t kPurgeEvery = 64;  // frames between purges
// One more than the window below, so a purge drops only what the next update would restart anyway:
// a history last updated in frame 100 still continues at 180, and at 181 it is both outside the
// window and stale.
constexpr uint64_t kForgetAfter = 81; // frames without an update that drop a history
constexpr uint64_t kHistoryWindow = 80;
constexpr float kMaxJumpSquared = 40000.0f; // 200 units
constexpr double kRestartSquared = 5625.0;  // 75 units
constexpr size_t kTableLimit = 1024;

// The order test comes first because the unsigned difference would wrap when last is ahead of
// frame.
bool within(uint64_t frame, uint64_t last, uint64_t window) {
    return last <= frame && frame - last <= window;
}

bool stale(uint64_t last, uint64_t frame) {
    return last == kNoFrame || (last < frame && frame - last >= kForgetAfter);
}

// Copies sizeof(T) bytes without looking at the array's length, so the caller must already know
// that it is full size.
template <class T> void load(T& to, const WordArray& from) {
    static_assert(sizeof(T) % 4 == 0);
    std::memcpy(&to, from.data(), sizeof(T));
}

template <class T> void store(WordArray& to, const T& from) {
    to.resize(sizeof(T) / 4);
    std::memcpy(to.data(), &from, sizeof(T));
}

void reset(MotionHistoryMap& map, MotionHistory& h, const uint32_t* s, size_t n,
           nx::pace::PacingWord p, uint64_t frame) {
    store_motion_history_words(h, s, n, nx::pace::pacing_tick(p), frame);
    ++map.resets;
}

// Out of line: its three palettes take about 20 KiB of stack, which every
// update would otherwise reserve and probe page by page, transforms included.
[[gnu::noinline]] bool interpolate_palette_history(MotionHistory& h, float t) {
    ModelPalette a, b, out;
    load(a, h.previous);
    load(b, h.current);
    if (!interpolate_palette_about_root(a, b, t, out)) return false;
    store(h.output, out);
    return true;
}

// The update's vector steps at the sample's fixed length: once the history
// holds samples of that length every copy and compare is of a known size,
// which the compiler makes a few vector moves in place of library calls.
template <size_t N> void put(WordArray& to, const uint32_t* from) {
    if (to.size() == N)
        std::memcpy(to.data(), from, N * 4);
    else
        to.assign(from, from + N);
}

template <size_t N> bool same(const WordArray& a, const uint32_t* b) {
    return a.size() == N && bytes_equal(a.data(), b, N * 4);
}

// Both variants of the update; order is the rigid variant's.
template <size_t N>
const void* update_n(MotionHistoryMap& map, uint64_t identity, const uint32_t* s, uint64_t frame,
                     nx::pace::PacingWord p, bool general, unsigned order) {
    constexpr size_t n = N;
    // The purge must come before the lookup, since it may free the very history that h would refer
    // to. With the last purge at frame 0, the next can run from frame 65.
    if (frame > map.last_purge_frame + kPurgeEvery) {
        map.last_purge_frame = frame;
        map.histories.erase_if(
            [&](const auto& item) { return stale(item.second.last_frame, frame); });
    }
    MotionHistory& h = map.histories[identity];

    // Clearing current makes the next usable update fail the length test and restart, so no blend
    // spans the gap; kNoFrame lets the next purge drop the entry.
    if (!pacing_usable(p)) {
        h.last_frame = kNoFrame;
        h.current.clear();
        return s;
    }
    // The length differs for a new or cleared history, and for an identity that changes between
    // transform and palette.
    if (h.current.size() != n || !within(frame, h.last_frame, kHistoryWindow)) {
        reset(map, h, s, n, p, frame);
        return s;
    }
    // A second update in one frame changes nothing: the same words get the same output again,
    // different words are handed back unblended.
    if (frame == h.last_frame)
        return same<N>(h.last_input, s) ? static_cast<const void*>(h.output.data()) : s;

    float sample_t[3], current_t[3];
    // Words 3, 7 and 11 are a transform's translation; for a palette the same three words decide
    // for the whole sample.
    std::memcpy(&sample_t[0], s + 3, 4);
    std::memcpy(&sample_t[1], s + 7, 4);
    std::memcpy(&sample_t[2], s + 11, 4);
    std::memcpy(&current_t[0], h.current.data() + 3, 4);
    std::memcpy(&current_t[1], h.current.data() + 7, 4);
    std::memcpy(&current_t[2], h.current.data() + 11, 4);
    const float dx = sample_t[0] - current_t[0], dy = sample_t[1] - current_t[1],
                dz = sample_t[2] - current_t[2];
    const float jump = dx * dx + dy * dy + dz * dz;
    const uint32_t tick = nx::pace::pacing_tick(p);
    // The finite test is needed because a NaN jump would pass the comparison. The tick difference
    // is unsigned: 5 to 6 gives 1 and goes on, 5 to 7 gives 2 and restarts, and 6 back to 5 wraps
    // to 4294967295 and restarts too.
    if (!std::isfinite(jump) || jump > kMaxJumpSquared || tick - h.tick >= 2) {
        reset(map, h, s, n, p, frame);
        return s;
    }

    h.last_frame = frame;
    put<N>(h.last_input, s);
    if (tick == h.tick) {
        // Nothing to blend with yet; output is still written so that a repeat in this frame finds
        // the same words.
        if (!h.has_previous) {
            put<N>(h.output, s);
            return s;
        }
        // A correction of the position within the tick is taken at once; a
        // turn waits for the next tick, so the two samples stay one tick apart.
        if (!general && !same<N>(h.current, s)) {
            bool translation_only = true;
            // Words are compared as bits, and one difference outside the translation keeps the
            // whole sample out of current.
            for (size_t i = 0; i < n && translation_only; ++i)
                if (i != 3 && i != 7 && i != 11 && h.current[i] != s[i]) translation_only = false;
            if (translation_only) put<N>(h.current, s);
        }
    } else {
        // The old current must move to previous before the new sample overwrites it.
        put<N>(h.previous, h.current.data());
        put<N>(h.current, s);
        h.tick = tick;
        h.has_previous = true;
    }

    // Something at rest skips the blend, so its words come out bit for bit and no interpolation is
    // counted.
    if (same<N>(h.previous, h.current.data())) {
        put<N>(h.output, h.current.data());
        return h.output.data();
    }
    const float t = nx::pace::pacing_fraction(p);
    ++map.interpolations;
    if constexpr (n == kTransformWords) {
        ModelTransform a, b, out;
        load(a, h.previous);
        load(b, h.current);
        if (general)
            interpolate_rigid_transform(a, b, t, out);
        else
            interpolate_rigid_transform_snapped(a, b, t, out, order);
        store(h.output, out);
        return h.output.data();
    } else {
        // A failed blend has not touched output; the history restarts from this sample, and the
        // attempt stays counted above.
        if (!interpolate_palette_history(h, t)) {
            reset(map, h, s, n, p, frame);
            return s;
        }
        return h.output.data();
    }
}

const void* update(MotionHistoryMap& map, uint64_t identity, const void* sample, size_t size,
                   uint64_t frame, nx::pace::PacingWord p, bool rigid, bool general,
                   unsigned order) {
    // A palette is accepted only in the general variant. Whatever is refused comes back untouched,
    // and no history is made for it.
    const bool size_ok = (size == sizeof(ModelTransform) && rigid) ||
                         (general && size == sizeof(ModelPalette) && !rigid);
    if (!sample || !size_ok) return sample;
    const auto* s = static_cast<const uint32_t*>(sample);
    if (size == sizeof(ModelTransform))
        return update_n<kTransformWords>(map, identity, s, frame, p, general, order);
    return update_n<kPaletteWords>(map, identity, s, frame, p, general, order);
}

} // namespace

MotionHistoryMap::MotionHistoryMap() : histories(8) {
    histories.max_load_factor(1.0f);
}

MotionTable::MotionTable(size_t verified_geometry_arrays)
    : entries(8), verified_geometry(verified_geometry_arrays) {
    entries.max_load_factor(1.0f);
}

const ModelTransform* update_rigid_motion_history(MotionHistoryMap& map, uint64_t identity,
                                                  const void* sample, size_t size, uint64_t frame,
                                                  nx::pace::PacingWord pacing, bool rigid,
                                                  unsigned order) {
    if (!rigid || size != sizeof(ModelTransform)) return static_cast<const ModelTransform*>(sample);
    return static_cast<const ModelTransform*>(
        update(map, identity, sample, size, frame, pacing, rigid, false, order));
}

const void* update_motion_history(MotionHistoryMap& map, uint64_t identity, const void* sample,
                                  size_t size, uint64_t frame, nx::pace::PacingWord pacing,
                                  bool rigid) {
    return update(map, identity, sample, size, frame, pacing, rigid, true, 0);
}

// The first array is filled from words and the other three copy it, so words must not point into
// previous, whose storage the assignment may replace.
void store_motion_history_words(MotionHistory& history, const uint32_t* words, size_t count,
                                uint32_t tick, uint64_t frame) {
    assign_words(history.previous, words, words + count);
    copy_word_vector(history.current, history.previous);
    copy_word_vector(history.output, history.previous);
    copy_word_vector(history.last_input, history.previous);
    history.tick = tick;
    history.last_frame = frame;
    history.has_previous = false;
}

namespace {

MotionTableEntry& observe(MotionTable& table, const MotionKey& key, const float x[3],
                          uint64_t frame, nx::pace::PacingWord p, bool paced) {
    // Tested before the insertion, so the table can reach 1025 entries; the next call then empties
    // it, even for a key it holds, and ends the references handed out earlier.
    if (table.entries.size() > kTableLimit) clear_motion_table(table);
    if (frame > table.last_purge_frame + kPurgeEvery) {
        table.last_purge_frame = frame;
        std::erase_if(table.entries, [&](const auto& item) {
            const uint64_t last = item.second.last_frame;
            return last < frame && frame - last >= kForgetAfter;
        });
    }
    MotionTableEntry& entry = table.entries[key];
    // The first position of a frame wins; a later one in the same frame is ignored.
    if (entry.last_frame == frame) return entry;
    // The two public variants swap these roles, so a key should stay with one of them: otherwise
    // the distance below would be measured from an interpolated position.
    float* observed = paced ? entry.position_a : entry.position_b;
    float* interpolated = paced ? entry.position_b : entry.position_a;
    if (entry.last_frame != kNoFrame) {
        const double dx = static_cast<double>(x[0]) - observed[0];
        const double dy = static_cast<double>(x[1]) - observed[1];
        const double dz = static_cast<double>(x[2]) - observed[2];
        // Tighter than the history's own limits: from frame 10, frame 12 continues and 13
        // restarts, and a move of exactly 75 units restarts too. With the history cleared, the
        // update below hands back the position itself.
        if (frame < entry.last_frame || frame - entry.last_frame > 2 ||
            dx * dx + dy * dy + dz * dz >= kRestartSquared)
            clear_motion_history_map(entry.history);
    }
    ModelTransform t{{1, 0, 0, x[0], 0, 1, 0, x[1], 0, 0, 1, x[2], 0, 0, 0, 1}};
    // The result may point at the local t, so its words are copied out before returning and the
    // pointer is not kept.
    const auto* result = static_cast<const float*>(
        update_motion_history(entry.history, 1, &t, sizeof t, frame, p, true));
    interpolated[0] = result[3];
    interpolated[1] = result[7];
    interpolated[2] = result[11];
    observed[0] = x[0];
    observed[1] = x[1];
    observed[2] = x[2];
    entry.last_frame = frame;
    return entry;
}

} // namespace

MotionTableEntry& motion_table_observe(MotionTable& table, const MotionKey& key,
                                       const float position[3], uint64_t frame,
                                       nx::pace::PacingWord pacing) {
    return observe(table, key, position, frame, pacing, false);
}

MotionTableEntry* motion_table_observe_paced(MotionTable& table, bool enabled, const MotionKey& key,
                                             const float position[3], uint64_t frame,
                                             nx::pace::PacingWord pacing) {
    // Comes before the other tests, so an unusable word empties the table even when smoothing is
    // disabled.
    if (!pacing_usable(pacing)) {
        clear_motion_table(table);
        return nullptr;
    }
    if (!enabled || key.k[0] == 0 || key.k[2] == 0 || key.k[3] == 0 || key.k[4] == 0)
        return nullptr;
    if (!std::isfinite(position[0]) || !std::isfinite(position[1]) || !std::isfinite(position[2])) {
        motion_table_erase(table, key);
        return nullptr;
    }
    return &observe(table, key, position, frame, pacing, true);
}

bool motion_table_erase(MotionTable& table, const MotionKey& key) {
    return table.entries.erase(key) != 0;
}

void clear_motion_table(MotionTable& table) {
    table.entries.clear();
}

void clear_motion_history_map(MotionHistoryMap& map) {
    delete_node_list(map);
}

// The storage must be raw memory of the right size and alignment, as constructing over a live map
// would lose its nodes. The matching destroy call ends the map but does not free the storage.
void init_motion_history_map(MotionHistoryMap* storage) {
    new (storage) MotionHistoryMap();
}

void destroy_motion_history_map(MotionHistoryMap* map) {
    map->~MotionHistoryMap();
}

// Swapping with an empty temporary gives the memory back, where clear would keep the capacity. The
// empty current makes the next update restart, and pointers into output end here.
void free_motion_history_vectors(MotionHistory& history) {
    WordArray().swap(history.previous);
    WordArray().swap(history.current);
    WordArray().swap(history.output);
    WordArray().swap(history.last_input);
}

void assign_words(WordArray& to, const uint32_t* first, const uint32_t* last) {
    to.assign(first, last);
}

void copy_word_vector(WordArray& to, const WordArray& from) {
    to = from;
}

void assign_bytes(std::vector<uint8_t>& to, const uint8_t* first, const uint8_t* last) {
    to.assign(first, last);
}

void rehash_u64_key_map(MotionHistoryMap& map, size_t buckets) {
    map.histories.rehash(buckets);
}

void delete_node_list(MotionHistoryMap& map) {
    map.histories.clear();
}

// The replay thread may still be replaying when the process exits, and the
// pre-exit hooks give up on it after a while: the tables are never destroyed,
// so a late replay finds them whole.
MotionTable& motion_table_a() {
    static MotionTable* table = new MotionTable(6);
    return *table;
}

MotionTable& motion_table_b() {
    static MotionTable* table = new MotionTable(5);
    return *table;
}

} // namespace nx::fast
