// Views for storage-image bindings, in GENERAL layout: the guest texture's own
// image when it can be written by a shader, otherwise a 1x1 dummy of the
// binding's view type, so that every storage binding has a valid view.
// Replay thread, under the Vulkan mutex; barriers go into `cb`.
#pragma once

#include "nx/nvn/resources/image_contract.h"
#include "nx/nvn/resources/texture_binding.h"
#include "nx/nvn/resources/texture_view.h"
#include "nx/nvn/shader/shader_reflection.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx::nvn {

class GpuImage;

// The view type a storage binding declares.
VkImageViewType storage_view_type(const ShaderImageInfo& image);

// The texture's storage view (`view` null: its whole first level), or the
// dummy of the binding's view type. Texture address 0 asks for the dummy.
VkImageView storage_image_view(VkCommandBuffer cb, uint64_t texture, const ShaderImageInfo& image,
                               const TextureViewRecord* view);
// The same for native image materials: the contract is checked first and
// gives the view type and the dummy's create values. In image-materials mode
// 2, an image the submit already leased for the texture must be the one found
// here, else the process ends.
VkImageView storage_image_view_for_contract(VkCommandBuffer cb, uint64_t texture,
                                            const ImageContract& contract,
                                            const TextureViewRecord* view);
VkImageView storage_image_view_for_binding(VkCommandBuffer cb, TextureBinding& binding,
                                           const ImageContract& contract);

// The dummies: by view type, and made from contracts (tests, probes); null
// until made.
const GpuImage* storage_dummy(VkImageViewType view_type);
const GpuImage* storage_contract_dummy(VkImageViewType view_type);

} // namespace nx::nvn
