// Gates of the player character's logic, where running it at the
// presentation rate shows most: its action steps held to ticks, its position
// shown between the last two tick positions, the action objects that may
// only advance on ticks, and per-object caches that freeze the results of
// one guest call between ticks. Called by the patches woven into the
// player's functions, on the guest thread that runs them; guest objects are
// passed as their addresses.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/pace/thread_state.h"

#include <cstdint>

namespace nx::pace {

// The game's objects and class words these gates test.
inline constexpr uint64_t kPlayerHolder = 0x7000ccadf0;     // pointer; the actor at +8 (or +0)
inline constexpr uint64_t kSceneState = 0x7000cca5d8;       // pointer; its +1640 the scene object
inline constexpr uint64_t kControlledObject = 0x7000ccaca0; // the registered controlled object
inline constexpr uint64_t kPlayerActorClass = 0x7000abff90;
inline constexpr uint64_t kControlledObjectClass = 0x7000abff40;
inline constexpr uint64_t kActionObjectClass = 0x7000ac05c0;
inline constexpr uint64_t kTickCachedFunction = 0x70002f38a0;

// The holds of the player actor's action steps: 1 = hold this step.
uint32_t hold_action_group_between_ticks(uint64_t actor);
uint32_t hold_action_129_between_ticks(uint64_t actor);
uint32_t hold_action_13_between_ticks(uint64_t actor);
uint32_t hold_action_21_between_ticks(uint64_t actor);
uint32_t hold_substate_between_ticks(uint64_t actor);
uint32_t actor_is_player_or_free(uint64_t actor);

// 1: the player's update keeps the previous value of the controlled object
// instead of integrating a new one.
uint32_t hold_player_object_between_ticks(uint64_t object, uint64_t scene);

// The calling thread's record for call site `which` (0 or 1) of the player's update.
PlayerInterpolationRecord* player_interpolation_record(uint32_t which);

// Rewrites the guest position (three floats) with the player's position
// between its last two tick positions; 1 when it did.
uint32_t interpolate_player_position(PlayerInterpolationRecord* record, uint64_t player,
                                     uint64_t scene, uint32_t blocking, uint32_t tick_frame,
                                     uint64_t pacing, uint32_t pacing_active, uint32_t pause_bit,
                                     float limit, float* position);

// The action table of the calling thread.
uint32_t action_slot_valid(uint64_t action, uint64_t actor);
uint64_t action_slot_enter(uint64_t action, uint64_t actor); // answers the previous pending
void action_slot_set_pending(uint64_t action);
void action_slot_forget(uint64_t action);
ActionSlot* action_slot_find(uint64_t actor);
uint32_t action_step_gate(uint64_t actor);
uint32_t action_step_gate_value(uint64_t actor, int32_t step);

// The results of the eight calls of one object's per-frame update, kept
// from its last tick.
struct ObjectTickCache {
    uint64_t key; // the object; 0: free
    uint64_t generation;
    uint64_t results[8][7]; // X0, X8..X13 per call
    uint32_t valid_mask;
    uint32_t fresh_mask; // computed in this pass
    uint32_t enabled;
    uint32_t tick_flag;
};

inline constexpr uint32_t kObjectTickCaches = 16;

ObjectTickCache* claim_object_tick_cache(uint64_t object);
void forget_object_tick_cache(uint64_t object);
// At the entry of the object's update: its record (null when it has none),
// marked for this pass.
ObjectTickCache* enter_object_tick_cache(uint64_t object);
// In place of the update's call `index` (0..7) of the cached guest function.
void tick_cached_call(ObjectTickCache* record, GuestContext* ctx, uint32_t index);

uint64_t object_tick_cache_generation();
void reset_object_tick_caches_for_testing();

} // namespace nx::pace
