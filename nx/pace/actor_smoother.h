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
#include "nx/pace/position_tracker.h"
#include "nx/pace/rigid_records.h"
#include "nx/pace/translation_qa.h"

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
    bool enabled() const;

    // Before the game's position write: X0 model, X1 source record (the new
    // position at +16), X30 return address, X2 mode.
    void on_bind(uint64_t model, uint64_t source, uint64_t return_address, uint64_t mode);
    // After the write: publishes the new position. Answers the comparator's
    // result, or -1 when the write was not one to judge.
    int on_publication(uint64_t model);
    // The game resets or teleports the object whose model this is.
    void on_object_reset(uint64_t model);

    // Run first by every hook with the raw word: false when smoothing frames
    // have ended (the first such call resets the instance) and the hook must
    // stand down.
    bool settle_after_smoothing(PacingWord raw);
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

    const Instance instance_;
    mutable std::mutex lock_;
    ActorSmootherState s_;
    RigidRecordMap rigid_;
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
// The fan-outs the game's palette and rigid-matrix writes call.
void motion_hooks_palette(uint64_t parent, uint32_t slot, uint64_t address, uint32_t count);

// The fast paths' handlers at the end of each fan-out, after the player's and
// the companion's; set by the fast paths, a missing one is skipped.
struct MotionHookHandlers {
    void (*palette)(uint64_t sub_object, uint32_t slot, uint64_t address, uint32_t count);
};
void set_motion_hook_handlers(const MotionHookHandlers& handlers);
void motion_hooks_rigid(uint64_t mesh, uint32_t slot, uint64_t address);

} // namespace nx::pace
