/*
 * Gives drawn instances lasting ids and smooths the palettes kept under such ids. One half matches
 * a root matrix against those seen in the last frames and returns a slot id; the other keeps, per
 * slot, the palettes of two successive ticks and blends them at the fraction in the pacing word.
 * Both measure age in frames and drop old records now and then as they are called. Where no blend
 * is possible, the caller gets its own palette pointer back.
 */
#include "nx/skin/slot_palette_history.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace nx::nvn::replay {

namespace {

using nx::fast::kNoFrame;
using nx::fast::ModelTransform;

constexpr uint64_t kPruneInterval = 64;
// One more than kHistoryFrames, so the purge takes only histories too old to be continued: one
// last used in frame 100 still serves frame 180 and is stale from 181.
constexpr uint64_t kStaleFrames = 81;   // an instance gone this long is forgotten
constexpr uint64_t kHistoryFrames = 80; // a history older than this restarts
constexpr size_t kMostSlots = 4096;
constexpr size_t kMostEntries = 4096;
constexpr float kSlotReach = 5625.0f;  // 75 units, squared
constexpr double kLargestJump = 40000; // 200 units, squared: a cut, not motion
constexpr uint64_t kLeastPaletteBytes = 64, kMostPaletteBytes = 16384;

bool stale(uint64_t seen, uint64_t frame) {
    return seen <= frame && frame - seen >= kStaleFrames;
}

// Seen one or two frames before `frame`.
bool recent(uint64_t seen, uint64_t frame) {
    // The current frame is left out, so a slot already taken in this frame cannot be taken again
    // by a second instance nearby.
    return seen < frame && frame - seen <= 2;
}

const float* floats(const void* p) {
    return static_cast<const float*>(p);
}

double root_distance_double(const float* a, const float* b) {
    // In double, the squares of finite floats cannot overflow.
    const double dx = double(a[3]) - double(b[3]);
    const double dy = double(a[7]) - double(b[7]);
    const double dz = double(a[11]) - double(b[11]);
    return dx * dx + dy * dy + dz * dz;
}

// The sizes are compared first so that memcmp stays within the stored words.
bool same_words(const nx::fast::WordArray& words, const void* bytes, uint64_t size) {
    return words.size() * 4 == size && std::memcmp(words.data(), bytes, size) == 0;
}

} // namespace

// A NaN result fails both tests in observe, so such a matrix gets a new slot rather than a wrong
// neighbour's.
float translation_distance(const float* a, const float* b) {
    const float dx = a[3] - b[3];
    const float dy = a[7] - b[7];
    const float dz = a[11] - b[11];
    float d = dx * dx + dy * dy;
    d += dz * dz;
    return d;
}

bool palette_rows_finite(const void* palette, uint64_t count) {
    // An exponent of all ones is an infinity or a NaN: rows 0 to 2 of every
    // matrix tested a row at a time, without a branch a value. Each row has
    // its own accumulator so that the rows' tests do not wait on each other.
    const auto* bytes = static_cast<const uint8_t*>(palette);
    const __m128i exponent = _mm_set1_epi32(0x7f800000);
    __m128i bad0 = _mm_setzero_si128(), bad1 = bad0, bad2 = bad0;
    for (uint64_t m = 0; m < count; ++m) {
        const auto* row = reinterpret_cast<const __m128i*>(bytes + 64 * m);
        bad0 = _mm_or_si128(
            bad0, _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(row), exponent), exponent));
        bad1 = _mm_or_si128(
            bad1, _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(row + 1), exponent), exponent));
        bad2 = _mm_or_si128(
            bad2, _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(row + 2), exponent), exponent));
    }
    return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(bad0, bad1), bad2)) == 0;
}

uint64_t MotionSlotTable::observe(uint64_t key, const void* matrix, uint64_t frame) {
    if (frame > last_prune_frame + kPruneInterval) {
        last_prune_frame = frame;
        for (auto it = slots.begin(); it != slots.end();) {
            std::erase_if(it->second, [&](const MotionSlot& s) { return stale(s.frame, frame); });
            it = it->second.empty() ? slots.erase(it) : std::next(it);
        }
    }
    std::vector<MotionSlot>& list = slots[key];
    // A repeated draw of the same matrix in one frame keeps its id; instances with identical
    // matrices share one.
    for (const MotionSlot& s : list)
        if (s.frame == frame && std::memcmp(&s.matrix, matrix, 64) == 0) return s.id;

    const float* m = floats(matrix);
    MotionSlot* taken = nullptr;
    float nearest = kSlotReach;
    for (MotionSlot& s : list) {
        if (!recent(s.frame, frame)) continue;
        const float d = translation_distance(m, s.matrix.m);
        // Zero distance alone is not enough, since the rotation may differ; identical bytes end
        // the search.
        if (d == 0.0f && std::memcmp(&s.matrix, matrix, 64) == 0) {
            taken = &s;
            break;
        }
        // Strictly nearer: a move of (3, 4, 0) gives 25 and qualifies, while exactly 75 units
        // gives 5625 and does not.
        if (d < nearest) {
            nearest = d;
            taken = &s;
        }
    }
    if (taken) {
        std::memcpy(&taken->matrix, matrix, 64);
        taken->frame = frame;
        return taken->id;
    }

    // An overfull list is dropped whole, so its instances get new ids; otherwise only this key's
    // stale slots go.
    if (list.size() > kMostSlots)
        list.clear();
    else
        std::erase_if(list, [&](const MotionSlot& s) { return stale(s.frame, frame); });
    MotionSlot made;
    made.id = next_id++;
    made.frame = frame;
    std::memcpy(&made.matrix, matrix, 64);
    list.push_back(made);
    return made.id;
}

void MotionSlotTable::clear() {
    // next_id is kept, so an id handed out before is not given to another instance that would then
    // inherit its history.
    slots.clear();
}

const void* SlotPaletteHistory::interpolate(bool enabled, uint64_t slot, const void* palette,
                                            uint64_t size, uint64_t frame,
                                            nx::pace::PacingWord word) {
    if (!enabled || slot == 0 || !palette || size % 64 != 0 || size < kLeastPaletteBytes ||
        size > kMostPaletteBytes)
        return palette;
    const uint64_t matrices = size / 64;
    if (!nx::fast::pacing_usable(word) || !palette_rows_finite(palette, matrices)) {
        // Forgetting the slot makes the next good palette start afresh instead of blending across
        // the gap.
        map.histories.erase(slot);
        return palette;
    }
    if (frame > map.last_purge_frame + kPruneInterval) {
        map.last_purge_frame = frame;
        map.histories.erase_if([&](const auto& e) { return stale(e.second.last_frame, frame); });
        if (map.histories.size() > kMostEntries) nx::fast::clear_motion_history_map(map);
    }

    nx::fast::MotionHistory& h = map.histories[slot];
    const uint32_t tick = nx::pace::pacing_tick(word);
    const double e = nx::pace::pacing_fraction(word);
    const size_t words = size / 4;
    if (h.current.size() == words && h.last_frame != kNoFrame && h.last_frame <= frame &&
        frame <= h.last_frame + kHistoryFrames) {
        // A second call in the same frame leaves the history alone: equal input gets the same
        // output, different input comes back unblended.
        if (frame == h.last_frame)
            return same_words(h.last_input, palette, size) ? h.output.data() : palette;
        // Unsigned, so a tick that went back becomes huge and restarts the history: 7 after 8
        // gives 4294967295.
        const uint32_t step = tick - h.tick;
        if (root_distance_double(floats(palette), floats(h.current.data())) <= kLargestJump &&
            step <= 1) {
            h.last_frame = frame;
            const auto* p = static_cast<const uint32_t*>(palette);
            nx::fast::assign_words(h.last_input, p, p + words);
            // On a new tick the current palette moves to previous before it is overwritten. Within
            // a tick both ends stay put, and only the fraction changes the blend.
            if (step != 0) {
                nx::fast::copy_word_vector(h.previous, h.current);
                nx::fast::assign_words(h.current, p, p + words);
                h.tick = tick;
                h.has_previous = true;
            } else if (!h.has_previous) {
                // There is nothing to blend with yet; the output is still filled for a repeated
                // call in this frame.
                nx::fast::assign_words(h.output, p, p + words);
                return palette;
            }
            // Sizes the output and supplies row 3 of each matrix, which the blend below leaves
            // out.
            nx::fast::copy_word_vector(h.output, h.current);
            const float* a = floats(h.previous.data());
            const float* b = floats(h.current.data());
            auto* o = reinterpret_cast<float*>(h.output.data());
            for (uint64_t m = 0; m < matrices; ++m)
                for (int k = 0; k < 12; ++k) {
                    const size_t i = 16 * m + k;
                    // With e = 0.25, 2 and 4 give 0.75 * 2 + 0.25 * 4 = 2.5.
                    o[i] = static_cast<float>((1.0 - e) * double(a[i]) + e * double(b[i]));
                }
            return h.output.data();
        }
    }
    // Reached by a new, resized or outdated history, a jump beyond 200 units or a skipped tick:
    // the history restarts from this palette.
    nx::fast::store_motion_history_words(h, static_cast<const uint32_t*>(palette), words, tick,
                                         frame);
    return palette;
}

void SlotPaletteHistory::clear() {
    nx::fast::clear_motion_history_map(map);
}

} // namespace nx::nvn::replay
