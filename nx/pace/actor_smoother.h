// Translation smoothing of a character that the game moves only on 30 Hz
// ticks. Each of the game's position writes for the character is judged
// against the last two tick positions; the accepted ones fill a short
// history, and the render side shifts the character's palettes and rigid
// matrices back along the path between them in every in-between frame. One
// instance per character (player 1 and the companion), each with its own
// lock; no thread ever holds two.
#pragma once

#include "nx/core/pacing_word.h"
#include "nx/pace/actor_correction.h"
#include "nx/pace/actor_snapshot.h"
#include "nx/pace/clock.h"
#include "nx/pace/facing.h"
#include "nx/pace/position_tracker.h"
#include "nx/pace/rigid_records.h"
#include "nx/pace/thread_state.h"
#include "nx/pace/translation_qa.h"
#include "nx/pace/upload_records.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace nx::pace {

// Per instance, in the order of their line; never reset.
struct ActorCounters {
    uint64_t published, coalesced, resets, owner_reject, represented_reject, suppressed;
    uint64_t palette, palette_owned, rigid, rigid_owned, basis_unchanged;
    uint64_t cache_hit, cache_miss, delta_mismatch;
    uint64_t loaded, loaded_owned, uploaded, uploaded_owned, resolved;
    uint64_t recorded, recorded_owned, overlap_erased;
};
static_assert(sizeof(ActorCounters) == 22 * sizeof(uint64_t));

struct ActorLifetime {
    ActorSnapshot snapshot;
    uint64_t id; // never 0
    uint8_t active;
};

inline constexpr int kHistoryDepth = 4;

// Everything an instance keeps under its lock.
struct ActorSmootherState {
    ActorLifetime lifetime;
    uint64_t held_model; // of the last object reset; survives resets
    PositionTracker tracker;
    float last_published_position[3];
    PublishedState history[kHistoryDepth]; // newest first
    YawTracker yaw;
    SlotCorrection corrections[3];
    uint8_t represented; // a render hook found the character outside every published state
    PacingWord last_published_word;
    uint64_t sequence; // survives resets
    ActorCounters counters;
};

class ActorSmoother {
public:
    enum Instance : uint32_t { kC02 = 0, kC04 = 1 }; // player 1, the companion

    explicit ActorSmoother(Instance instance);
    ActorSmoother(const ActorSmoother&) = delete;
    ActorSmoother& operator=(const ActorSmoother&) = delete;

    Instance instance() const { return instance_; }
    // The instance's switch, read once for the process.
    bool enabled() const { return enabled_; }
    // Its facing part: the translation switch and the facing switch both on.
    bool facing_enabled() const;

    // Before the game's position write: X0 model, X1 source record (the new
    // position at +16), X30 return address, X2 mode.
    void on_bind(uint64_t model, uint64_t source, uint64_t return_address, uint64_t mode);
    // After the write: publishes the new position. Answers the comparator's
    // result, or -1 when the write was not one to judge.
    int on_publication(uint64_t model);
    // The game resets or teleports the object whose model this is.
    void on_object_reset(uint64_t model);

    // Around the game's rotation write: X0 model, X1 source record (the new
    // quaternion at +16); then, after it, the new heading is published.
    void publish_actor(uint64_t model, uint64_t source);
    void publish_facing(uint64_t model);

    // A corrected rigid matrix followed into the game's constants: the game
    // is about to load the 64-byte matrix at `address`; it uploaded a
    // transposed matrix to `source` for the constant block `key` at `offset`
    // (source 0: nothing uploaded); it bound index 0 of block `key` at
    // `base`. The graphics layer then asks whether a bound range is owned,
    // and the game's bind function whether it must bind again.
    void on_model(uint64_t address);
    void on_constants(uint64_t source, uint64_t key, uint64_t offset);
    void on_draw(uint64_t key, uint64_t base);
    // Asked per recorded bind: outside short frames the answer is 0 at once,
    // without the lock or the control register, with the same effects as the
    // full road there (the first such call still resets the instance).
    int query_owned_bind(uint64_t address, uint64_t size) {
        if (!enabled_) return 0;
        // The rest of the test for short frames is the full road's: a frame
        // it fails is rare, and that road stands down alike.
        if (pacing_short_frame(pacing_word())) return query_owned_bind_full(address, size);
        stand_down();
        if (owned_bind_.load(std::memory_order_relaxed) != 0)
            owned_bind_.store(0, std::memory_order_release);
        return 0;
    }
    // The quick answer's effects, for a caller that knows the frame is no
    // short frame and has looked up the thread's state already.
    void stand_down_outside_short_frames(PaceThreadState& mine) {
        if (!enabled_) return;
        if (pending_reset_.load(std::memory_order_relaxed) != 0) reset_once_smoothing_ended();
        mine.uploads[instance_].upload_owned = 0;
        if (owned_bind_.load(std::memory_order_relaxed) != 0)
            owned_bind_.store(0, std::memory_order_release);
    }
    // The same question by the full road whatever the frame, which the quick
    // answer above must always agree with.
    int query_owned_bind_full(uint64_t address, uint64_t size);
    int rebind_needed();
    size_t destination_key_count() const;
    size_t destination_records(uint64_t key) const; // 0 for a key not held
    size_t resolved_upload_count() const;

    // Run first by every hook with the raw word: false when smoothing frames
    // have ended (the first such call resets the instance) and the hook must
    // stand down.
    bool settle_after_smoothing(PacingWord raw);
    // Its two halves: whether short frames run, and what a hook does once
    // they have ended. Integer work only, so no control-register guard.
    bool short_frames(PacingWord raw) const;
    void stand_down() {
        // Only the first hook of the normal frames finds the flag set: the
        // instance is reset once when they begin, not on every hook after.
        // The plain load keeps every later hook off the bus-locked exchange.
        if (pending_reset_.load(std::memory_order_relaxed) != 0) reset_once_smoothing_ended();
        clear_thread_upload_mark();
    }
    // Presentation above 30 Hz, both words short frames with a usable
    // fraction, and the game not paused.
    static bool smoothing_frame(PacingWord raw);

    void reset();
    // Accepts `snapshot` for a lifetime, starting a new one when it is not
    // the active one's. `publication`: called from the publication side,
    // which alone may take up a held model again.
    bool claim_lifetime(const ActorSnapshot& snapshot, PacingWord raw, bool publication);

    ActorSmootherState state() const;

    // The render side. After the game wrote a skinning palette of `count`
    // matrices for `parent` (slot from the bone table) at `address`, or one
    // rigid matrix of a mesh object's table: shifts it in place to where the
    // character stands between its last two tick positions.
    void on_palette(uint64_t parent, uint32_t slot, uint64_t address, uint32_t count);
    void on_rigid(uint64_t mesh, uint32_t slot, uint64_t address);
    // The record of the corrected rigid matrix at `address`, if one is kept.
    bool rigid_record(uint64_t address, RigidRecord* out) const;
    size_t rigid_record_count() const;

    // The QA capture, armed once its marker appeared (checked when due).
    QaCapture& qa() { return qa_; }

private:
    bool capture(uint64_t actor, ActorSnapshot* out) const;
    void reset_locked();
    bool claim_locked(const ActorSnapshot& snapshot, PacingWord raw, bool publication);
    void commit_locked(PacingWord word, const float position[3]);
    // The render hooks' way to the character: the smoothing frame, the
    // capture and the lifetime that may take it. False counts owner_reject.
    bool render_capture_locked(PacingWord raw, ActorSnapshot* out);
    bool render_lifetime_locked(const ActorSnapshot& snapshot, PacingWord raw);
    // The slot's correction for `snapshot` at `word`, from the three-slot
    // cache when it still holds; false when the slot is not to be touched.
    bool correction_for_slot(const ActorSnapshot& snapshot, uint32_t slot, PacingWord word,
                             SlotCorrection* out);
    // The yaw part of a slot's correction, when facing is on and the
    // transform node's world matrix stands upright.
    void add_yaw_locked(const float world[16], const float pivot[3], PacingWord word,
                        SlotCorrection* c) const;
    void palette_locked(PacingWord raw, uint64_t parent, uint32_t slot, uint64_t address,
                        uint32_t count);
    void rigid_locked(PacingWord raw, uint64_t mesh, uint32_t slot, uint64_t address);
    // Rows and the counter line of the QA capture, under the lock.
    void qa_row(const char* event, PacingWord clock, const ActorSnapshot& snapshot,
                uint64_t lifetime, uint32_t slot, uint64_t table_entry, uint64_t destination,
                const float position[3], const float delta[3], uint64_t flags) {
        qa_.row(event, clock, snapshot, lifetime, slot, table_entry, destination, position, delta,
                flags);
    }
    void print_counters() { qa_.print_counters(s_.counters); }
    void forget_rigid_locked(uint64_t address, uint64_t size);
    // A lifetime id still names the active lifetime, in a smoothing frame,
    // of a character that captures as it did when the lifetime started.
    bool lifetime_valid_locked(uint64_t id, PacingWord raw) const;
    void clear_uploads_locked();
    UploadThreadRecords& thread_uploads() const;
    void reset_once_smoothing_ended();
    void clear_thread_upload_mark() { pace_thread_state().uploads[instance_].upload_owned = 0; }

    const Instance instance_;
    const bool enabled_;
    mutable std::mutex lock_;
    ActorSmootherState s_;
    RigidRecordMap rigid_;
    UploadMaps uploads_;
    // Read by rebind_needed on other threads than the querying one.
    std::atomic<uint8_t> owned_bind_{0};
    QaCapture qa_;
    std::atomic<uint8_t> pending_reset_{0};
};

// The two instances; they live until the process ends, since guest threads
// still run hooks while static destructors run.
ActorSmoother& c02_smoother();
ActorSmoother& c04_smoother();

// The fan-out the game's position write calls: player 1 first.
void motion_hooks_bind(uint64_t model, uint64_t source, uint64_t return_address, uint64_t mode);
void motion_hooks_publication(uint64_t model);
// The fan-outs the game's object reset, palette and rigid-matrix writes call.
void motion_hooks_object_reset(uint64_t model);
void motion_hooks_palette(uint64_t parent, uint32_t slot, uint64_t address, uint32_t count);
void motion_hooks_rigid(uint64_t mesh, uint32_t slot, uint64_t address);
// The fan-outs of the game's matrix load, constant upload and uniform bind,
// and its question whether to bind again: player 1 first.
void motion_hooks_model(uint64_t address);
void motion_hooks_constants(uint64_t source, uint64_t key, uint64_t offset);
void motion_hooks_draw(uint64_t key, uint64_t base);
int motion_hooks_flush();

// The fast paths' handlers at the end of each fan-out, after the player's and
// the companion's, in this order; set by the fast paths from their unit linked
// into the program, a missing one is skipped.
struct MotionHookHandlers {
    void (*object_reset)(uint64_t model);
    void (*palette)(uint64_t sub_object, uint32_t slot, uint64_t address, uint32_t count);
    void (*rigid)(uint64_t mesh, uint32_t slot, uint64_t address);
    void (*model)(uint64_t address);
    void (*constants)(uint64_t source, uint64_t key, uint64_t offset);
    void (*draw)(uint64_t key, uint64_t base);
    int (*flush)();
};
void set_motion_hook_handlers(const MotionHookHandlers& handlers);

// The game's rotation write calls these itself, player 1's first.
void c02_publish_actor(uint64_t model, uint64_t source);
void c02_publish_facing(uint64_t model);
void c04_publish_actor(uint64_t model, uint64_t source);
void c04_publish_facing(uint64_t model);

} // namespace nx::pace
