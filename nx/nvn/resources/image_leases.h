// Image leases and bound textures: within one submission's replay, which GPU
// image each guest texture resolved to, so that later uses skip the object
// registry, and the native texture-binding accessors over those leases. Each
// fast answer has a verifying mode that resolves the ordinary way too and
// ends the process when the two disagree. Replay thread only.
#pragma once

#include "nx/nvn/resources/texture_binding.h"

#include <cstdint>
#include <memory>

namespace nx::nvn {

class GpuImage;
class Texture;

// The current lease of the address in the thread's submit scope, or null.
std::shared_ptr<GpuImage> submit_image_lease(uint64_t address);
void record_image_lease(uint64_t address, const std::shared_ptr<GpuImage>& image);
// The texture's image changed: its lease ends.
void invalidate_image_lease(uint64_t address);
// The current lease entry of the address, all zero when there is none.
ImageLease lookup_submit_resource(uint64_t address);
// The entry belongs to the thread's current scope and serial and names a
// live Vulkan image.
bool lease_is_current(const ImageLease& lease);

// The binding's texture when the binding was captured in the thread's
// current scopes, else null.
Texture* bound_texture_object(const TextureBinding& binding);
std::shared_ptr<GpuImage> resolve_bound_image(const TextureBinding& binding, Texture& texture);
std::shared_ptr<GpuImage> bound_texture_image(const TextureBinding& binding);

// Makes the GPU images use these leases (sets the three lease members of
// their hooks, keeping the others).
void install_image_lease_hooks();

struct PreparedImageCounters {
    uint64_t requests, direct, fallback, compared;
};
PreparedImageCounters prepared_image_counters();

} // namespace nx::nvn
