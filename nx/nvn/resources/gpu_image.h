// The host mirror of a guest texture: one Vulkan image with its own memory
// and default view, found or made lazily on the replay thread, shared by
// textures over the same storage, parked when a render target's texture goes
// away (so a re-created texture gets its contents back) and destroyed only
// once the GPU is done with it. Also the full-image layout transition every
// other unit records, and the upload of a texture's texels into its image.
#pragma once

#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <compare>
#include <cstdint>
#include <memory>

namespace nx::nvn {

class Texture;

class GpuImage {
public:
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE; // dedicated, bound at offset 0
    VkImageView default_view = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t aspect_mask = 1; // 1 colour, 2 depth, 4 stencil, 6 both
    uint32_t width = 0, height = 0;
    uint32_t level_count = 1;
    uint32_t layer_count = 1; // at least 6 for cube targets
    uint32_t depth = 1;       // of a 3D image, else 1
    uint32_t view_type = 1;   // VkImageViewType of the default view
    uint32_t layout = 0;      // VkImageLayout now; UNDEFINED until first use
    uint8_t render_target = 0;
    uint8_t uploaded = 0;
    uint8_t gpu_written = 0;
    uint32_t prompt_artwork_id = 0;
    uint64_t artwork_generation = 0;
    VkComponentSwizzle swizzle[4] = {};
    uint8_t storage = 0;
    uint8_t mutable_format = 1;
    uint64_t last_pass_serial = 0;
    // An R8 texture kept as R8G8B8A8 texels (255, 255, 255, r): its views
    // keep this format and swizzle.
    uint8_t fixed_swizzle = 0;
    uint32_t nvn_format = 0;
    std::shared_ptr<GpuImage> multisampled_companion;
    uint32_t sample_count = 1;
    uint64_t msaa_bytes = 0;
    uint8_t multisample_pending = 0;
};

// What images are shared and parked under, compared field by field.
struct ImageKey {
    uint64_t memory_address = 0; // 0: no storage, never shared or parked
    uint32_t nvn_format = 0;
    uint32_t width = 0, height = 0, depth = 0;
    uint32_t levels = 0;
    uint32_t target = 0;
    uint32_t samples = 0;
    uint32_t swizzle_word = 0; // only with NX_KEY_SWIZZLE
    auto operator<=>(const ImageKey&) const = default;
};
ImageKey image_key(const Texture& texture);

// The leased image of the current submit first, else the texture's own
// (made when missing), leased for the rest of the submit. Null when there is
// no texture or its format cannot be made here. Replay thread.
std::shared_ptr<GpuImage> texture_image(uint64_t texture_address);
std::shared_ptr<GpuImage> texture_image_uncached(uint64_t texture_address);
// The texture's image, else a shared, parked or new one, stored into it.
std::shared_ptr<GpuImage> image_for_texture(uint64_t texture_address, Texture& texture);
// The parked image of the texture's key, taken out of the reuse map.
std::shared_ptr<GpuImage> take_reusable_image(const Texture& texture);

// A full-image barrier into `layout` (nothing when the image is there);
// ends an open render pass first.
void transition_image(VkCommandBuffer cb, GpuImage& image, VkImageLayout layout);

// After every replayed submit, present and retired frame slot, with the
// highest completed serial (all ones: every earlier submit has completed):
// parked images unused for 8 steps are retired, and retired images and
// staging buffers whose submit completed are destroyed.
void age_reusable_images(uint64_t completed_serial);

// A dedicated host-visible buffer freed after the next submit completes;
// the upload ring when it cannot be made.
UploadAllocation alloc_staging_buffer(uint64_t size);

// Records the upload of the texture's texels into its image; the image is
// left in TRANSFER_DST_OPTIMAL when anything was recorded.
void upload_texture(VkCommandBuffer cb, Texture& texture, GpuImage& image);
// Every level and layer to (0, 0, 0, 0) or opaque magenta (colour), or depth
// 1.0 and stencil 0; compressed images get zero blocks copied in.
void clear_image(VkCommandBuffer cb, GpuImage& image, bool magenta);

// The Texture destructor's part: a render target's image is parked under its
// key, any other retired until the next submit completes.
void release_texture_image(Texture& texture);

// What other units lend this one. Unset members do nothing (no lease, no
// open pass, a companion left as is).
struct GpuImageHooks {
    // The image leased to the address in the current submit scope, or null.
    std::shared_ptr<GpuImage> (*submit_image_lease)(uint64_t texture_address);
    void (*record_image_lease)(uint64_t texture_address, const std::shared_ptr<GpuImage>& image);
    // The calling thread's lease of the address ends (its image changed).
    void (*invalidate_image_lease)(uint64_t texture_address);
    // Ends the render pass open in `cb`, if any.
    void (*end_open_pass)(VkCommandBuffer cb);
    // Destroys the multisampled companion and takes both images' bytes off
    // the multisample total.
    void (*release_msaa_image)(GpuImage& image);
    // Writes a GPU profile mark when profiling is on.
    void (*profile_mark)(VkCommandBuffer cb, const char* name);
    // One texture decoded from ASTC on the CPU, in this many nanoseconds
    // (the pipeline creation statistics count them).
    void (*note_astc_decode)(uint64_t nanoseconds);
};
// Replaces all of them (tests). Each owner sets its own members with the
// setters below, so one does not undo another's.
void set_gpu_image_hooks(const GpuImageHooks& hooks);
const GpuImageHooks& gpu_image_hooks();
void set_image_lease_hooks(std::shared_ptr<GpuImage> (*submit_image_lease)(uint64_t),
                           void (*record_image_lease)(uint64_t, const std::shared_ptr<GpuImage>&),
                           void (*invalidate_image_lease)(uint64_t));
void set_image_pass_end_hook(void (*end_open_pass)(VkCommandBuffer cb));
void set_msaa_release_hook(void (*release_msaa_image)(GpuImage& image));
void set_image_profile_mark_hook(void (*profile_mark)(VkCommandBuffer cb, const char* name));
void set_astc_decode_note_hook(void (*note_astc_decode)(uint64_t nanoseconds));

struct GpuImageCounters {
    uint64_t aging_steps;
    uint64_t images_reused;
    uint64_t textures_shared;
    uint64_t images_created;
    uint64_t staging_buffers; // since the last take_staging_counters
    uint64_t staging_bytes;
};
GpuImageCounters gpu_image_counters();
// The per-frame statistics read and reset the two staging counters.
GpuImageCounters take_staging_counters();
// Images waiting on the reuse map and on the retired list (tests).
size_t reusable_image_count();
size_t retired_image_count();

} // namespace nx::nvn
