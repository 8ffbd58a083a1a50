// The stand-in images a shader samples when its texture is missing, has no
// image yet or cannot be viewed as the shader declares: one 1x1 image (six
// layers for the cube types) per view type and depth flag, cleared once to a
// neutral value and kept for the process.
#pragma once

#include "nx/nvn/resources/image_contract.h"
#include "nx/nvn/resources/vk_formats.h"

#include <vulkan/vulkan_core.h>

namespace nx::nvn {

class GpuImage;

// Creates the map once (the later calls do nothing).
void dummy_image_map_init();

// A new dummy is cleared on its own command buffer, which is waited for, and
// left in SHADER_READ_ONLY_OPTIMAL: `cb` gets no commands, and no command
// buffer can read the dummy before its clear ran. A second request returns
// the same view. A dummy whose Vulkan objects cannot be made or cleared ends
// the process (exit status 4): callers bind what they get.
VkImageView dummy_image_for_view_type(VkCommandBuffer cb, ShaderImageType type);
VkImageView dummy_image_for_contract(VkCommandBuffer cb, const ImageContract& contract);
// The dummy by view type and depth flag, made when missing.
VkImageView dummy_image_view(VkCommandBuffer cb, VkImageViewType view_type, bool depth);
bool dummy_image_exists(ShaderImageType type);
bool dummy_image_exists(VkImageViewType view_type, bool depth);
// The dummy's image record (tests and probes), null when not made.
const GpuImage* dummy_image(VkImageViewType view_type, bool depth);

// Clears a dummy just made (layout UNDEFINED) to its neutral value, depth
// 1.0 and stencil 0, or colour (0, 0, 0, 0) (opaque magenta when asked), and
// leaves it in `layout`, all before returning (the storage dummies use it
// too). Ends the process when the clear cannot run.
void clear_dummy_image(GpuImage& dummy, VkImageLayout layout, bool magenta);

// Returns when the image-materials mode is not 2 or the contract describes
// the dummy its view type implies; else ends the process.
void verify_image_contract(const ImageContract& contract);
// VORELIN_VULKAN_IMAGE_MATERIALS as a decimal integer, 1 when unset.
int image_materials_mode();

} // namespace nx::nvn
