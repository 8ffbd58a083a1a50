// Queued CPU texel writes turned into GPU copies when a replayed draw
// prepares the texture, and the readiness tests that tell the native
// materials, without preparing anything, whether a texture can be sampled as
// it stands.
#pragma once

#include "nx/nvn/resources/texture_binding.h"

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

class GpuImage;
class Texture;
struct PendingTexelWrite;

// Records the copies of every write queued on the texture (the queue is
// taken under the registry lock). Writes past the image's levels, empty ones
// and ones wholly outside their level are dropped; the rest are clipped to
// the level.
void flush_pending_texel_writes(VkCommandBuffer cb, Texture& texture, GpuImage& image);

// The copy of one write into an image, or nothing.
struct TexelCopyImage {
    uint32_t width, height, depth; // of level 0
    uint32_t level_count, layer_count;
    bool three_d;
    uint32_t aspect_mask;
    uint32_t block_width, block_height, block_bytes; // of the texel bytes
};
struct TexelCopy {
    bool copies;
    uint64_t buffer_offset;   // into the write's packed bytes
    VkBufferImageCopy region; // bufferOffset relative to the write's bytes
};
TexelCopy texel_write_copy(const TexelCopyImage& image, const PendingTexelWrite& write);

// What a write's packed bytes (in the texture's own format) must become
// before they are copied into an image that holds its texels otherwise.
struct TexelWriteFormats {
    uint32_t nvn_format; // the texture's: the format of the written bytes
    VkFormat image_format;
    bool fixed_swizzle; // an R8 texture kept as R8G8B8A8 (255, 255, 255, r)
};
// The block of the bytes a copy reads: texels are 1 x 1 blocks.
struct TexelBlock {
    uint32_t width, height, bytes;
};
// Rewrites the write into the image's texels, as the upload does: BC and
// ASTC blocks of a texture decoded on the CPU are decoded (x, y, width and
// height grow to the whole blocks the bytes hold), R8 texels of a
// fixed-swizzle image become (255, 255, 255, r) and packed 11-11-10 floats
// of a half-float image are widened; other bytes stay as they are. Returns
// the block of the resulting bytes, or false (the write untouched) when its
// bytes are fewer than its region names.
bool host_texels_for_write(const TexelWriteFormats& formats, PendingTexelWrite& write,
                           TexelBlock& block);

// Readiness: the texture at the address (or the binding's texture, when it is
// still the same incarnation in the current submit) can be sampled now.
bool texture_ready_at(uint64_t address);
bool texture_binding_ready(const TextureBinding& binding);
bool texture_ready(Texture* texture, GpuImage* image);
// The texture is a movie frame whose interpolated replacement is not shown yet.
bool movie_frame_pending(Texture& texture, GpuImage& image);

struct TextureReadinessCounters {
    uint64_t no_image, dirty, texel_writes, rendered_not_general, not_uploaded,
        uploaded_other_layout;
};
TextureReadinessCounters& texture_readiness_counters();
// "nvn passes: textures not ready: ..." with the cumulative counters.
void print_texture_readiness_stats();

// Where whole first levels go on their way to the image: the prompt
// artwork recognition unless a test puts its own in place (null restores it).
using TexelWriteRecognizer = void (*)(GpuImage& image, uint8_t* texels, size_t size);
void set_texel_write_recognizer(TexelWriteRecognizer recognizer);

// What the readiness test lends from units above: the shared-texture watch
// (may mark the texture dirty). Unset: nothing is watched.
using SharedTextureWatch = void (*)(Texture& texture);
void set_shared_texture_watch(SharedTextureWatch watch);

} // namespace nx::nvn
