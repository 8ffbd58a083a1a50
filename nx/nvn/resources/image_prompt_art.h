// The button-prompt artwork over a GPU image: the platform layer recognises
// and recomposes the game's prompt textures without knowing the image type,
// so these carry the fields it reads and owns between the two.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

class GpuImage;

// Whole-texture bytes about to be copied into the image: a recognised
// texture gets its replacement texels in place and the image is marked.
void recognize_image_prompt_artwork(GpuImage& image, uint8_t* texels, size_t size);
// The image holds prompt art composed for older inputs.
bool image_prompt_artwork_stale(GpuImage& image);
// Records the re-upload of stale prompt art into `cb`; nothing otherwise.
void refresh_image_prompt_artwork(VkCommandBuffer cb, GpuImage& image);

} // namespace nx::nvn
