// What the renderer asks of movie playback: the presentation rate a playing
// movie wants, and the in-between pictures that stand in for a recognised
// movie texture's own contents at each presentation frame. The choice of
// picture, FmvPresentChoice, is the renderer's type: it reaches these
// answers through its hooks (nx/nvn/resources/movie_frame_hooks.h).
#pragma once

#include "nx/movie/movie_clock.h"
#include "nx/nvn/resources/movie_frame_hooks.h"

#include <cstdint>

namespace nx::movie {

// The movie interpolation rate while in-between pictures flow for a
// recognised movie; 0 otherwise.
int32_t fmv_override_rate();
// Fills `choice` and answers 1 when an in-between picture is due for the
// texture at presentation frame `present`; else leaves it empty, 0.
int fmv_select_present_frame(const uint8_t* pixels, int32_t width, int32_t height, int32_t stride,
                             uint64_t present, FmvPresentChoice& choice);
// 1 when the chosen picture is ready.
int fmv_interpolated_available(const FmvPresentChoice& choice);
// Moves the chosen picture (B, G, R, A per pixel) into `destination` of
// `byte_size` bytes; 0 when it is gone or of another size.
int fmv_take_interpolated(const FmvPresentChoice& choice, void* destination, uint64_t byte_size,
                          uint64_t present);

// Replaces answers for the graphics tests: a null entry keeps the real one;
// a null seam restores them all. `clock` stands in for the performance
// counter of the whole movie interpolation.
struct MovieFrameSeam {
    int32_t (*override_rate)();
    int (*select_present_frame)(const uint8_t* pixels, int32_t width, int32_t height,
                                int32_t stride, uint64_t present, FmvPresentChoice& choice);
    int (*interpolated_available)(const FmvPresentChoice& choice);
    int (*take_interpolated)(const FmvPresentChoice& choice, void* destination, uint64_t byte_size,
                             uint64_t present);
    MovieClock clock;
};
void set_movie_frame_seam(const MovieFrameSeam* seam);

} // namespace nx::movie
