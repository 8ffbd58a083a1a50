// Palettes of two recognised skins smoothed between the game's 30 Hz ticks:
// on a fast frame the palette of each on-screen instance is replaced by one
// interpolated between the palettes of its last two ticks at the frame's
// fraction, so the character moves on every presented frame.
//
// Skin A (65 matrices, 3,384 vertices) goes through a tracker that keeps one
// record per instance, matched from frame to frame by the palette binding's
// address and the root's place; its skeleton is blended about its root
// (matrix 7) so the limbs keep their pose relative to it. Skin B (28
// matrices over a known 80-byte source) goes through the slot table and
// slot history.
//
// Both entries read the frame number and pacing word of the submission being
// replayed, and set the dispatch's substitution mark whenever they hand back
// other bytes than they were given. A returned palette stays valid until the
// entry's next call. Replay thread only, unlocked.
#pragma once

#include "nx/core/motion_tables.h"
#include "nx/core/pacing_word.h"
#include "nx/skin/slot_palette_history.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace nx::nvn::replay {

inline constexpr uint64_t kSkinAPaletteBytes = 4160;
inline constexpr uint32_t kSkinAMatrices = 65;
inline constexpr uint32_t kSkinAVertices = 3384;
inline constexpr uint32_t kSkinARoot = 7;
inline constexpr uint64_t kSkinBPaletteBytes = 1792;
inline constexpr uint64_t kSkinBSlotKey = 0x0C001011;

// What the blend of one pair of ticks keeps from frame to frame, since only
// the fraction changes between them: each matrix's pose relative to its
// tick's root, and the checks of the two palettes.
struct SkeletonBlendPlan {
    bool valid = false;      // made for the history's present pair of ticks
    bool finite = false;     // every row of both ticks finite
    bool same = false;       // the two ticks byte for byte equal
    bool poses = false;      // the relative poses below are made
    bool rigid_root = false; // both roots invertible
    std::array<nx::fast::ModelTransform, kSkinAMatrices> local_previous{}, local_current{};
    std::array<uint8_t, kSkinAMatrices> local_ok{};
};

struct PaletteAlias {
    uint64_t identity = 0;
    uint64_t frame = 0;
};

struct TrackedPalette {
    uint64_t id = 0;
    uint64_t frame = nx::fast::kNoFrame; // the frame of the last update
    uint64_t identity = 0;               // binding address of that update; 0: none
    std::array<uint8_t, kSkinAPaletteBytes> palette{};
    std::array<uint8_t, kSkinAPaletteBytes> output{};
    std::vector<PaletteAlias> aliases; // other bindings seen with this instance
    SkeletonBlendPlan blend;
};

class PaletteTracker {
public:
    // The palette to use for `palette` (4,160 bytes) bound at `identity`
    // (0: unknown) in `frame`.
    const void* track(const void* palette, uint64_t frame, nx::pace::PacingWord word,
                      uint64_t identity);
    // Every record and history gone.
    void reset();

    std::vector<std::unique_ptr<TrackedPalette>> records; // in creation order
    uint64_t next_id = 1;
    bool active = false;
    nx::fast::MotionHistoryMap history;
};

// The record `key`'s palette for `frame`, from the tracker's history: the
// input, or the history's 4,160-byte output. `plan` (may be null) is kept
// with the record across calls.
const void* interpolate_palette_history(nx::fast::MotionHistoryMap& history, uint64_t key,
                                        const void* palette, uint64_t frame,
                                        nx::pace::PacingWord word,
                                        SkeletonBlendPlan* plan = nullptr);

// 65 matrices from the previous tick's to the current's at `fraction`: the
// root (matrix 7) as a rigid motion and every other matrix blended relative
// to it, plain row blends where the root cannot carry that. False only on a
// non-finite input row.
bool interpolate_skeleton_palette(const nx::fast::ModelTransform* previous,
                                  const nx::fast::ModelTransform* current, float fraction,
                                  nx::fast::ModelTransform* output);
// The same in two steps: the plan of a pair of ticks, then each fraction's
// blend from it (which completes the plan when it first needs more).
void plan_skeleton_blend(const nx::fast::ModelTransform* previous,
                         const nx::fast::ModelTransform* current, SkeletonBlendPlan& plan);
bool blend_skeleton(const nx::fast::ModelTransform* previous,
                    const nx::fast::ModelTransform* current, float fraction,
                    SkeletonBlendPlan& plan, nx::fast::ModelTransform* output);

// The chain's skin A step: `vertices` is the dispatch's vertex count and
// `binding` the palette's GPU address.
const void* smooth_skin_palette_4160(const void* palette, uint64_t size, uint32_t vertices,
                                     uint64_t binding);

// The chain's skin B step.
const void* smooth_skin_palette_1792(const void* palette, uint64_t size, const void* source,
                                     uint64_t source_size, uint32_t vertices, uint32_t stride);
// Whether the source is one of skin B's: the last accepted copy of its
// vertex count, else its digest.
bool recognise_skin_source_1792(const void* source, uint64_t size, uint32_t vertices,
                                uint32_t stride);

struct SkinSourceDigest {
    uint32_t vertices;
    uint64_t digest; // FNV-1a 64 over the source bytes
};
// Skin B's shipped sources.
std::span<const SkinSourceDigest> skin_b_source_digests();

// The process's state, for tests: the tracker, and skin B's table, history
// and remembered sources; the digests to recognise in place of the shipped
// ones (empty: the shipped ones again), which also forgets the sources.
PaletteTracker& palette_tracker();
MotionSlotTable& skin_b_slot_table();
SlotPaletteHistory& skin_b_slot_history();
void set_skin_b_source_digests_for_testing(std::span<const SkinSourceDigest> digests);

} // namespace nx::nvn::replay
