// What the renderer asks of movie playback about a movie texture: whether
// an in-between picture stands in for its contents, whether that picture is
// there, and its bytes. The movie player sits above the renderer and the
// program's wiring sets the hooks; unset, nothing plays.
#pragma once

#include <cstdint>

namespace nx::movie {

// One picture to show: the decoded pair it lies between (named by its right
// picture's frame number), how many presentation frames one 30 Hz frame is
// cut into, and which of them (0: the decoded picture itself).
struct FmvPresentChoice {
    uint64_t generation;
    uint64_t right_frame_number;
    uint32_t phase_count;
    uint32_t phase;
};

} // namespace nx::movie

namespace nx::nvn {

struct MovieFrameHooks {
    // Fills `choice` and answers 1 when an in-between picture is due for the
    // texture's guest pixels at presentation frame `present`; else leaves it
    // empty and answers 0.
    int (*select_present_frame)(const uint8_t* pixels, int32_t width, int32_t height,
                                int32_t stride, uint64_t present, movie::FmvPresentChoice& choice);
    // 1 when the chosen picture is ready.
    int (*interpolated_available)(const movie::FmvPresentChoice& choice);
    // Moves the chosen picture (B, G, R, A per pixel, as the game's movie
    // texture holds it) into `destination`; 0 when it is gone.
    int (*take_interpolated)(const movie::FmvPresentChoice& choice, void* destination,
                             uint64_t byte_size, uint64_t present);
};
void set_movie_frame_hooks(const MovieFrameHooks& hooks);

// Through the hooks; "nothing playing" while they are unset.
bool select_movie_frame(uint64_t storage_address, uint32_t width, uint32_t height, uint32_t stride,
                        uint64_t present, movie::FmvPresentChoice& choice);
bool movie_frame_available(const movie::FmvPresentChoice& choice);
bool copy_movie_frame(const movie::FmvPresentChoice& choice, void* destination, uint64_t bytes,
                      uint64_t present);

} // namespace nx::nvn
