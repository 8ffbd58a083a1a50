// Facing smoothing's publication side: the game's rotation write for a
// smoothed character, judged like its position write. The heading before and
// after feeds the instance's yaw tracker; the render side then turns the
// character's matrices back along that turn in the in-between frames.
#include "nx/pace/actor_smoother.h"

#include "nx/pace/actor_yaw.h"
#include "nx/pace/clock.h"
#include "nx/pace/fp_guard.h"
#include "nx/pace/guarded_access.h"
#include "nx/pace/motion_subject.h"
#include "nx/pace/thread_state.h"

#include <cmath>

namespace nx::pace {

namespace {

using namespace actor_layout;

bool read_yaw(uint64_t address, double* yaw) {
    float q[4];
    return guarded_guest_read(address, q, sizeof q) &&
           ActorYawFromQuaternion(q[0], q[1], q[2], q[3], yaw);
}

} // namespace

void ActorSmoother::publish_actor(uint64_t model, uint64_t source) {
    ActorPublishRecord& slot = pace_thread_state().actor_publish[instance_];
    slot.valid = 0;
    if (!facing_enabled()) return;
    FloatingPointGuard fp;
    const PacingWord raw = pacing_word();
    if (!settle_after_smoothing(raw) || !smoothing_frame(raw)) return;
    uint64_t actor = 0;
    if (instance_ == kC04) {
        actor = current_motion_subject();
        if (actor == 0) return;
    }
    ActorSnapshot snapshot;
    double before = 0, requested = 0;
    // A tilted rotation (either one) is no turn about the vertical to smooth.
    if (!capture(actor, &snapshot) || snapshot.model != model ||
        !read_yaw(model + kModelRotation, &before) || !read_yaw(source + 16, &requested))
        return;

    std::lock_guard<std::mutex> hold(lock_);
    if (!claim_locked(snapshot, raw, true)) return;
    slot.snapshot = snapshot;
    slot.lifetime = s_.lifetime.id;
    slot.word = raw;
    slot.yaw_before = before;
    slot.requested_yaw = requested;
    slot.valid = 1;
}

void ActorSmoother::publish_facing(uint64_t model) {
    if (!facing_enabled()) return;
    FloatingPointGuard fp;
    ActorPublishRecord& slot = pace_thread_state().actor_publish[instance_];
    const ActorPublishRecord record = slot;
    slot.valid = 0;
    if (!record.valid || record.snapshot.model != model || pacing_word() != record.word) return;
    // The companion is known only by the update running on this thread: a
    // write made under another subject is not the companion's turn.
    if (instance_ == kC04 && current_motion_subject() != record.snapshot.actor) return;
    ActorSnapshot fresh;
    double now = 0;
    if (!capture(record.snapshot.actor, &fresh) || !(fresh == record.snapshot) ||
        !read_yaw(model + kModelRotation, &now))
        return;
    // Someone wrote the rotation again in between: not the turn asked for.
    if (!(std::fabs(yaw_difference(now, record.requested_yaw)) <= 1e-5)) return;

    std::lock_guard<std::mutex> hold(lock_);
    if (!s_.lifetime.active || s_.lifetime.id != record.lifetime ||
        !(s_.lifetime.snapshot == fresh))
        return;
    update_yaw(s_.yaw, s_.lifetime.id, record.yaw_before, now, record.word);
    if (std::fabs(yaw_difference(now, record.yaw_before)) > 1e-7) {
        // Corrections cached this frame were made for the old heading.
        for (SlotCorrection& c : s_.corrections) c = SlotCorrection{};
        const float zero[3] = {0, 0, 0};
        const float turn[3] = {static_cast<float>(record.yaw_before), static_cast<float>(now), 0};
        qa_row("facing_publication", record.word, fresh, s_.lifetime.id, QaCapture::kNoSlot, 0, 0,
               zero, turn, 1);
    }
}

void c02_publish_actor(uint64_t model, uint64_t source) {
    c02_smoother().publish_actor(model, source);
}

void c02_publish_facing(uint64_t model) {
    c02_smoother().publish_facing(model);
}

void c04_publish_actor(uint64_t model, uint64_t source) {
    c04_smoother().publish_actor(model, source);
}

void c04_publish_facing(uint64_t model) {
    c04_smoother().publish_facing(model);
}

} // namespace nx::pace
