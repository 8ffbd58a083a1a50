/*
 * Keeps the model records, the mirror's slots and the angle smoother in step with guest objects,
 * and answers the facing update with a smoothed or unchanged angle. A link walk reads an
 * instance's identity, stores it and captures its slot; the facing update then uses up a refresh
 * of that capture and smooths from it. Bindings go by owner, so a new file or a failed attachment
 * check releases what that owner's instances had. This state is shared under the mirror lock, and
 * the two hooks that give up the lock to walk guest memory check afterwards that their stamps or
 * key still hold.
 */
#include "nx/fast/mirror_hooks.h"

#include "nx/fast/angle_smoother.h"
#include "nx/fast/model_attachment.h"
#include "nx/fast/model_mirror.h"
#include "nx/pace/thread_state.h"

#include <bit>
#include <cmath>
#include <mutex>

namespace nx::fast {

namespace {

using Lock = std::unique_lock<MirrorLock>;
// Tested in the facing update's word: 0x80000005 is a fast frame, while 0x00000005 is a tick, or a
// hold when the frame time is zero.
constexpr uint64_t kFastBit = uint64_t{1} << 31;

// Smoother entries are kept apart from the slots, so the instances a purge reports must be passed
// on here or their old angles would outlive the slot.
void drop_all(const PurgedInstances& purged) {
    for (size_t i = 0; i < purged.count; ++i) drop_smoother_entries(purged.items[i]);
}

void purge_and_drop(uint64_t instance) {
    drop_all(purge_instance(instance));
    drop_smoother_entries(instance);
}

// The instance goes back to claimed with a new change stamp: whatever any
// holder kept of it is now stale.
void purge_and_restamp(uint64_t instance) {
    purge_and_drop(instance);
    restamp_model_record(instance);
}

// Instances are found in two ways: by the owner in a valid slot's key, and through the owner's
// records, which can also reach instances without a slot.
void release_slots_and_smoother(uint64_t owner) {
    for (MirrorSlot& slot : character_model_mirror().slots)
        if (slot.valid == 1 && slot.key.identity.owner == owner)
            purge_and_drop(slot.key.identity.instance);
    const auto owned = collect_owned_instances(owner);
    for (size_t i = 0; i < owned.count; ++i) drop_smoother_entries(owned.items[i]);
}

void release(uint64_t owner) {
    release_slots_and_smoother(owner);
    release_owner_records(owner);
}

uint64_t kind_address(const ModelIdentity& identity) {
    switch (identity_kind(identity)) {
    case 1:
        return kKindAddressFirst;
    case 2:
        return kKindAddressSecond;
    default:
        return 0;
    }
}

bool guest_word(uint64_t address, uint64_t& out) {
    out = 0;
    return read_guest(address, &out, sizeof out);
}

// The object's class and numbers still those of its second-kind row.
bool second_kind_object_matches(uint64_t object, const KnownModelFile& row) {
    uint64_t cls = 0;
    int32_t numbers[3] = {};
    return guest_word(object, cls) && cls == kOwnerClass &&
           read_guest(object + kOwnerNumbers, numbers, sizeof numbers) &&
           numbers[0] == row.number && numbers[1] == row.variant && numbers[2] == row.form;
}

bool words_unchanged(uint64_t object, uint64_t word16, uint64_t word1120, uint64_t word1072) {
    uint64_t a, b, c;
    return guest_word(object + 16, a) && a == word16 && guest_word(object + 1120, b) &&
           b == word1120 && guest_word(object + 1072, c) && c == word1072;
}

// The mask takes off the sign bit, so plus zero (0x00000000) and minus zero (0x80000000) both
// count; comparing the raw bits with 0 would miss the second.
bool is_zero_time(uint32_t bits) {
    return (bits & 0x7fffffffu) == 0;
}

// A tick ends a smoothing run: with the step count back at 0, the next smoothed frame writes its
// own word as the first of a new run.
void record_tick(uint64_t instance, uint64_t word, uint32_t current) {
    if (MirrorSlot* slot = find_slot(instance)) {
        slot->last_word = word;
        slot->outcome = 0;
        slot->angle_before = slot->angle_after = current;
        slot->first_smoothed_word = 0;
        slot->smoothed_steps = 0;
    }
}

// The angle comes back unchanged on every path; the work is in the bookkeeping. A frame time that
// is not finite and positive, or an identity that does not fit the owner and kind, restamps the
// record, while a good tick clears the smoother so that smoothing starts anew.
uint32_t tick_step(uint64_t instance, uint64_t owner, uint64_t kind, uint64_t word,
                   uint32_t current, uint32_t frame_time) {
    const float seconds = std::bit_cast<float>(frame_time);
    PairStamps stamps;
    CaptureKey key;
    const ModelIdentity* identity = stored_model_identity(instance);
    if (!(std::isfinite(seconds) && seconds > 0.0f) || !pair_stamps(instance, owner, stamps) ||
        !identity || !make_capture_key(*identity, key) || identity->owner != owner ||
        kind_address(*identity) != kind) {
        purge_and_restamp(instance);
        return current;
    }
    // A tick spends the refresh, so the fast frames after it wait for the
    // link hook to read the model again.
    uint64_t refresh = 0;
    if (current_capture_key(instance, key, refresh)) {
        CaptureKey spent;
        if (!consume_refresh(key, refresh, key.identity, spent)) {
            purge_and_restamp(instance);
            return current;
        }
    }
    drop_smoother_entries(instance);
    record_tick(instance, word, current);
    return current;
}

} // namespace

// An instance made at an address used before must not inherit the old one's slot or angles, so the
// purge comes before the claim.
void mirror_track_object(uint64_t instance) {
    Lock lock(mirror_lock());
    purge_and_drop(instance);
    claim_model_record(instance);
}

void mirror_forget_object(uint64_t instance) {
    Lock lock(mirror_lock());
    purge_and_drop(instance);
    free_model_record(instance);
}

void mirror_restamp_object(uint64_t instance) {
    Lock lock(mirror_lock());
    purge_and_restamp(instance);
}

void mirror_restamp_member_owner(uint64_t inner) {
    // Subtracting 16 from a smaller value would wrap round to the top of the address range; 16
    // itself passes and gives instance 0.
    if (inner <= 15) return;
    Lock lock(mirror_lock());
    purge_and_restamp(inner - 16);
}

void mirror_release_owner(uint64_t owner) {
    Lock lock(mirror_lock());
    release(owner);
}

void mirror_bind_gfs_file(uint64_t object, uint64_t resource, uint64_t name_address, int32_t number,
                          int32_t variant, int32_t form) {
    // The name is checked in guest memory before the lock is taken, so other hooks need not wait
    // for it. An unconfirmed file is still bound, with the result handed on.
    const bool confirmed =
        first_kind_file_confirmed(&read_guest, name_address, number, variant, form);
    Lock lock(mirror_lock());
    release_slots_and_smoother(object);
    bind_first_kind_file(object, resource, number, variant, form, confirmed);
}

uint64_t mirror_bind_gmd_file(uint64_t object, uint64_t name_address) {
    Lock lock(mirror_lock());
    release_slots_and_smoother(object);
    bind_second_kind_file(object, second_kind_file_row(&read_guest, object, name_address));
    return second_kind_token(object);
}

void mirror_attach_to_model(uint64_t object, uint64_t attachment, uint64_t token) {
    Lock lock(mirror_lock());
    const KnownModelFile* row = second_kind_row(object);
    // An object without a second-kind row has no binding to check and is left alone; from here on
    // a failed check releases the object.
    if (!row) return;
    uint64_t word16 = 0;
    if (second_kind_object_matches(object, *row) && guest_word(object + 16, word16) &&
        word16 == attachment && set_attachment(object, attachment, token))
        return;
    release(object);
}

// A mismatch gives 0 and releases nothing, unlike the same checks in mirror_update_attachment,
// where a failure drops the whole binding.
uint64_t mirror_matches_attachment(uint64_t object, uint64_t word16, uint64_t word1120,
                                   uint64_t word1072) {
    Lock lock(mirror_lock());
    const KnownModelFile* row = second_kind_row(object);
    uint64_t attachment = 0;
    if (!row || !second_kind_object_matches(object, *row) || !guest_word(object + 16, attachment) ||
        !attachment_matches(object, attachment) ||
        !words_unchanged(object, word16, word1120, word1072))
        return 0;
    return second_kind_token(object);
}

void mirror_update_attachment(uint64_t object, uint64_t resource, uint64_t token, uint64_t word16,
                              uint64_t word1120, uint64_t word1072) {
    Lock lock(mirror_lock());
    const KnownModelFile* row = second_kind_row(object);
    if (!row) return;
    uint64_t attachment = 0, stored = 0;
    // A token of 0 is refused by itself, since an unbound object's token is 0 as well and would
    // compare equal. The object is checked afresh because an earlier answer from
    // mirror_matches_attachment was given under a lock since released.
    if (token != 0 && token == second_kind_token(object) &&
        second_kind_object_matches(object, *row) && guest_word(object + 16, attachment) &&
        attachment_matches(object, attachment) &&
        words_unchanged(object, word16, word1120, word1072) &&
        guest_word(object + kOwnerResource, stored) && stored == resource &&
        set_binding_data(object, resource, token))
        return;
    release(object);
}

void mirror_link_objects(uint64_t owner, uint64_t instance, uint64_t node, uint64_t list_end) {
    Lock lock(mirror_lock());
    PairStamps stamps;
    if (!pair_stamps(instance, owner, stamps)) {
        purge_and_restamp(instance);
        return;
    }
    // The walk reads many guest words; other threads' hooks may run
    // meanwhile, and the stamps tell afterwards whether one did.
    lock.unlock();
    ModelIdentity fresh;
    const bool read = read_model_identity(&read_guest, owner, instance, node, list_end, fresh);
    lock.lock();
    if (!read || !pair_stamps_unchanged(instance, owner, stamps)) {
        purge_and_restamp(instance);
        return;
    }
    // The old key has to be made before store_model_identity puts the fresh identity in place, or
    // there would be no former stamps to compare.
    CaptureKey old_key;
    const ModelIdentity* stored = stored_model_identity(instance);
    const bool had_key = stored && make_capture_key(*stored, old_key);
    CaptureKey key;
    if (!store_model_identity(fresh) || !make_capture_key(fresh, key)) {
        purge_and_restamp(instance);
        return;
    }
    if (!had_key || old_key.identity_stamp != key.identity_stamp ||
        old_key.change_stamp != key.change_stamp)
        drop_smoother_entries(instance);
    // The stamp is copied out because capture_model may rewrite the slot that this pointer leads
    // to.
    const MirrorSlot* before = find_slot(instance);
    const uint64_t slot_stamp = before ? before->slot_stamp : 0;
    if (!capture_model(key)) {
        drop_smoother_entries(instance);
        return;
    }
    const MirrorSlot* after = find_slot(instance);
    if (before && (!after || after->slot_stamp != slot_stamp)) drop_smoother_entries(instance);
}

// The cases are sorted in order: wrong kind, paused or low rate, tick, then the smoothed path for
// a fast frame or a hold. Where a check fails, the game's current angle goes back unchanged.
uint32_t mirror_refresh_object(uint64_t instance, uint64_t owner, uint64_t kind, uint64_t word,
                               uint32_t target, uint32_t current, uint32_t factor, uint32_t paused,
                               uint32_t high_rate, uint32_t frame_time) {
    if (kind != kKindAddressFirst && kind != kKindAddressSecond) return current;
    Lock lock(mirror_lock());
    if (kind == kKindAddressSecond) {
        const ModelIdentity* identity = stored_model_identity(instance);
        if (!identity || identity->owner != owner || identity_kind(*identity) != 2) {
            purge_and_restamp(instance);
            return current;
        }
    }
    const bool fast = (word & kFastBit) != 0;
    const bool hold = paused == 0 && !fast && high_rate == 1 && is_zero_time(frame_time);
    if (paused == 1 || high_rate == 0) {
        purge_and_restamp(instance);
        return current;
    }
    // A hold has to be told apart before this point: tick_step would take its zero frame time for
    // a bad one and restamp the record.
    if (!fast && !hold) return tick_step(instance, owner, kind, word, current, frame_time);

    CaptureKey key;
    uint64_t refresh = 0;
    if (!current_capture_key(instance, key, refresh)) return current;
    if (key.identity.owner != owner || kind_address(key.identity) != kind) {
        purge_and_restamp(instance);
        return current;
    }
    // Copied while locked; the walk below runs unlocked, and consume_refresh then gets the key and
    // refresh value from before it.
    const uint64_t node = key.identity.node, list_end = key.identity.list_end;
    lock.unlock();
    ModelIdentity fresh;
    const bool read = read_model_identity(&read_guest, owner, instance, node, list_end, fresh);
    lock.lock();
    CaptureKey confirmed_key;
    if (!read || kind_address(fresh) != kind ||
        !consume_refresh(key, refresh, fresh, confirmed_key)) {
        purge_and_restamp(instance);
        return current;
    }
    if (!confirm_slot(confirmed_key)) {
        drop_smoother_entries(instance);
        return current;
    }
    const SmootherKey smoother = smoother_key(confirmed_key);
    const bool existed = angle_smoother().find(smoother) != nullptr;
    const uint32_t result = smooth_model_angle(smoother, word, target, current, factor, frame_time);
    const bool exists = angle_smoother().find(smoother) != nullptr;
    // 0 means no entry remains, 3 a hold, 1 a new entry and 2 a continued one. The missing entry
    // is tested first, so a hold that leaves none is recorded as 0.
    const int32_t outcome = !exists ? 0 : hold ? 3 : !existed ? 1 : 2;
    if (MirrorSlot* slot = find_slot(instance)) {
        slot->last_word = word;
        slot->outcome = outcome;
        slot->angle_before = current;
        slot->angle_after = result;
        if (outcome == 0) {
            slot->first_smoothed_word = 0;
            slot->smoothed_steps = 0;
        } else {
            if (slot->smoothed_steps == 0) slot->first_smoothed_word = word;
            ++slot->smoothed_steps;
        }
    }
    return result;
}

void forget_scene_object(uint64_t object) {
    // The search goes on after a match, so duplicate records of the object are cleared as well.
    for (pace::PositionSmoothingRecord& record : pace::pace_thread_state().position_smoothing)
        if (record.key == object) record.valid = 0;
}

void mirror_purge_by_pair(int32_t code, uint64_t object) {
    Lock lock(mirror_lock());
    drop_all(attachment_event(code, object));
}

void mirror_purge_by_triple(uint64_t first, uint64_t second, uint64_t third) {
    Lock lock(mirror_lock());
    drop_all(purge_members(first, second, third));
}

} // namespace nx::fast
