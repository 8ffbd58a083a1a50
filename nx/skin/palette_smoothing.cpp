/*
 * Replaces the palettes of two skins with ones blended between their last two ticks. Skin A goes
 * from its entry to the tracker, which finds the instance's record, and on to the record's
 * history, which keeps the tick pair and blends it through a plan. Skin B is accepted by its
 * source bytes and then handled by a slot table and slot history. Each skin has one process-wide
 * state that is never destroyed. A plan must be made from the same two ticks it is later blended
 * with.
 */
#include "nx/skin/palette_smoothing.h"

#include "nx/core/transform_math.h"
#include "nx/nvn/queue/queue.h"
#include "nx/skin/known_uniforms.h"
#include "nx/skin/uniform_substitution.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace nx::nvn::replay {

namespace {

using nx::fast::kNoFrame;
using nx::fast::ModelTransform;

constexpr size_t kSkinAWords = kSkinAPaletteBytes / 4;
// These limits are compared directly with what translation_distance returns, so no root is taken:
// a move of 60 units counts as 3,600 and is within reach, one of 80 counts as 6,400 and is not.
constexpr float kSameInstanceReach = 5625.0f; // 75 units, squared
constexpr float kSamePlace = 0.25f;           // half a unit, squared
constexpr float kLargestJump = 40000.0f;      // 200 units, squared: a cut, not motion
// An alias noted in frame 100 still counts in frame 108 and no longer in 109.
constexpr uint64_t kAliasFrames = 8;
constexpr uint64_t kPruneInterval = 64;
// One more than kHistoryFrames: a history can be continued up to 80 frames after its last use, so
// the purge removes none that could still go on.
constexpr uint64_t kStaleFrames = 81;
constexpr uint64_t kHistoryFrames = 80;

// Within these, a palette drawn again in the frame is the pose already
// smoothed, though the game rebuilt it with other rounding.
constexpr float kTranslationSlack = 0.001f;
constexpr float kLinearSlack = 0.00001f;

const float* floats(const void* p) {
    return static_cast<const float*>(p);
}

// The first test keeps the unsigned subtraction from wrapping when the frame number has gone back;
// such a record is not stale.
bool stale(uint64_t seen, uint64_t frame) {
    return seen <= frame && frame - seen >= kStaleFrames;
}

bool alias_in_window(const PaletteAlias& a, uint64_t identity, uint64_t frame) {
    return a.identity == identity && a.frame <= frame && frame - a.frame <= kAliasFrames;
}

const PaletteAlias* alias_of(const TrackedPalette& r, uint64_t identity, uint64_t frame) {
    for (const PaletteAlias& a : r.aliases)
        if (alias_in_window(a, identity, frame)) return &a;
    return nullptr;
}

// Keeps one entry for each identity and refreshes its frame, so a binding seen every frame does
// not make the list grow.
void note_alias(TrackedPalette& r, uint64_t identity, uint64_t frame) {
    for (PaletteAlias& a : r.aliases)
        if (a.identity == identity) {
            a.frame = frame;
            return;
        }
    r.aliases.push_back({identity, frame});
}

// Compares the first 12 floats of each 16-float matrix and ignores the last four. Every fourth
// float is a translation and gets the wider slack. A non-finite value on either side makes the
// palettes differ, since a comparison with NaN would otherwise let it through.
bool nearly_equal(const void* a, const void* b) {
    const float* x = floats(a);
    const float* y = floats(b);
    for (uint32_t m = 0; m < kSkinAMatrices; ++m)
        for (int k = 0; k < 12; ++k) {
            const float p = x[16 * m + k], q = y[16 * m + k];
            if (!std::isfinite(p) || !std::isfinite(q)) return false;
            const float slack = (k % 4 == 3) ? kTranslationSlack : kLinearSlack;
            if (std::fabs(p - q) > slack) return false;
        }
    return true;
}

bool rows_finite(const ModelTransform& t) {
    return palette_rows_finite(&t, 1);
}

void lerp_all(const ModelTransform* a, const ModelTransform* b, float e, ModelTransform* out) {
    for (uint32_t i = 0; i < kSkinAMatrices; ++i) nx::fast::lerp_affine_rows(a[i], b[i], e, out[i]);
}

// A row's position also picks its remembered copy and write watch in SkinBState, so there must be
// no more rows in use than the three places there.
constexpr SkinSourceDigest kShippedSkinBSources[] = {
    {360, 0xD9967B9FC9C5FA9Bull},
    {500, 0x5FBAA1338D4BDBAFull},
    {400, 0xF521701979C3BC83ull},
};

struct SkinBState {
    MotionSlotTable table;
    SlotPaletteHistory history;
    std::vector<SkinSourceDigest> digests{std::begin(kShippedSkinBSources),
                                          std::end(kShippedSkinBSources)};
    std::vector<uint8_t> remembered[3]; // by the digest's row
    SourceWatch remembered_watch[3];    // whether the guest wrote them since
};

// Made on first use and never destroyed: the replay thread may still smooth
// while the process ends.
SkinBState& skin_b() {
    static SkinBState* state = new SkinBState;
    return *state;
}

} // namespace

// Does the cheap checks of a pair and leaves the relative poses for later. Equality is over all
// bytes, the last four floats of each matrix included.
void plan_skeleton_blend(const ModelTransform* a, const ModelTransform* b,
                         SkeletonBlendPlan& plan) {
    plan.valid = true;
    plan.finite = palette_rows_finite(a, kSkinAMatrices) && palette_rows_finite(b, kSkinAMatrices);
    plan.same = std::memcmp(a, b, kSkinAPaletteBytes) == 0;
    plan.poses = false;
}

namespace {

// The poses relative to the roots, made on the pair's first blend that
// needs them: a tick's first frame often sits at a fraction of 0.
void plan_poses(const ModelTransform* a, const ModelTransform* b, SkeletonBlendPlan& plan) {
    // Set before the roots are inverted, so a pair whose root has no inverse is not tried again on
    // each frame.
    plan.poses = true;
    ModelTransform inverse_a{}, inverse_b{};
    plan.rigid_root = nx::fast::invert_affine_3x4(a[kSkinARoot], inverse_a) &&
                      nx::fast::invert_affine_3x4(b[kSkinARoot], inverse_b);
    if (!plan.rigid_root) return;
    // Each matrix is expressed in its own tick's root space: with unrotated roots, a root at x =
    // 10 and a limb at x = 12 leave a local x of 2. The root is marked as not ok because
    // blend_skeleton places it by itself.
    for (uint32_t i = 0; i < kSkinAMatrices; ++i)
        plan.local_ok[i] = i != kSkinARoot &&
                           nx::fast::compose_affine_3x4(inverse_a, a[i], plan.local_previous[i]) &&
                           nx::fast::compose_affine_3x4(inverse_b, b[i], plan.local_current[i]);
}

} // namespace

// Blends the root as a rigid motion, then puts each blended relative pose back on it. Blending the
// matrices row by row instead would shrink and skew limbs while the root turns. Whatever cannot be
// done that way falls back to the row blend, so false is returned only for a non-finite tick, with
// the output untouched.
bool blend_skeleton(const ModelTransform* a, const ModelTransform* b, float e,
                    SkeletonBlendPlan& plan, ModelTransform* out) {
    if (!plan.finite) return false;
    // At either end the result is one of the two ticks, so the inverses and relative poses would
    // be wasted work.
    if (e == 0.0f || e == 1.0f) {
        lerp_all(a, b, e, out);
        return true;
    }
    if (!plan.poses) plan_poses(a, b, plan);
    if (!plan.rigid_root) {
        lerp_all(a, b, e, out);
        return true;
    }
    ModelTransform root{};
    nx::fast::interpolate_rigid_transform(a[kSkinARoot], b[kSkinARoot], e, root);
    // Two finite roots can still give a non-finite blend; placing the limbs on it would spoil the
    // whole skeleton.
    if (!rows_finite(root)) {
        lerp_all(a, b, e, out);
        return true;
    }
    out[kSkinARoot] = root;
    const double de = e;
    for (uint32_t i = 0; i < kSkinAMatrices; ++i) {
        if (i == kSkinARoot) continue;
        ModelTransform local{}, placed{};
        bool ok = plan.local_ok[i] != 0;
        if (ok) {
            const ModelTransform& la = plan.local_previous[i];
            const ModelTransform& lb = plan.local_current[i];
            local = lb;
            // Blends the 12 affine values in double and rounds once: local x of 2 and 4 at a
            // fraction of 0.25 gives 2.5, which the blended root then carries into place.
            for (int k = 0; k < 12; ++k)
                local.m[k] =
                    static_cast<float>((1.0 - de) * double(la.m[k]) + de * double(lb.m[k]));
            ok = nx::fast::compose_affine_3x4(root, local, placed);
        }
        // The fallback is for this matrix alone; the others keep their blend about the root.
        if (!ok) {
            nx::fast::lerp_affine_rows(a[i], b[i], e, out[i]);
            continue;
        }
        // The whole matrix is copied first so that its last four floats come from the current
        // tick; only the 12 affine ones are then overwritten.
        out[i] = b[i];
        std::memcpy(out[i].m, placed.m, 12 * sizeof(float));
    }
    return true;
}

bool interpolate_skeleton_palette(const ModelTransform* a, const ModelTransform* b, float e,
                                  ModelTransform* out) {
    SkeletonBlendPlan plan;
    plan_skeleton_blend(a, b, plan);
    return blend_skeleton(a, b, e, plan, out);
}

const void* interpolate_palette_history(nx::fast::MotionHistoryMap& history, uint64_t key,
                                        const void* palette, uint64_t frame,
                                        nx::pace::PacingWord word, SkeletonBlendPlan* kept) {
    // A plan is only good for the pair of ticks it was made from: every
    // change of them below drops it.
    std::optional<SkeletonBlendPlan> scratch;
    // The temporary plan is built only when the caller keeps none, which saves clearing its two
    // arrays of 65 matrices on the tracker's calls.
    SkeletonBlendPlan& plan = kept ? *kept : scratch.emplace();
    // Runs at most once in 64 frames, and before the lookup below, so the reference taken there
    // cannot be to an erased entry.
    if (frame > history.last_purge_frame + kPruneInterval) {
        history.last_purge_frame = frame;
        history.histories.erase_if([&](const auto& e) {
            return e.second.last_frame == kNoFrame || stale(e.second.last_frame, frame);
        });
    }
    nx::fast::MotionHistory& h = history.histories[key];
    const uint32_t tick = nx::pace::pacing_tick(word);
    // Forgetting the current tick makes the next usable frame fail the size test below and start
    // over, which also drops the plan.
    if (!nx::fast::pacing_usable(word)) {
        h.last_frame = kNoFrame;
        h.current.clear();
        return palette;
    }
    const float e = nx::pace::pacing_fraction(word);
    const auto* p = static_cast<const uint32_t*>(palette);
    if (h.current.size() == kSkinAWords && h.last_frame != kNoFrame && h.last_frame <= frame &&
        frame <= h.last_frame + kHistoryFrames) {
        // A second request in the same frame must not advance the history. The same bytes get the
        // answer already made; other bytes go back as they came.
        if (frame == h.last_frame)
            return h.last_input.size() == kSkinAWords &&
                           std::memcmp(h.last_input.data(), palette, kSkinAPaletteBytes) == 0
                       ? static_cast<const void*>(h.output.data())
                       : palette;
        const float d = translation_distance(floats(palette), floats(h.current.data()));
        // Unsigned on purpose of the test below: from tick 6 to 7 the step is 1, while from 6 back
        // to 5 it wraps to 4,294,967,295 and counts as a break, as does a skipped tick.
        const uint32_t step = tick - h.tick;
        if (std::isfinite(d) && d <= kLargestJump && step <= 1) {
            h.last_frame = frame;
            nx::fast::assign_words(h.last_input, p, p + kSkinAWords);
            // On a new tick the current palette becomes the previous one and the input the
            // current. Within a tick the stored pair stays as it is and only the fraction moves,
            // so the input's own bytes are not blended.
            if (step != 0) {
                nx::fast::copy_word_vector(h.previous, h.current);
                nx::fast::assign_words(h.current, p, p + kSkinAWords);
                h.tick = tick;
                h.has_previous = true;
                plan.valid = false;
            } else if (!h.has_previous) {
                // With a single tick there is nothing to blend. The input is still kept as the
                // output, because a repeat in this frame is answered from there.
                nx::fast::assign_words(h.output, p, p + kSkinAWords);
                return palette;
            }
            const auto* previous = reinterpret_cast<const ModelTransform*>(h.previous.data());
            const auto* current = reinterpret_cast<const ModelTransform*>(h.current.data());
            if (!plan.valid) plan_skeleton_blend(previous, current, plan);
            // A model standing still gets the tick's exact bytes, free of rounding from the blend.
            if (plan.same) {
                nx::fast::copy_word_vector(h.output, h.current);
                return h.output.data();
            }
            h.output.resize(kSkinAWords);
            if (blend_skeleton(previous, current, e, plan,
                               reinterpret_cast<ModelTransform*>(h.output.data())))
                return h.output.data();
        }
    }
    // Reached by a first palette, a gap of more than 80 frames, a frame number gone back, a jump,
    // a skipped tick or a non-finite row. The history starts again from this palette, which is
    // shown as it is.
    nx::fast::store_motion_history_words(h, p, kSkinAWords, tick, frame);
    plan.valid = false;
    return palette;
}

// next_id is left alone, so a record made after the reset does not reuse the history key of one
// from before it.
void PaletteTracker::reset() {
    records.clear();
    nx::fast::clear_motion_history_map(history);
    active = false;
}

// Works in two stages: first look for a record already updated in this frame and reuse its output,
// then continue a record from the last two frames or make a new one. The first stage keeps several
// draws of one instance in a frame on the same pose and stops them from advancing its history
// twice.
const void* PaletteTracker::track(const void* palette, uint64_t frame, nx::pace::PacingWord word,
                                  uint64_t identity) {
    if (!nx::pace::pacing_short_frame(word)) {
        if (active) reset();
        return palette;
    }
    active = true;
    const float* root = floats(palette);
    const auto distance = [&](const TrackedPalette& r) {
        return translation_distance(root, floats(r.palette.data()));
    };

    TrackedPalette* found = nullptr;
    if (identity != 0) {
        // The binding alone is not enough: an address used again in the frame for an instance 75
        // units or more away must not get this record's pose.
        for (const auto& r : records)
            if (r->frame == frame && r->identity == identity && distance(*r) < kSameInstanceReach) {
                found = r.get();
                break;
            }
        if (!found)
            for (const auto& r : records) {
                if (r->frame != frame || !alias_of(*r, identity, frame)) continue;
                if (distance(*r) < kSameInstanceReach) {
                    found = r.get();
                    break;
                }
            }
    }
    // Last resort, whatever the binding: a root within half a unit is taken as the same instance.
    if (!found)
        for (const auto& r : records)
            if (r->frame == frame && distance(*r) < kSamePlace) {
                found = r.get();
                break;
            }

    if (found) {
        const TrackedPalette& r = *found;
        // A record found by binding or alias passes. One found by place alone passes if it was
        // updated with a known binding; otherwise its palette must match, exactly or within the
        // slack. A palette that fails is drawn as the game made it.
        const bool same = std::memcmp(r.palette.data(), palette, kSkinAPaletteBytes) == 0 ||
                          (identity != 0 && r.identity == identity) ||
                          nearly_equal(r.palette.data(), palette) ||
                          (identity != 0 && alias_of(r, identity, frame)) ||
                          (r.identity != 0 && distance(r) < kSamePlace);
        if (!same) return palette;
        // In the next frames a draw through this binding can then find the record up to 75 units
        // away, where the search by place allows only half a unit.
        if (identity != 0) note_alias(*found, identity, frame);
        return found->output.data();
    }

    // Non-finite palettes are turned away before they can reach a record or its history.
    if (!palette_rows_finite(palette, kSkinAMatrices)) return palette;
    TrackedPalette* chosen = nullptr;
    TrackedPalette* chosen_same_binding = nullptr;
    float nearest = kSameInstanceReach, nearest_same_binding = kSameInstanceReach;
    for (const auto& r : records) {
        // Frame 100 may continue a record from 98 or 99. One already updated in this frame is left
        // out, so two instances cannot share a record.
        if (r->frame == kNoFrame || r->frame >= frame || frame - r->frame > 2) continue;
        const float d = distance(*r);
        if (d < nearest) {
            nearest = d;
            chosen = r.get();
        }
        if (identity != 0 && r->identity == identity && d < nearest_same_binding) {
            nearest_same_binding = d;
            chosen_same_binding = r.get();
        }
    }
    // The same binding outweighs distance: a record 20 units away with this binding is chosen over
    // one 3 units away with another, since instances can pass close to each other.
    if (chosen_same_binding) chosen = chosen_same_binding;
    if (!chosen) {
        // Old records are dropped only when the list is about to grow, and before the new pointer
        // is taken.
        std::erase_if(records, [&](const auto& r) { return stale(r->frame, frame); });
        auto made = std::make_unique<TrackedPalette>();
        made->id = next_id++;
        chosen = made.get();
        records.push_back(std::move(made));
    }
    TrackedPalette& r = *chosen;
    std::memcpy(r.palette.data(), palette, kSkinAPaletteBytes);
    // The answer may be r.palette or the history's output. Copying it gives the record a block of
    // its own, which later draws in this frame are handed too.
    const void* answer =
        interpolate_palette_history(history, r.id, r.palette.data(), frame, word, &r.blend);
    std::memcpy(r.output.data(), answer, kSkinAPaletteBytes);
    r.frame = frame;
    r.identity = identity;
    // The exact opposite of the window in alias_in_window: what goes here could no longer match.
    std::erase_if(r.aliases, [&](const PaletteAlias& a) {
        return a.frame <= frame && frame - a.frame >= kAliasFrames + 1;
    });
    // The record's own binding is noted as well, so it still leads here once an update through
    // another address has replaced r.identity.
    if (identity != 0) note_alias(r, identity, frame);
    return r.output.data();
}

PaletteTracker& palette_tracker() {
    static PaletteTracker* tracker = new PaletteTracker;
    return *tracker;
}

const void* smooth_skin_palette_4160(const void* palette, uint64_t size, uint32_t vertices,
                                     uint64_t binding) {
    if (!palette || size != kSkinAPaletteBytes || vertices != kSkinAVertices) return palette;
    const void* answer = palette_tracker().track(palette, nx::nvn::replay_frame_number(),
                                                 nx::nvn::replay_pacing_word(), binding);
    if (answer != palette) note_uniform_substitution();
    return answer;
}

// The vertex count selects the row, and the first row with that count decides: a failed digest
// there is not followed by a search of later rows. The size must fit as well, 28,800 bytes for 360
// vertices.
bool recognise_skin_source_1792(const void* source, uint64_t size, uint32_t vertices,
                                uint32_t stride) {
    if (!source || stride != 80 || size != uint64_t{vertices} * 80) return false;
    SkinBState& b = skin_b();
    for (size_t row = 0; row < b.digests.size() && row < std::size(b.remembered); ++row) {
        if (b.digests[row].vertices != vertices) continue;
        return source_recognised(b.remembered[row], b.remembered_watch[row], source, size,
                                 b.digests[row].digest);
    }
    return false;
}

// The size, stride and count tests stand before the source check because they are cheap and turn
// away most other draws' shapes. A frame that is not short empties both history and table, so
// blending starts anew afterwards.
const void* smooth_skin_palette_1792(const void* palette, uint64_t size, const void* source,
                                     uint64_t source_size, uint32_t vertices, uint32_t stride) {
    if (!palette || !source || size != kSkinBPaletteBytes || stride != 80 ||
        source_size != uint64_t{vertices} * 80 ||
        (vertices != 360 && vertices != 400 && vertices != 500) ||
        !recognise_skin_source_1792(source, source_size, vertices, stride))
        return palette;
    SkinBState& b = skin_b();
    const uint64_t frame = nx::nvn::replay_frame_number();
    const nx::pace::PacingWord word = nx::nvn::replay_pacing_word();
    if (!nx::pace::pacing_short_frame(word)) {
        b.history.clear();
        b.table.clear();
        return palette;
    }
    if (!palette_rows_finite(palette, 1)) return palette;
    // The slot number ties the two together: the table assigns it and the history is asked under
    // it, which is why they are cleared as a pair.
    const uint64_t slot = b.table.observe(kSkinBSlotKey, palette, frame);
    const void* answer = b.history.interpolate(true, slot, palette, size, frame, word);
    if (answer != palette) note_uniform_substitution();
    return answer;
}

std::span<const SkinSourceDigest> skin_b_source_digests() {
    return skin_b().digests;
}

MotionSlotTable& skin_b_slot_table() {
    return skin_b().table;
}

SlotPaletteHistory& skin_b_slot_history() {
    return skin_b().history;
}

void set_skin_b_source_digests_for_testing(std::span<const SkinSourceDigest> digests) {
    SkinBState& b = skin_b();
    if (digests.empty())
        b.digests.assign(std::begin(kShippedSkinBSources), std::end(kShippedSkinBSources));
    else
        b.digests.assign(digests.begin(), digests.end());
    // A remembered copy would otherwise still be accepted by comparison, without its digest being
    // held against the new list. An emptied copy also fails the size test that guards the write
    // watch's shortcut.
    for (std::vector<uint8_t>& copy : b.remembered) copy.clear();
}

} // namespace nx::nvn::replay
