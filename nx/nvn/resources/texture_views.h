// The image views the draw path binds: the view of a texture as a shader
// declares it (type, format, swizzle, mip and layer range), single
// level-and-layer views for render targets, and the per-submission view
// values of native texture bindings. Views are made on first use and cached
// by value; a cache forgets an image's views when the image is destroyed.
// Replay thread only.
#pragma once

#include "nx/nvn/resources/image_contract.h"
#include "nx/nvn/resources/texture_binding.h"
#include "nx/nvn/resources/texture_view.h"
#include "nx/nvn/resources/vk_formats.h"

#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace nx::nvn {

class GpuImage;

// What a view decision reads of an image (the GPU image supplies it).
struct ViewImage {
    VkImage image;
    VkFormat format;
    uint32_t nvn_format;
    uint32_t aspect_mask;
    uint32_t level_count, layer_count, depth;
    uint32_t view_type;
    VkComponentSwizzle swizzle[4];
    bool fixed_swizzle;
    bool mutable_format;
};
ViewImage view_image_of(const GpuImage& image);

// One VkImageView by value.
struct ViewKey {
    VkFormat format;
    uint64_t packed_range; // base level, level count, base layer, requested layer count
    uint32_t packed_swizzle;
    uint32_t view_type;
    VkImage image;
    bool operator==(const ViewKey&) const = default;
};
inline constexpr uint32_t kViewFrontEntries = 256;
inline uint32_t view_front_index(const ViewKey& key) {
    const uint32_t h = key.packed_swizzle ^ (key.view_type << 5) ^
                       static_cast<uint32_t>(reinterpret_cast<uint64_t>(key.image) >> 4) ^
                       static_cast<uint32_t>(key.format) ^
                       static_cast<uint32_t>(static_cast<uint32_t>(key.packed_range) * 31u);
    return ((h >> 8) ^ h) & (kViewFrontEntries - 1);
}
constexpr uint64_t pack_view_range(uint32_t base_level, uint32_t level_count, uint32_t base_layer,
                                   uint32_t layer_count) {
    return uint64_t{base_level & 0xFFFF} | uint64_t{level_count & 0xFFFF} << 16 |
           uint64_t{base_layer & 0xFFFF} << 32 | uint64_t{layer_count & 0xFFFF} << 48;
}

// The whole decision for one view of an image: the key, whether the default
// view serves it, whether the view type can view the image at all, and the
// create info (image left null) when a view must be made.
struct ViewChoice {
    ViewKey key;
    bool default_view;
    bool compatible;
    VkImageViewCreateInfo create;
};
// `request` may be null (the texture's own view); `storage` views take the
// image's own swizzle and one level.
ViewChoice choose_view(const ViewImage& image, VkImageViewType view_type,
                       const TextureViewRecord* request, bool storage = false);
// NVN selector (0 zero, 1 one, 2..5 red..alpha; larger read as alpha) to Vulkan.
constexpr VkComponentSwizzle vk_component_of_selector(uint32_t selector) {
    return static_cast<VkComponentSwizzle>((selector > 5 ? 5 : selector) + 1);
}
inline constexpr uint32_t kIdentitySwizzleWord = 0x05040302;

// The swizzle word a sampled view asks for when the consumer gave none: the
// texture's pool swizzle or its own selectors (each at most 5), then the
// R11G11B10 rule (alpha reads one unless NX_R11G11B10_RAW is set). 0 keeps
// the image's own swizzle.
struct SwizzleSource {
    uint32_t request_swizzle; // the consumer's view, 0 for none
    bool request_given;       // the consumer supplied a texture view
    uint32_t pool_swizzle;    // the texture's pool descriptor swizzle, 0 for none
    uint8_t texture_selectors[4];
    bool image_fixed_swizzle;
    uint32_t image_nvn_format;
    uint32_t request_format;
};
uint32_t sampled_swizzle_word(const SwizzleSource& source);

// The image's view of `view_type` for the request (null: the texture's own
// view); null when the type cannot view the image. A view that cannot be
// made is served by the image's default view, remembered for its key.
VkImageView image_view_for(const GpuImage& image, VkImageViewType view_type,
                           const TextureViewRecord* request);
// A 2D view of one level and one layer (render-target attachments); the
// level and layer are clamped to the image, format 0 is the image's own.
VkImageView image_level_layer_view(const GpuImage& image, uint32_t level, uint32_t layer,
                                   VkFormat format);

// The binding's view values for `image`, which must be the image its
// texture's lease names in the current submit; false (nothing filled) when
// it is not. Counts a prepared view.
bool bound_view_values(TextureBinding& binding, const ImageContract& contract,
                       const GpuImage& image, bool storage);
// The binding's view at consumption: its cached values when still current,
// else values recomputed into a private copy (a view fallback); null when
// they cannot be had or the type cannot view the image.
VkImageView bound_texture_vk_view(const TextureBinding& binding, const ImageContract& contract,
                                  const GpuImage& image, bool storage);
VkImageView image_view_from_values(const GpuImage& image, const CachedViewValues& values);

// The sampled views: never null (a dummy stands in); `layout` receives the
// layout the descriptor names (GENERAL for render targets, else
// SHADER_READ_ONLY_OPTIMAL, the dummies' too).
VkImageView sampled_texture_view(VkCommandBuffer cb, uint64_t address, ShaderImageType type,
                                 const TextureViewRecord* request, VkImageLayout& layout);
VkImageView sampled_texture_view_for_contract(VkCommandBuffer cb, uint64_t address,
                                              const ImageContract& contract,
                                              const TextureViewRecord* request,
                                              VkImageLayout& layout);
VkImageView sampled_bound_texture_view(VkCommandBuffer cb, TextureBinding& binding,
                                       const ImageContract& contract, VkImageLayout& layout);

// Registers the caches' purge with forget_image (once; later calls do nothing).
void register_view_cache_purge();
// Called with each cached view just before the purge destroys it (the
// render-pass objects drop their framebuffers over it).
using ViewDestroyHook = void (*)(VkImageView view);
void set_view_destroy_hook(ViewDestroyHook hook);

// Diagnostics and tests.
struct ViewCacheCounts {
    uint64_t views;             // in the view map
    uint64_t level_layer_views; // in the level/layer map
    uint64_t front_hits;
    uint64_t created;
    uint64_t creation_failures;
};
ViewCacheCounts view_cache_counts();
// The dummy fallbacks of one sampled-view operation.
struct DummyFallbacks {
    uint64_t no_image;
    uint64_t incompatible;
};
DummyFallbacks sampled_view_fallbacks();       // sampled_texture_view
DummyFallbacks contract_view_fallbacks();      // sampled_texture_view_for_contract
DummyFallbacks bound_sampled_view_fallbacks(); // sampled_bound_texture_view

} // namespace nx::nvn
