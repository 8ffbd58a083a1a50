// Recognising the game's converted story-movie pictures: pacing offers each
// picture the game's movie path converts while a 30 fps story movie plays
// with movie interpolation on. A picture whose 16 sampled pixels match a
// recorded decoded picture arms a texture slot, so that the present side
// can put that picture's in-between pictures in the texture's place.
#pragma once

#include <cstdint>

namespace nx::movie {

// BGRA pixels, their size and row stride in bytes, the movie's decoded-frame
// number and the movie interpolation rate.
void fmv_match_original_frame(const uint8_t* pixels, uint32_t width, uint32_t height,
                              uint32_t stride, uint64_t frame_number, int32_t rate);

} // namespace nx::movie
