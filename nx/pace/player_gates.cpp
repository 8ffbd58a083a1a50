/*
 * Holds pieces of the player's guest code between ticks, blends the player's position between the
 * last two tick positions, and replays cached results of one guest function. The action holds
 * share one path: a gate and identity test, then a state test of their own, then a scene test.
 * Interpolation records and the action table come from the thread's pacing state, while the object
 * caches are one table for the process. For action objects, action_slot_enter sets the pending
 * action that the step gates later look up. For caches, an object is claimed first, then entered
 * at each update, and the record from that entry is passed to its cached calls.
 */
#include "nx/pace/player_gates.h"

#include "nx/core/dispatch.h"
#include "nx/pace/gates.h"
#include "nx/pace/motion_subject.h"

#include <cmath>
#include <cstring>

namespace nx::pace {

namespace {

// Copies the bytes, so the guest address needs no alignment for T. There is no null test here:
// callers check the base address first.
template <typename T> T word(uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

// Player actor words.
constexpr uint64_t kController = 224, kActionNumber = 376, kActionKind = 396, kActionFlags = 400,
                   kStepCounter = 572, kActive = 576, kSubState = 1520;
// Scene object words.
constexpr uint64_t kScenePhase = 24, kSubPhase = 28, kSceneBlock = 40, kActionGroup = 1488;

uint64_t holder() {
    return word<uint64_t>(kPlayerHolder);
}
// Answers 0 while the holder pointer is null, so a non-null actor never matches an absent player.
uint64_t held_player(uint64_t offset) {
    const uint64_t h = holder();
    return h ? word<uint64_t>(h + offset) : 0;
}
uint64_t scene_object() {
    const uint64_t state = word<uint64_t>(kSceneState);
    return state ? word<uint64_t>(state + 1640) : 0;
}
bool scene_in_play(uint64_t scene) {
    if (!scene) return false;
    const uint32_t phase = word<uint32_t>(scene + kScenePhase);
    return phase >= 1 && phase <= 10;
}

// With the gate closed this is false and tick_due is not asked, so nothing is held.
bool between_ticks() {
    return gate_open() && tick_due() == 0;
}

// What every action hold asks before its own state test.
bool player_step_may_hold(uint64_t actor) {
    // The null test must come first, since the lines below read through the actor. Motion subjects
    // are left out of these holds.
    if (!actor || !between_ticks() || is_motion_subject(actor)) return false;
    if (word<uint64_t>(actor) != kPlayerActorClass) return false;
    const uint32_t controller = word<uint32_t>(actor + kController);
    // Controller 0 passes for now whichever actor it is; player_in_scene later requires it to be
    // one of the two held actors. Controller 1 must already be the actor at +8.
    if (!(controller == 0 || (controller == 1 && actor == held_player(8)))) return false;
    return word<uint32_t>(actor + kActive) == 1;
}

// ... and after it.
bool player_in_scene(uint64_t actor) {
    return (actor == held_player(0) || actor == held_player(8)) && scene_in_play(scene_object());
}

// The order matters: the state test runs only once the actor is known to be non-null and of the
// player class, so it may read further actor words. The scene is looked at last.
template <typename StateTest> uint32_t hold(uint64_t actor, StateTest state) {
    return player_step_may_hold(actor) &&
                   state(word<uint32_t>(actor + kActionKind), word<int32_t>(actor + kActionNumber),
                         word<uint32_t>(actor + kActionFlags)) &&
                   player_in_scene(actor)
               ? 1
               : 0;
}

bool finite(float f) {
    return std::isfinite(f);
}

} // namespace

// Kind 1 with flags 0x40 holds whatever the action number; kind 0x80000001 with flags 0x48 holds
// for four numbers only.
uint32_t hold_action_group_between_ticks(uint64_t actor) {
    return hold(actor, [](uint32_t kind, int32_t action, uint32_t flags) {
        if (kind == 1 && flags == 0x40) return true;
        if (kind != 0x80000001 || flags != 0x48) return false;
        return action == 12 || action == -1 || action == 4 || action == 13;
    });
}

// The flags must be bit 13 plus exactly one of bits 28 to 31: 0x20002000 holds, 0x30002000 does
// not.
uint32_t hold_action_129_between_ticks(uint64_t actor) {
    return hold(actor, [](uint32_t kind, int32_t action, uint32_t flags) {
        return kind == 129 && action == -1 &&
               (flags == 0x10002000 || flags == 0x20002000 || flags == 0x40002000 ||
                flags == 0x80002000);
    });
}

uint32_t hold_action_13_between_ticks(uint64_t actor) {
    return hold(actor, [](uint32_t kind, int32_t action, uint32_t flags) {
        // The shared scene test comes after this one, so the scene pointer needs its own null test
        // before its block word is read.
        const uint64_t scene = scene_object();
        return kind == 1 && action == 13 && flags == 1024 && scene &&
               word<uint32_t>(scene + kSceneBlock) == 0;
    });
}

uint32_t hold_action_21_between_ticks(uint64_t actor) {
    return hold(actor, [](uint32_t kind, int32_t action, uint32_t flags) {
        return kind == 0x200001 && action == 21 && flags == 0;
    });
}

uint32_t hold_substate_between_ticks(uint64_t actor) {
    return hold(actor, [actor](uint32_t kind, int32_t, uint32_t flags) {
        const uint32_t sub = word<uint32_t>(actor + kSubState);
        return flags == 0 && ((kind == 0x10000001 && sub == 1) ||
                              (kind == 0x40001 && (sub == 4 || sub == 5 || sub == 7)));
    });
}

// Unlike the holds, this asks neither the gate nor the scene. Controller 0 is accepted without a
// class test; controller 1 needs the player class and the place at +8.
uint32_t actor_is_player_or_free(uint64_t actor) {
    if (!actor) return 0;
    const uint32_t controller = word<uint32_t>(actor + kController);
    if (controller == 0) return 1;
    if (controller == 1 && word<uint64_t>(actor) == kPlayerActorClass)
        return actor == held_player(8) ? 1 : 0;
    return 0;
}

uint32_t hold_player_object_between_ticks(uint64_t object, uint64_t scene) {
    if (!scene || !object || !gate_open()) return 0;
    // The address is matched with the registered object before its class word is read, so an
    // unrelated object is never dereferenced.
    if (object != word<uint64_t>(kControlledObject) ||
        word<uint64_t>(object) != kControlledObjectClass)
        return 0;
    if (word<uint32_t>(object + 52) != 0 || (word<uint32_t>(object + 16) & 0x800002u) != 0)
        return 0;
    const uint64_t current = scene_object();
    // The caller's scene must be the current one, not merely a scene in play.
    if (!scene_in_play(current) || scene != current || word<uint32_t>(scene + kSceneBlock) != 0)
        return 0;
    return tick_due() == 0 ? 1 : 0;
}

// Only the low bit selects the record, so 2 gives record 0 and the index stays within the two call
// sites.
PlayerInterpolationRecord* player_interpolation_record(uint32_t which) {
    return &pace_thread_state().interpolation[which & 1];
}

// The position comes in as the game's newest value and goes out as the blend, so the record must
// keep the unblended ends itself. The shown position runs from the previous tick's position
// towards the current one as the fraction grows.
uint32_t interpolate_player_position(PlayerInterpolationRecord* record, uint64_t player,
                                     uint64_t scene, uint32_t blocking, uint32_t tick_frame,
                                     uint64_t pacing, uint32_t pacing_active, uint32_t pause_bit,
                                     float limit, float* position) {
    if (!record) return 0;
    const float f = pacing_fraction(pacing);
    const bool usable = pacing_short_frame(pacing) && blocking == 0 && player && scene &&
                        pacing_active && !pause_bit && limit > 0.0f && f < 1.0f && position &&
                        finite(position[0]) && finite(position[1]) && finite(position[2]);
    // Clearing the record here makes the next usable call start a new path, rather than blend
    // across a pause, a blocked stretch or an invalid position.
    if (!usable) {
        *record = {};
        return 0;
    }
    const uint32_t tick = pacing_tick(pacing);
    // A path goes on only for the same player and scene, in the recorded tick or the one right
    // after it. A skipped tick restarts it.
    bool follows = record->valid && record->player == player && record->scene == scene &&
                   record->extra == 0 && (tick == record->tick || tick == record->tick + 1);
    for (int i = 0; follows && i < 3; ++i) {
        const float jump = std::fabs(position[i] - record->current[i]);
        // The limit applies to each axis separately. Outside a tick frame the position must equal
        // the recorded one exactly, because a change there did not come from a tick.
        follows = jump <= limit && (tick_frame || position[i] == record->current[i]);
    }
    if (follows) {
        // A new tick moves the newest position to the start of the path. If the position did not
        // change, both ends become equal and the player is shown standing still. A further write
        // on a tick frame of the same tick replaces only the end.
        if (tick != record->tick) {
            std::memcpy(record->previous, record->current, sizeof record->previous);
            std::memcpy(record->current, position, sizeof record->current);
            record->tick = tick;
        } else if (tick_frame) {
            std::memcpy(record->current, position, sizeof record->current);
        }
    } else {
        *record = {player, scene, 0, tick, 1, {}, {}};
        // With both ends at the new position the blend returns it unchanged, so a teleport is
        // shown at once instead of as a slide.
        std::memcpy(record->previous, position, sizeof record->previous);
        std::memcpy(record->current, position, sizeof record->current);
    }
    for (int i = 0; i < 3; ++i) {
        const float p = record->previous[i], c = record->current[i];
        // Equal ends and fraction 0 return the stored value without rounding. Otherwise, with ends
        // 10 and 14 and fraction 0.25, the result is 0.75 * 10 + 0.25 * 14 = 11.
        if (f == 0.0f || p == c)
            position[i] = p;
        else
            position[i] = static_cast<float>((1.0 - f) * p + static_cast<double>(f) * c);
    }
    return 1;
}

// Checks the links both ways: the action names its actor, and the scene's action group must list
// the action at the index the action claims.
uint32_t action_slot_valid(uint64_t action, uint64_t actor) {
    if (!action || !actor) return 0;
    if (word<uint64_t>(action) != kActionObjectClass || word<uint32_t>(action + 16) != 2 ||
        word<uint64_t>(action + 8) != actor)
        return 0;
    if (word<uint64_t>(actor) != kPlayerActorClass || word<uint32_t>(actor + kController) != 9)
        return 0;
    const uint64_t scene = scene_object();
    if (!scene || word<uint32_t>(scene + kScenePhase) != 10 ||
        word<uint32_t>(scene + kSubPhase) != 4 || word<uint32_t>(scene + kSceneBlock) != 0)
        return 0;
    const uint64_t group = word<uint64_t>(scene + kActionGroup);
    if (!group || word<uint16_t>(group + 8) != 1) return 0;
    const int16_t count = word<int16_t>(group + 10);
    const int16_t index = word<int16_t>(action + 20);
    // The signed index is bounded before it becomes an offset. Index 2 with count 3 reads the
    // group's pointer at 16 + 8 * 2 = +32; index 3 is refused.
    if (count < 1 || count > 5 || index < 0 || index >= count) return 0;
    return word<uint64_t>(group + 16 + 8 * static_cast<uint64_t>(index)) == action ? 1 : 0;
}

namespace {

ActionTable& actions() {
    return pace_thread_state().actions;
}

// A step counter below 5 or going back is a new run of the action.
void note_step(ActionSlot& slot, int32_t step) {
    // Compares with the old step before it is overwritten. After 9, a 6 clears tick_seen, while a
    // second 9 keeps it.
    if (step < 5 || (slot.has_step && step < slot.last_step)) slot.tick_seen = 0;
    slot.last_step = step;
    slot.has_step = 1;
}

int32_t step_counter(uint64_t actor) {
    return word<int32_t>(actor + kStepCounter);
}

} // namespace

uint64_t action_slot_enter(uint64_t action, uint64_t actor) {
    ActionTable& table = actions();
    const uint64_t previous = table.pending;
    // Cleared before any test, so each early return leaves no action pending. The earlier value is
    // returned on every path, which lets a caller put it back with action_slot_set_pending.
    table.pending = 0;
    if (!action_slot_valid(action, actor)) return previous;
    ActionSlot* slot = nullptr;
    for (ActionSlot& s : table.slots)
        if (s.action == action) {
            slot = &s;
            break;
        }
    if (slot) {
        // The same action under another actor keeps its slot but loses its history, or the first
        // actor's tick would let the second one's step through.
        if (slot->actor != actor) {
            slot->actor = actor;
            slot->tick_seen = 0;
            slot->has_step = 0;
        }
    } else {
        for (ActionSlot& s : table.slots)
            if (s.action == 0) {
                slot = &s;
                break;
            }
        if (!slot) return previous; // all taken: this action is never held
        *slot = {action, actor, 0, 0, 0};
    }
    note_step(*slot, step_counter(actor));
    table.pending = action;
    return previous;
}

// Stores the action unchecked; action_slot_find validates it again before use.
void action_slot_set_pending(uint64_t action) {
    actions().pending = action;
}

// Leaves the pending word alone. If it still names this action, action_slot_find finds no slot and
// the step gates answer 0.
void action_slot_forget(uint64_t action) {
    for (ActionSlot& s : actions().slots)
        if (s.action == action) s = {};
}

ActionSlot* action_slot_find(uint64_t actor) {
    ActionTable& table = actions();
    // Validated again on each lookup, because the guest objects may have changed since the action
    // was entered.
    if (!action_slot_valid(table.pending, actor)) return nullptr;
    for (ActionSlot& s : table.slots)
        if (s.action == table.pending && s.actor == actor) return &s;
    return nullptr;
}

// Holds whenever it is between ticks, without regard to tick_seen. action_step_gate_value instead
// lets a run continue once it has seen a tick.
uint32_t action_step_gate(uint64_t actor) {
    ActionSlot* slot = action_slot_find(actor);
    if (!slot) return 0;
    note_step(*slot, step_counter(actor));
    return between_ticks() ? 1 : 0;
}

uint32_t action_step_gate_value(uint64_t actor, int32_t step) {
    ActionSlot* slot = action_slot_find(actor);
    if (!slot) return 0;
    // The first steps of a run pass at once, and the run is marked as not having seen a tick.
    if (step <= 4) {
        slot->tick_seen = 0;
        slot->has_step = 1;
        slot->last_step = step;
        return 0;
    }
    // Both the offered step and the actor's own counter are noted, in that order. With step 8 and
    // counter 7, the second call sees the count go back and clears tick_seen, so the step waits
    // for a tick.
    note_step(*slot, step);
    note_step(*slot, step_counter(actor));
    // Between ticks the step waits until its action has seen a tick.
    if (between_ticks() && !slot->tick_seen) return 1;
    slot->tick_seen = 1;
    return 0;
}

namespace {

// Used only from the one guest thread that runs these objects' code.
ObjectTickCache caches[kObjectTickCaches];
// Raised before use, so a claimed record has generation 1 or more and 0 belongs to free records.
uint64_t cache_generation = 0;

void clear_but_identity(ObjectTickCache& r) {
    const uint64_t key = r.key, generation = r.generation;
    r = {};
    r.key = key;
    r.generation = generation;
}

// Free records have key 0, so looking for 0 finds a free one.
ObjectTickCache* find_cache(uint64_t object) {
    for (ObjectTickCache& r : caches)
        if (r.key == object) return &r;
    return nullptr;
}

} // namespace

// Reuses the object's own record before taking a free one, so an object never has two. Answers
// null when all are taken; object 0 gets a free record back without claiming it.
ObjectTickCache* claim_object_tick_cache(uint64_t object) {
    ObjectTickCache* record = find_cache(object);
    if (!record) record = find_cache(0);
    if (!record || object == 0) return record;
    clear_but_identity(*record);
    record->key = object;
    // A repeated claim also gets a new generation, which tells it apart from the earlier claim of
    // the same address.
    record->generation = ++cache_generation;
    return record;
}

void forget_object_tick_cache(uint64_t object) {
    for (ObjectTickCache& r : caches)
        if (r.key == object) r = {};
}

ObjectTickCache* enter_object_tick_cache(uint64_t object) {
    ObjectTickCache* record = object ? find_cache(object) : nullptr;
    if (!record) return nullptr;
    const bool open = gate_open();
    // Starts the pass with nothing computed, so on a tick each call runs once and later calls with
    // the same index reuse that result.
    record->fresh_mask = 0;
    record->enabled = open ? 1 : 0;
    record->tick_flag = !open || tick_due() == 1 ? 1 : 0;
    // Results from before the gate closed must not be replayed when it opens again.
    if (!open) record->valid_mask = 0;
    return record;
}

void tick_cached_call(ObjectTickCache* record, GuestContext* ctx, uint32_t index) {
    if (!record || !record->enabled || index >= 8) {
        call_original_guest_function(ctx, kTickCachedFunction);
        return;
    }
    const uint32_t bit = 1u << index;
    uint64_t* result = record->results[index];
    // Index 3 uses bit 8. On a tick its first call runs the guest function, even with a valid
    // result, and a repeat in the same pass replays it. Between ticks a valid result is replayed,
    // and a missing one is computed.
    if ((record->valid_mask & bit) && (record->tick_flag == 0 || (record->fresh_mask & bit))) {
        ctx->x[0] = result[0];
        // Only x0 and x8 to x13 are restored. A replay has none of the function's other effects on
        // registers or memory.
        for (int r = 0; r < 6; ++r) ctx->x[8 + r] = result[1 + r];
        return;
    }
    call_original_guest_function(ctx, kTickCachedFunction);
    result[0] = ctx->x[0];
    for (int r = 0; r < 6; ++r) result[1 + r] = ctx->x[8 + r];
    record->valid_mask |= bit;
    record->fresh_mask |= bit;
}

uint64_t object_tick_cache_generation() {
    return cache_generation;
}

void reset_object_tick_caches_for_testing() {
    for (ObjectTickCache& r : caches) r = {};
    cache_generation = 0;
}

} // namespace nx::pace
