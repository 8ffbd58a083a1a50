// The Vulkan create values a native material expects of the dummy image that
// stands in for one of its sampled images: the view type and depth flag it is
// found under and the two create infos. No further values are recorded.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace nx::nvn {

struct ImageContract {
    uint32_t view_type; // VkImageViewType
    uint8_t depth;      // a depth (shadow) image
    VkImageCreateInfo image;
    VkImageViewCreateInfo view; // its image left null

    // Whether the dummy of this view type and depth flag exists already.
    bool has_dummy_image() const;
};

// The contract of the dummy for a view type and depth flag, as the materials
// build it: the values verify_image_contract expects.
ImageContract dummy_image_contract(VkImageViewType view_type, bool depth);

} // namespace nx::nvn
