// What frame pacing keeps per host thread: the game-tick clock's frame counter
// and accumulator (only the thread that runs the game's main loop feeds them),
// the motion subject of the actor update running on the thread, the
// camera-event record the camera code publishes on it, the player's action
// table and interpolation records, and the position writes the smoothed
// characters' publications are about to judge, and the matrix, upload and
// draw the thread's render functions are in the middle of.
#pragma once

#include "nx/core/host_thread_state.h"
#include "nx/pace/actor_snapshot.h"
#include "nx/pace/live_resolution_claim.h"
#include "nx/pace/upload_records.h"

#include <cstdint>

namespace nx::pace {

struct CameraEventRecord;

// An action object of the player's that may only advance on ticks, with the
// step counter its actor showed last.
struct ActionSlot {
    uint64_t action; // guest address; 0: free
    uint64_t actor;
    uint32_t tick_seen;
    uint32_t has_step;
    int32_t last_step;
};

struct ActionTable {
    ActionSlot slots[16];
    uint64_t pending; // the action object the player's update is in
};

// The player's last two tick positions, to show it between them.
struct PlayerInterpolationRecord {
    uint64_t player;
    uint64_t scene;
    uint32_t extra; // stays 0
    uint32_t tick;
    uint32_t valid;
    float previous[3];
    float current[3];
};

// One object the facing update smooths the position of: which object, and
// whether the history kept for it may still be used. A cleared record keeps
// its key, so the object takes the same record again and starts it afresh.
struct PositionSmoothingRecord {
    uint64_t key; // guest address of the object; 0: free
    uint32_t valid;
};
inline constexpr uint32_t kPositionSmoothingRecords = 4;

struct PaceThreadState {
    uint32_t frame_counter;          // never 0 once fed: it skips 0 when it wraps
    double accumulator;              // seconds of frame time not yet taken by a tick, in [0, 1/30)
    uint64_t motion_subject;         // guest address of the actor being updated, 0 when none
    CameraEventRecord* camera_event; // published by the camera's outer function, else null
    LiveResolutionClaim live_resolution; // only on the main-loop thread
    ActionTable actions;
    PlayerInterpolationRecord interpolation[2]; // one per call site of the player's update
    ActorBindRecord actor_bind[2];              // per smoothed character: player 1, companion
    ActorPublishRecord actor_publish[2];        // the rotation write about to be judged
    UploadThreadRecords uploads[2];
    UploadThreadRecords tower_uploads;
    // The tower mode's answer to a node lookup, column-major as the guest reads it.
    alignas(16) float tower_output[16];
    PositionSmoothingRecord position_smoothing[kPositionSmoothingRecords];
};

PaceThreadState& make_pace_thread_state(HostThreadState& host);

// The calling thread's block, made on first use and never freed. Inline:
// the graphics layer's per-bind question reaches it on every call.
inline PaceThreadState& pace_thread_state() {
    HostThreadState& host = host_thread_state();
    if (host.pace) [[likely]]
        return *host.pace;
    return make_pace_thread_state(host);
}

} // namespace nx::pace
