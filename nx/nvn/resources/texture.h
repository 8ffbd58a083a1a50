// The host record of a guest NVN texture: its description from the texture
// builder, where its storage lies, the CPU texel writes waiting for the
// uploader, and the GPU image that mirrors it once uploaded.
#pragma once

#include "nx/nvn/entry/graphics_object.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace nx::nvn {

class GpuImage;

// One queued CPU write: the texels of the region, packed rows, slice after
// slice.
struct PendingTexelWrite {
    uint32_t level = 0;
    uint32_t x = 0, y = 0, z = 0;
    uint32_t width = 0, height = 0, depth = 1;
    std::vector<uint8_t> bytes;
};

class Texture : public Object {
public:
    Texture() = default;
    // Hands the GPU image to its owner (parked or retired, never destroyed
    // here: the GPU may still read it).
    ~Texture() override;
    uint32_t target = 0; // NVN texture target; 8 and 9 are the cube maps
    uint32_t format = 0; // NVN format
    uint32_t flags = 0;
    uint32_t levels = 0;
    uint32_t samples = 0;
    uint32_t depth_stencil_mode = 0;
    uint32_t width = 0, height = 0, depth = 0;
    uint32_t stride = 0;      // row pitch of a linear texture, 0 for block-linear
    uint64_t memory_pool = 0; // guest address of the pool's object
    uint64_t memory_offset = 0;
    uint64_t storage_size = 0;
    uint64_t host_address = 0; // 0 when the pool is not found
    uint64_t gpu_address = 0;  // 0 when the pool is not found
    uint32_t block_height = 0; // GOBs; 0 derives it from the height
    uint8_t swizzle[4] = {2, 3, 4, 5};
    std::vector<PendingTexelWrite> pending_writes;
    uint8_t writes_pending = 0;
    std::atomic<uint8_t> written_by_cpu{0};
    std::atomic<uint32_t> view_swizzle{0};
    uint64_t watch_hash = 0;
    uint64_t watch_last_check = 0;
    uint8_t watch_memory_hook = 0;
    // Null until the first upload. The replay reads and stores it under the
    // registry's lock held shared; the registry's writers hold it exclusively.
    std::shared_ptr<GpuImage> image;
    std::atomic<uint64_t> last_use{0}; // monotonic ns of the last replay that bound it
};

// What a dying texture does with its GPU image; the GPU images set it when
// they make the first one. Without it the reference is just dropped.
using TextureImageRelease = void (*)(Texture& texture);
void set_texture_image_release(TextureImageRelease release);
// Hands the texture's image back now, as its destructor does: the Vulkan
// objects die once the GPU's work with them completed, whoever lets go last.
// The texture is left without an image.
void give_back_texture_image(Texture& texture);

} // namespace nx::nvn
