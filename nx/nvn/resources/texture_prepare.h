// Making a texture ready at the moment a replayed draw, dispatch or copy
// reads it: its GPU image made, guest contents uploaded or a first-use clear
// recorded, queued texel writes copied, an interpolated movie frame put in
// place. Replay thread only; everything is recorded into `cb`.
#pragma once

#include "nx/nvn/resources/movie_frame_hooks.h"
#include "nx/nvn/resources/texture_binding.h"

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <memory>

namespace nx::nvn {

class GpuImage;
class Texture;

// Null when there is no texture or it has no image.
std::shared_ptr<GpuImage> prepare_texture(VkCommandBuffer cb, uint64_t address);
std::shared_ptr<GpuImage> prepare_bound_texture(VkCommandBuffer cb, TextureBinding& binding);
// The step both share, over a texture and its image.
void prepare_texture_image(VkCommandBuffer cb, Texture& texture, GpuImage& image);

// Offers a movie texture its interpolated frame; true when handled (no
// normal upload wanted). May force a normal upload through `upload_needed`.
bool upload_interpolated_movie_frame(VkCommandBuffer cb, Texture& texture, GpuImage& image,
                                     bool& upload_needed);

// The eight images that show interpolated movie frames.
inline constexpr uint32_t kMovieSlots = 8;
struct MovieSlot {
    VkImage image;
    movie::FmvPresentChoice selection;
};
const MovieSlot& movie_slot(uint32_t index);
// The slot holding the image, or kMovieSlots.
uint32_t find_movie_slot(VkImage image);
void reset_movie_slots(); // tests

// The movie interpolation rate, 0 when off; the replayed frame number
// (Replay thread). Both read from above through hooks; unset: the settings
// store's rate and frame 0.
using MovieRateSource = int32_t (*)();
using ReplayFrameSource = uint64_t (*)();
void set_movie_rate_source(MovieRateSource source);
void set_replay_frame_source(ReplayFrameSource source);
int32_t movie_interpolation_rate_now();
uint64_t replay_frame_now();

} // namespace nx::nvn
