// Replay of image transfers: texture copies through vkCmdCopyImage or
// vkCmdBlitImage from one copy decision, buffer uploads (ASTC and BC decoded
// on the CPU where the GPU cannot sample them), texture clears, and the
// texture-binding records of the native binding path. Replay thread.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/transfer_records.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nx::nvn {

class GpuImage;
class Texture;

// Ops 28, 39 and 40 (the pass closed before, reason 5).
void replay_transfer_entry(VkCommandBuffer cb, const Cmd& cmd, const CmdList& list);
// Ops 39 and 40, and plain copies (a 100-byte payload).
void replay_transfer_command(VkCommandBuffer cb, const Cmd& cmd, const CmdList& list);

// One side of a copy as the decision sees it.
struct CopyImageFacts {
    VkFormat format;
    uint32_t aspect;
    uint32_t level_count, layer_count;
    bool volume;
};
struct CopyDecision {
    bool same_image, overlap, copy, blit, linear;
    VkImageCopy copy_region;
    VkImageBlit blit_region;
};
// One decision behind both lowerings: from the plain record and from the
// packet. They agree; verification compares them.
CopyDecision lower_plain_copy(const TextureTransferRecord& record, const CopyImageFacts& source,
                              const CopyImageFacts& destination, bool same_image);
CopyDecision lower_native_copy(const NativeTransferPacket& packet, const CopyImageFacts& source,
                               const CopyImageFacts& destination, bool same_image);

// The native path of op 28.
void execute_native_copy(VkCommandBuffer cb, const Cmd& cmd, const NativeTransferPacket& packet,
                         bool verify);

// Appends a texture-binding record to the calling thread's publication of the
// current submission; the index is -1 when refused.
struct TextureBindingSlot {
    uint64_t publication;
    uint64_t generation;
    int64_t index;
};
TextureBindingSlot append_native_texture_binding(uint64_t address, Texture* texture,
                                                 uint64_t caller_value,
                                                 const TextureViewRecord& view);

// The image of the texture the current publication bound at the address,
// made ready for a copy (counted as a bound resolution); null when the
// publication holds no binding of it.
std::shared_ptr<GpuImage> bound_copy_image(VkCommandBuffer cb, uint64_t address);

// What this unit needs of units above it or not yet built; unset members
// use the defaults noted. The program's wiring sets both.
struct TransferHooks {
    // Whole-texture bytes before they reach a level-0 image (default: none).
    void (*recognize_prompt_artwork)(VkCommandBuffer cb, GpuImage& image, uint8_t* texels,
                                     size_t size);
    // The image of a texture-binding record of the current submission, or
    // null (default: none).
    std::shared_ptr<GpuImage> (*bound_image)(VkCommandBuffer cb, uint64_t address);
};
void set_transfer_hooks(const TransferHooks& hooks);

struct TransferCounters {
    uint64_t packets, comparisons, copies, blits, overlap_drops, format_rejects;
    uint64_t bound_resolutions, payload_fallbacks;
    uint64_t same_image, same_image_overlapping, region_drops;
    uint64_t uploads, upload_packets, uploads_dedicated, uploads_ring;
    uint64_t uploads_outside_pool, uploads_unsupported;
    uint64_t bindings_appended, binding_hits, binding_misses;
    uint64_t refused_not_current, refused_address, refused_swizzle, refused_not_live;
};
TransferCounters transfer_counters();
// Bytes staged by the last upload (decoded size when decoded on the CPU).
uint64_t last_upload_staging_bytes();

} // namespace nx::nvn

namespace nx {
// n zero bytes (movie playback uses it too).
std::vector<uint8_t> make_cleared_bytes(size_t n);
} // namespace nx
