// Object-change marks and the object history. Every recorded change of a
// texture object or of a texture-pool or sampler-pool slot is numbered with a
// mark and remembers what was there before; a replay runs at a mark, and
// lookups at that mark see the objects and slots as they were when the
// replayed lists were recorded. Entries are pruned as replay advances.
#pragma once

#include "nx/nvn/entry/graphics_object.h"

#include <cstdint>

namespace nx::nvn {

inline constexpr uint64_t kAllMarks = ~uint64_t{0};
// Synthetic copies live at and above this address; they have no history.
inline constexpr uint64_t kSyntheticObjectBase = 0xE000000000000000ull;

inline constexpr uint32_t kTextureSlotBytes = 48;
inline constexpr uint32_t kSamplerSlotBytes = 64;

struct TextureSlot {
    uint8_t bytes[kTextureSlotBytes];
};
struct SamplerSlot {
    uint8_t bytes[kSamplerSlotBytes];
    uint32_t extra; // the extra word of the slot record
};

// Starts at 1.
uint64_t current_mark();
// Moves the current mark on by one and returns the new value.
uint64_t advance_mark();
// Starts at all ones: none (everything consumed).
uint64_t replayed_mark();
void set_replayed_mark(uint64_t mark);

// Around the replay of one submission; the submission mark is the highest
// change mark among its lists (0 when none). Begin fixes the replayed mark
// (it never goes back), reclaims what replay has passed and gives the
// calling thread its replay mark and a fresh replay serial.
void begin_replay_marks(uint64_t submission_mark);
void end_replay_marks();

// Recording, with the registry lock held exclusively; each is one new mark.
// Before a texture at the address is re-initialised or finalised, or a
// texture is registered with a copy.
void record_object_change(uint64_t guest_address);
void record_texture_slot_change(uint64_t pool, uint32_t slot, const TextureSlot& previous);
void record_sampler_slot_change(uint64_t pool, uint32_t slot, const SamplerSlot& previous);

// Lookups at a mark, with the registry lock held shared.
Object* lookup_object_at_mark(uint64_t guest_address, uint64_t mark);
bool object_was_live_at_mark(uint64_t guest_address, uint64_t mark, const Object* object);
// True when the history supplied the slot (copied to out); false when the
// current slot applies.
bool texture_pool_slot_at_mark(uint64_t pool, uint32_t slot, uint64_t mark, TextureSlot& out);
bool sampler_pool_slot_at_mark(uint64_t pool, uint32_t slot, uint64_t mark, SamplerSlot& out);

// Drops every entry at or below the mark (lock held exclusively).
void prune_object_history(uint64_t mark);

// Diagnostics and tests.
struct ObjectHistoryCounts {
    uint64_t object_keys;
    uint64_t texture_slot_keys;
    uint64_t sampler_slot_keys;
    uint64_t entries;                  // in all three histories
    uint64_t texture_lookups_resolved; // resolved differently from the registry
    uint64_t slot_lookups_resolved;    // texture-pool slots supplied by the history
};
ObjectHistoryCounts object_history_counts();

} // namespace nx::nvn
