// What the renderer asks of movie playback: the presentation rate a playing
// movie wants, and the interpolated frames that stand in for a movie
// texture's own contents. The movie player is not built yet: every answer is
// "nothing playing" until it is, and tests put their own answers in place.
// The frame to show, FmvSelection, is the renderer's type: it reaches these
// answers through its hooks (nx/nvn/resources/movie_frame_hooks.h).
#pragma once

#include "nx/nvn/resources/movie_frame_hooks.h"

#include <cstddef>
#include <cstdint>

namespace nx::movie {

// The rate a recognised movie asks for while it plays; 0 otherwise.
int32_t fmv_override_rate();
// Fills `out` and answers true when the texture is a movie frame with a
// fresh interpolated sequence; else leaves `out` empty and answers false.
bool fmv_select_present_frame(uint64_t storage_address, uint32_t width, uint32_t height,
                              uint32_t stride, uint64_t replayed_frame, FmvSelection& out);
// Whether the interpolated frame of the selected phase is available.
bool fmv_fetch_interpolated(const FmvSelection& selection);
// Copies the selected frame (RGBA) to `destination`; false when it is gone.
bool fmv_note_presented(const FmvSelection& selection, void* destination, size_t bytes,
                        uint64_t replayed_frame);

// Replaces the four answers (null entries keep "nothing playing"); null
// restores them all. Tests only.
struct MovieFrameSeam {
    int32_t (*override_rate)();
    bool (*select_present_frame)(uint64_t storage_address, uint32_t width, uint32_t height,
                                 uint32_t stride, uint64_t replayed_frame, FmvSelection& out);
    bool (*fetch_interpolated)(const FmvSelection& selection);
    bool (*note_presented)(const FmvSelection& selection, void* destination, size_t bytes,
                           uint64_t replayed_frame);
};
void set_movie_frame_seam(const MovieFrameSeam* seam);

} // namespace nx::movie
