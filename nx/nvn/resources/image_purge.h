// Forgetting a GPU image: every cache that keeps an object made from an image
// (views, framebuffers, upload signatures, descriptor bytes) registers a purge
// here, and the image's owner calls forget_image before the image is reused or
// destroyed. The owners sit in several folders above this one, so the list is
// a table of function pointers rather than calls.
#pragma once

#include <vulkan/vulkan_core.h>

namespace nx::nvn {

// Drops whatever the cache holds for `image`. `default_view` is the image's
// own view: the image's owner destroys it, so a purge must never destroy it.
using ImagePurge = void (*)(VkImage image, VkImageView default_view);

// Registers a purge once (a second registration of the same function is
// ignored). Safe from static initialisers. At most 16 purges; more is a
// programming error that ends the process.
void add_image_purge(ImagePurge purge);

// Runs every registered purge in registration order. Replay thread.
void forget_image(VkImage image, VkImageView default_view);

} // namespace nx::nvn
