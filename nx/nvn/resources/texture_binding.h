// The native texture-binding record: one texture as a draw of the current
// submission binds it, captured by the recorder's replay of the bind, with
// the view the binding asks for and the view values prepared for it once per
// submission. Plain data; the scopes that make it valid are in submit_scopes.h.
#pragma once

#include "nx/nvn/resources/texture_view.h"

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

class GpuImage;
class Texture;

// What a guest texture resolved to in one submission: valid only in the
// submit-resource scope that made it, and only under that scope's serial.
struct ImageLease {
    GpuImage* image;
    uint64_t replay_serial;
    uint64_t scope_id;
    uint64_t incarnation; // 1, 2, ... in the order the scope first leased images
};
static_assert(sizeof(ImageLease) == 32);

// The view of a binding computed once per submission, so that every later
// draw of the submission binds it after comparing three lease words.
struct CachedViewValues {
    ImageLease lease;
    VkImageViewCreateInfo create; // image left null: filled in at creation
    uint64_t packed_range;
    uint32_t packed_swizzle;
    uint8_t valid;
    uint8_t default_view; // the image's default view is exactly this view
    uint8_t compatible;   // the view type can view the image
};
static_assert(sizeof(CachedViewValues) == 128);
static_assert(offsetof(CachedViewValues, create) == 32);
static_assert(offsetof(CachedViewValues, packed_range) == 112);
static_assert(offsetof(CachedViewValues, valid) == 124);

struct TextureBinding {
    Texture* texture;
    uint64_t replay_serial;
    uint64_t replay_mark;
    uint64_t binding_scope_id;
    uint64_t submit_scope_id; // of the submit-resource scope the binding scope belonged to
    uint64_t address;         // the guest texture
    TextureViewRecord view;   // all zero: the texture's own view
    uint8_t prepared;         // the view values hold the image prepared for this submission
    uint8_t reserved[7];
    CachedViewValues values;
};
static_assert(sizeof(TextureBinding) == 208);
static_assert(offsetof(TextureBinding, address) == 40);
static_assert(offsetof(TextureBinding, view) == 48);
static_assert(offsetof(TextureBinding, prepared) == 72);
static_assert(offsetof(TextureBinding, values) == 80);

// A binding with nothing computed: zero apart from the create info's type.
inline TextureBinding empty_texture_binding() {
    TextureBinding binding{};
    binding.values.create.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    return binding;
}

} // namespace nx::nvn
