// What the rest of the runtime asks of frame pacing and live resolution: the
// live render-resolution request state, the motion-smoothing ownership query,
// the busy test the precise guest sleep consults and the story-movie frames
// offered to the movie interpolation.
#pragma once

#include <cstdint>

namespace nx::pace {

enum LiveResolutionStatus : uint32_t {
    kLiveResolutionNone = 0,
    kLiveResolutionRequested = 1,
    kLiveResolutionClaimed = 2,
    kLiveResolutionApplied = 3,
    kLiveResolutionRejected = 4,
};

// Accepts 720, 1080, 1440 and 2160: records the height, marks the request
// pending and returns its generation (from 1). Any other height returns 0 and
// changes nothing.
uint64_t request_live_resolution(uint32_t height);
// Any thread may call these; the state lives until the process ends.
// Generation of the last request that finished (applied or rejected).
uint64_t live_resolution_completed_generation();
// The applied height, or the settings' height while none has been applied.
uint32_t live_resolution_current_height();
uint32_t live_resolution_status();

// 1 when the 64-byte uniform range holds a transform a motion smoother
// corrected for this frame, else 0.
int motion_hooks_query(uint64_t buffer_address, uint64_t size);

// 1 while the game's user-interface busy counter is non-zero or a story movie
// plays, else 0.
int story_movie_or_ui_busy();

// The user-interface busy counter: non-zero enters, 0 leaves. Callers pair
// them around the menu's blocking calls.
void set_ui_busy(uint32_t enter);

// Called by the game's story-movie player after each converted frame, with
// host pointers to its player object, the stream record and the converted
// frame record: hands a 30 fps story-movie picture to the movie
// interpolation while it is on.
void offer_movie_frame_for_interpolation(const void* player, const void* stream, const void* frame);

} // namespace nx::pace
