// Frame captures and texture dumps into "<data root>/frames": the presented
// image of a dump frame as a PPM, the textures of NX_DUMP_TEXTURES and those
// the draw replay queued, converted to 8-bit RGBA (PPM) or raw. Synchronous
// and meant for diagnosis: every dumped texture costs a submit and a full
// wait. Run under the Vulkan mutex on the presenting or replaying thread.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nx::nvn {

class GpuImage;

// One readback: a device-local RGBA8 image to blit into and a host-visible
// buffer of width x height x 4 bytes. raw_format 0: converted RGBA8 texels.
struct StagingReadback {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory image_memory = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory buffer_memory = VK_NULL_HANDLE;
    uint32_t width = 0, height = 0;
    uint64_t id = 0;
    uint32_t raw_format = 0;
};

// False at the first Vulkan call that fails; the caller destroys what was
// made (destroy_staging_readback).
bool create_staging_readback(StagingReadback& record, uint32_t width, uint32_t height);
void destroy_staging_readback(StagingReadback& record);
// "/frames/%05llu_%llx.ppm" from the record's buffer; the folder is made.
void write_readback_ppm(const StagingReadback& record, uint32_t width, uint32_t height,
                        uint64_t frame, uint64_t id);

// Records the copy of the staging's size from `offset` of the image's level
// 0 (in TRANSFER_SRC_OPTIMAL) into the staging buffer: raw texels straight,
// else blitted into its RGBA8 image first.
void record_readback(VkCommandBuffer cb, VkImage image, VkOffset2D offset,
                     const StagingReadback& staging, bool raw);
// The blit to RGBA8 accepts the format (no integer formats, blit source).
bool readback_convertible(VkFormat format);
// The four 4-byte formats kept raw under NX_DUMP_RAW and NX_SNAP_RAW.
bool readback_raw_format(VkFormat format);

// "/frames/%05llu_%llx.raw": width, height and raw_format as three
// little-endian words, then the buffer's width x height x 4 bytes.
void write_readback_raw(const StagingReadback& record, uint64_t frame, uint64_t id);

// Records the copy of a presented image (in TRANSFER_SRC_OPTIMAL) into the
// capture buffer; false when its format is not RGBA8, sRGB RGBA8 or BGRA8, or
// the buffer cannot be made. When true, the caller waits for the submit and
// then writes the frame.
bool copy_to_capture_buffer(VkCommandBuffer cb, const GpuImage& image);
void write_capture_frame(const GpuImage& image, uint64_t present);

// Dumps the NX_DUMP_TEXTURES list, then the pending list (emptied), now.
void dump_textures(uint64_t frame);
// After each submit with the target-draw count: dumps when it is a multiple
// of the target period.
void dump_target_every(uint64_t draw_count);
// Queued by the draw replay; each texture once until the next dump.
void add_dump_image(uint64_t texture_address);

// NX_DUMP_TEXTURES parsed (tests): hexadecimal, optional "0x", separated by
// commas or white space, up to the first item that is not a number.
std::vector<uint64_t> parse_dump_texture_list(const std::string& text);

} // namespace nx::nvn
