// The movie-frame recorder the codec workers hand decoded pictures to while
// movie interpolation is on: a fingerprint of every picture for recognising
// the game's converted copy of it, and each consecutive pair of one codec's
// pictures for the interpolation backend.
#pragma once

#include "nx/movie/frame_info.h"

#include <cstdint>

namespace nx::movie {

// A new non-zero generation: one codec's run of pictures since its last reset.
uint64_t fmv_new_generation();

// A decoded picture of the generation, numbered from 0 since its reset; rate
// is the movie interpolation rate.
void fmv_record_decoded_frame(uint64_t generation, uint64_t frame_number, const FrameInfo& frame,
                              int32_t rate);

// The codec of the generation was reset or released; 0 is no generation.
void fmv_forget_codec(uint64_t generation);

// Frees the calling thread's copy of its last picture; a codec worker calls
// it as it ends.
void fmv_release_thread_frame();

} // namespace nx::movie
