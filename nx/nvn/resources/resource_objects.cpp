/*
 * Finds pools and textures by guest address and kind, checks where a texture's storage lies, and
 * gives back a texture's image through a hook.
 */
#include "nx/nvn/resources/resource_objects.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/entry/object_registry.h"

#include <atomic>

namespace nx::nvn {

namespace {
std::atomic<TextureImageRelease> g_image_release{nullptr};
const bool hook_counted =
    nx::census::hook("nx/nvn/resources", "set_texture_image_release", g_image_release);
} // namespace

void set_texture_image_release(TextureImageRelease release) {
    g_image_release.store(release, std::memory_order_release);
}

void give_back_texture_image(Texture& texture) {
    // The release hook runs while the image is still set; the reset afterwards makes a second
    // call, such as the destructor's after an early give-back, return at once.
    if (!texture.image) return;
    if (TextureImageRelease release = g_image_release.load(std::memory_order_acquire))
        release(texture);
    texture.image.reset();
}

Texture::~Texture() {
    give_back_texture_image(*this);
}

bool texture_storage_in_pool(const Texture& t) {
    if (t.host_address == 0 || t.gpu_address == 0) return false;
    const HostRange r = gpu_address_to_host_range(t.gpu_address);
    // Storage of 0x3000 bytes with 0x2000 left in the range fails, even when the host address
    // matches.
    return r.host == t.host_address && r.bytes_left >= t.storage_size;
}

MemoryPool* find_memory_pool(uint64_t a) {
    return find_object<MemoryPool, ObjectKind::memory_pool>(a);
}

Texture* find_texture(uint64_t a) {
    return find_object<Texture, ObjectKind::texture>(a);
}

DescriptorPool* find_descriptor_pool(uint64_t a) {
    return find_object<DescriptorPool, ObjectKind::descriptor_pool>(a);
}

} // namespace nx::nvn
