// What the renderer asks of movie playback about a movie texture: whether
// an interpolated frame stands in for its contents, whether that frame is
// there, and its bytes. The movie player sits above the renderer and the
// program's wiring sets the hooks; unset, nothing plays.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx::movie {

// One frame to show: the decoded pair it lies between, how many frames one
// 30 Hz frame is cut into, and which of them (0: the decoded frame itself).
struct FmvSelection {
    uint64_t identity[2];
    uint32_t phase_count;
    uint32_t phase;
};

} // namespace nx::movie

namespace nx::nvn {

struct MovieFrameHooks {
    // Fills `out` and answers true when the texture is a movie frame with a
    // fresh interpolated sequence; else leaves `out` empty and answers false.
    bool (*select_present_frame)(uint64_t storage_address, uint32_t width, uint32_t height,
                                 uint32_t stride, uint64_t replayed_frame,
                                 movie::FmvSelection& out);
    // Whether the interpolated frame of the selected phase is available.
    bool (*fetch_interpolated)(const movie::FmvSelection& selection);
    // Copies the selected frame (RGBA) to `destination`; false when it is gone.
    bool (*note_presented)(const movie::FmvSelection& selection, void* destination, size_t bytes,
                           uint64_t replayed_frame);
};
void set_movie_frame_hooks(const MovieFrameHooks& hooks);

// Through the hooks; "nothing playing" while they are unset.
bool select_movie_frame(uint64_t storage_address, uint32_t width, uint32_t height, uint32_t stride,
                        uint64_t replayed_frame, movie::FmvSelection& out);
bool movie_frame_available(const movie::FmvSelection& selection);
bool copy_movie_frame(const movie::FmvSelection& selection, void* destination, size_t bytes,
                      uint64_t replayed_frame);

} // namespace nx::nvn
