// Recognising the game's converted story-movie pictures: pacing offers each
// picture the game's movie path converts while a 30 fps story movie plays and
// the movie interpolation is on. The recognition itself is not built yet:
// each offer is recorded, so that the road to it can be seen.
#pragma once

#include <cstdint>

namespace nx::movie {

// One converted picture: BGRA pixels, their size and row stride in bytes, the
// movie's decoded-frame number and the interpolation rate.
void fmv_match_original_frame(const uint8_t* pixels, uint32_t width, uint32_t height,
                              uint32_t stride, uint32_t frame_number, int32_t rate);

struct OriginalFrameOffer {
    const uint8_t* pixels;
    uint32_t width, height, stride, frame_number;
    int32_t rate;
};
// How many pictures were offered, and the last one (zero before any).
uint64_t original_frames_offered();
OriginalFrameOffer last_original_frame_offer();

} // namespace nx::movie
