// The movie-frame recorder the codec workers hand decoded pictures to while
// movie interpolation is on. For now it only deals out generations and keeps
// nothing; the interpolation backend's recognition of the game's converted
// pictures will build on it.
#pragma once

#include "nx/movie/frame_info.h"

#include <cstdint>

namespace nx::movie {

// A new non-zero generation: one codec's run of pictures since its last reset.
uint64_t fmv_new_generation();

// A decoded picture of the generation, numbered from 0 since its reset.
void fmv_record_decoded_frame(uint64_t generation, uint64_t frame_number, const FrameInfo& frame,
                              int32_t rate);

// The codec of the generation was reset or released; 0 is no generation.
void fmv_forget_codec(uint64_t generation);

// Pictures recorded since the process started (for the tests).
uint64_t fmv_recorded_frames();

} // namespace nx::movie
