#include "nx/pace/actor_smoother.h"

#include "nx/core/env_switch.h"
#include "nx/pace/actor_yaw.h"
#include "nx/pace/clock.h"
#include "nx/pace/fp_guard.h"
#include "nx/pace/guarded_access.h"
#include "nx/pace/instance_sequence.h"
#include "nx/pace/motion_subject.h"
#include "nx/pace/thread_state.h"

#include <cstring>
#include <new>

namespace nx::pace {

namespace {

using namespace actor_layout;

bool c02_translation_enabled() {
    // switch VORELIN_C02_TRANSLATION [on]: Player 1's movement is smoothed
    // between 30 Hz ticks; any value but exactly "1" (an empty one too) turns
    // it off.
    static const bool on = env::on_when_absent_or_exactly_one("VORELIN_C02_TRANSLATION");
    return on;
}

bool c04_translation_enabled() {
    // switch VORELIN_C04_TRANSLATION [on]: The companion's movement is
    // smoothed between 30 Hz ticks; any value but exactly "1" (an empty one
    // too) turns it off.
    static const bool on = env::on_when_absent_or_exactly_one("VORELIN_C04_TRANSLATION");
    return on;
}

bool p1_facing_enabled() {
    // switch VORELIN_P1_FACING [on]: Player 1's turns are smoothed between
    // 30 Hz ticks along with its movement (only while
    // VORELIN_C02_TRANSLATION is on); any value but exactly "1" turns it off.
    static const bool on = env::on_when_absent_or_exactly_one("VORELIN_P1_FACING");
    return on;
}

bool companion_facing_enabled() {
    // switch VORELIN_COMPANION_FACING [on]: The companion's turns are
    // smoothed between 30 Hz ticks along with its movement (only while
    // VORELIN_C04_TRANSLATION is on); any value but exactly "1" turns it off.
    static const bool on = env::on_when_absent_or_exactly_one("VORELIN_COMPANION_FACING");
    return on;
}

bool smoothable_word(PacingWord word) {
    return pacing_short_frame(word) && pacing_fraction_bits(word) < kFractionOneBits;
}

bool read_position(uint64_t address, float out[3]) {
    return guarded_guest_read(address, out, 3 * sizeof(float));
}

bool equal3(const float a[3], const float b[3]) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

bool c02_qa_enabled() {
    // The graphics layer reads the same switch for its own counter lines;
    // its description is there.
    static const bool on = env::on_when_exactly_one("VORELIN_C02_TRANSLATION_QA");
    return on;
}

bool c04_qa_enabled() {
    // switch VORELIN_C04_TRANSLATION_QA [off]: With exactly "1", the
    // companion's smoothing decisions are written to c04-translation-qa.csv
    // and its counters to standard error once c04-capture.marker appears in
    // the working folder.
    static const bool on = env::on_when_exactly_one("VORELIN_C04_TRANSLATION_QA");
    return on;
}

QaNames qa_names(ActorSmoother::Instance instance) {
    if (instance == ActorSmoother::kC02)
        return {"c02-capture.marker", "c02-translation-qa.csv", "[c02-translation]"};
    return {"c04-capture.marker", "c04-translation-qa.csv", "[c04-translation]"};
}

ActorBindRecord& bind_record(ActorSmoother::Instance instance) {
    return pace_thread_state().actor_bind[instance];
}

} // namespace

ActorSmoother::ActorSmoother(Instance instance)
    : instance_(instance),
      enabled_(instance == kC02 ? c02_translation_enabled() : c04_translation_enabled()),
      qa_(instance == kC02 ? c02_qa_enabled() : c04_qa_enabled(), qa_names(instance)) {
    reset_locked();
    s_.counters = ActorCounters{};
}

bool ActorSmoother::facing_enabled() const {
    return enabled() && (instance_ == kC02 ? p1_facing_enabled() : companion_facing_enabled());
}

bool ActorSmoother::capture(uint64_t actor, ActorSnapshot* out) const {
    return instance_ == kC02 ? capture_player(out) : capture_companion(actor, out);
}

bool ActorSmoother::smoothing_frame(PacingWord raw) {
    uint32_t pause = 0;
    return presentation_flag() == 1 && smoothable_word(raw) &&
           smoothable_word(pacing_word_for_renderer()) &&
           guarded_guest_read(kPauseWord, &pause, sizeof pause) && (pause & 1) == 0;
}

bool ActorSmoother::short_frames(PacingWord raw) const {
    return pacing_short_frame(raw) && pacing_short_frame(pacing_word_for_renderer()) &&
           presentation_flag() == 1;
}

void ActorSmoother::reset_once_smoothing_ended() {
    if (pending_reset_.exchange(0, std::memory_order_acq_rel) == 0) return;
    FloatingPointGuard fp;
    reset();
}

bool ActorSmoother::settle_after_smoothing(PacingWord raw) {
    if (short_frames(raw)) {
        pending_reset_.store(1, std::memory_order_relaxed);
        return true;
    }
    stand_down();
    return false;
}

void ActorSmoother::reset() {
    std::lock_guard<std::mutex> hold(lock_);
    reset_locked();
}

void ActorSmoother::reset_locked() {
    const uint64_t held = s_.held_model;
    const uint64_t sequence = s_.sequence;
    const ActorCounters counters = s_.counters;
    s_ = ActorSmootherState{};
    s_.held_model = held;
    s_.sequence = sequence;
    s_.counters = counters;
    s_.tracker = fresh_position_tracker();
    for (PublishedState& entry : s_.history) entry.tracker = fresh_position_tracker();
    rigid_.clear();
    clear_uploads_locked();
    bind_record(instance_) = ActorBindRecord{};
    pace_thread_state().actor_publish[instance_] = ActorPublishRecord{};
    ++s_.counters.resets;
}

bool ActorSmoother::claim_lifetime(const ActorSnapshot& snapshot, PacingWord raw,
                                   bool publication) {
    FloatingPointGuard fp;
    std::lock_guard<std::mutex> hold(lock_);
    return claim_locked(snapshot, raw, publication);
}

bool ActorSmoother::claim_locked(const ActorSnapshot& snapshot, PacingWord raw, bool publication) {
    if (snapshot.model == s_.held_model) {
        // A reset or teleported object starts afresh only from its own next
        // position write, never from whatever a render hook saw of it.
        if (!publication) return false;
        s_.held_model = 0;
    }
    if (s_.lifetime.active && s_.lifetime.snapshot == snapshot) return true;

    reset_locked();
    s_.lifetime.snapshot = snapshot;
    s_.lifetime.id = next_sequence(s_.sequence);
    s_.lifetime.active = 1;
    float position[3];
    if (!read_position(snapshot.model + kModelPosition, position) ||
        compare_publication(s_.tracker, s_.lifetime.id, position, position, raw) ==
            kPublicationInvalid) {
        reset_locked();
        return false;
    }
    std::memcpy(s_.last_published_position, position, sizeof position);
    PublishedState& head = s_.history[0];
    head.tracker = s_.tracker;
    std::memcpy(head.position, position, sizeof position);
    head.word = raw;
    head.sequence = next_sequence(s_.sequence);
    head.valid = 1;
    // The heading the lifetime starts at: a restart of the yaw tracker.
    float q[4];
    double yaw = 0;
    if (guarded_guest_read(snapshot.model + kModelRotation, q, sizeof q) &&
        ActorYawFromQuaternion(q[0], q[1], q[2], q[3], &yaw))
        update_yaw(s_.yaw, s_.lifetime.id, yaw, yaw, raw);
    ++s_.counters.resets;
    return true;
}

void ActorSmoother::commit_locked(PacingWord word, const float position[3]) {
    s_.last_published_word = word;
    for (SlotCorrection& c : s_.corrections) c = SlotCorrection{};
    for (int i = kHistoryDepth - 1; i > 0; --i) s_.history[i] = s_.history[i - 1];
    PublishedState& head = s_.history[0];
    head.tracker = s_.tracker;
    std::memcpy(head.position, position, sizeof head.position);
    head.word = word;
    head.sequence = next_sequence(s_.sequence);
    head.valid = 1;
}

void ActorSmoother::on_bind(uint64_t model, uint64_t source, uint64_t return_address,
                            uint64_t mode) {
    if (!enabled()) return;
    FloatingPointGuard fp;
    bind_record(instance_).valid = 0;
    const PacingWord raw = pacing_word();
    if (!settle_after_smoothing(raw)) return;
    if (!smoothing_frame(raw)) {
        reset();
        return;
    }
    // Only the tick's own movement write; the game's other position writes
    // (placement, warps, cut-scenes) are not motion to smooth.
    if (return_address != kPositionCallSite || mode >= 2) return;
    uint64_t actor = 0;
    if (instance_ == kC04) {
        actor = current_motion_subject();
        if (actor == 0) return;
    }
    ActorSnapshot snapshot;
    float old_position[3], requested[3];
    if (!capture(actor, &snapshot) || snapshot.model != model ||
        !read_position(model + kModelPosition, old_position) ||
        !read_position(source + 16, requested))
        return;

    std::lock_guard<std::mutex> hold(lock_);
    if (!claim_locked(snapshot, raw, true)) return;
    ActorBindRecord& record = bind_record(instance_);
    record.snapshot = snapshot;
    std::memcpy(record.old_position, old_position, sizeof old_position);
    std::memcpy(record.requested, requested, sizeof requested);
    record.lifetime = s_.lifetime.id;
    record.word = raw;
    record.valid = 1;
}

int ActorSmoother::on_publication(uint64_t model) {
    if (!enabled()) return -1;
    FloatingPointGuard fp;
    ActorBindRecord& slot = bind_record(instance_);
    const ActorBindRecord record = slot;
    slot.valid = 0;
    if (!record.valid || record.snapshot.model != model || pacing_word() != record.word) return -1;
    ActorSnapshot fresh;
    float stored[3];
    // The write must have landed as asked, on the same chain: another
    // thread may have replaced the model or moved it in between.
    if (!capture(record.snapshot.actor, &fresh) || !(fresh == record.snapshot) ||
        !read_position(model + kModelPosition, stored) || !equal3(stored, record.requested))
        return -1;

    std::lock_guard<std::mutex> hold(lock_);
    if (!s_.lifetime.active || s_.lifetime.id != record.lifetime ||
        !(s_.lifetime.snapshot == fresh))
        return -1;
    const PublicationResult result = compare_publication(
        s_.tracker, s_.lifetime.id, record.old_position, record.requested, record.word);
    std::memcpy(s_.last_published_position, record.requested, sizeof record.requested);
    ++s_.counters.published;
    if (result != kPublicationInvalid) {
        float delta[3];
        for (int i = 0; i < 3; ++i) delta[i] = record.requested[i] - record.old_position[i];
        const uint64_t flags = static_cast<uint64_t>(result);
        qa_row("publication_old", record.word, fresh, s_.lifetime.id, QaCapture::kNoSlot, 0, 0,
               record.old_position, delta, flags);
        qa_row("publication_new", record.word, fresh, s_.lifetime.id, QaCapture::kNoSlot, 0, 0,
               record.requested, delta, flags);
    }
    switch (result) {
    case kPublicationInvalid:
        reset_locked();
        break;
    case kPublicationRestarted:
        // A jump in position is no turn to smooth across either.
        s_.yaw = YawTracker{};
        s_.represented = 0;
        commit_locked(record.word, stored);
        break;
    case kPublicationAdvanced:
    case kPublicationRevised:
        // A new tick's position lets the render side try again; a revision
        // within the same word does not.
        if (record.word != s_.last_published_word) s_.represented = 0;
        commit_locked(record.word, stored);
        if (result == kPublicationRevised) ++s_.counters.coalesced;
        break;
    case kPublicationUnchanged:
        break;
    }
    return result;
}

void ActorSmoother::on_object_reset(uint64_t model) {
    if (model == 0 || !enabled()) return;
    FloatingPointGuard fp;
    std::lock_guard<std::mutex> hold(lock_);
    if (s_.lifetime.active && s_.lifetime.snapshot.model == model) {
        s_.held_model = model;
        reset_locked();
        return;
    }
    // Only player 1's render hooks may start a lifetime, so only its model
    // needs holding while no lifetime is active.
    ActorSnapshot fresh;
    if (instance_ == kC02 && capture_player(&fresh) && fresh.model == model) s_.held_model = model;
}

ActorSmootherState ActorSmoother::state() const {
    std::lock_guard<std::mutex> hold(lock_);
    return s_;
}

ActorSmoother& c02_smoother() {
    static ActorSmoother* const instance = new ActorSmoother(ActorSmoother::kC02);
    return *instance;
}

ActorSmoother& c04_smoother() {
    static ActorSmoother* const instance = new ActorSmoother(ActorSmoother::kC04);
    return *instance;
}

void motion_hooks_bind(uint64_t model, uint64_t source, uint64_t return_address, uint64_t mode) {
    c02_smoother().on_bind(model, source, return_address, mode);
    c04_smoother().on_bind(model, source, return_address, mode);
}

void motion_hooks_publication(uint64_t model) {
    c02_smoother().on_publication(model);
    c04_smoother().on_publication(model);
}

} // namespace nx::pace
