// The payloads of the recorded image transfers: the plain records the
// recorder reads from the guest, and the native packets that carry Vulkan
// regions precomputed on the recording thread. Layouts are stored in command
// lists and compared byte for byte in verification, so every offset is
// pinned.
#pragma once

#include "nx/nvn/cmd/clear_request.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/resources/texture_view.h"

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

inline constexpr uint64_t kTransferPacketTag = cmd_tag("NXKVTFR1");
inline constexpr uint64_t kUploadPacketTag = cmd_tag("NXKVUP1\0");
inline constexpr uint64_t kTextureClearPacketTag = cmd_tag("NXKVCL1\0");

// Copy flags: bit 0 linear filter, 2 mirror x, 3 mirror y, 4 a mirror bit
// that only disables the plain copy.
inline constexpr uint32_t kCopyLinear = 1u << 0;
inline constexpr uint32_t kCopyMirrorX = 1u << 2;
inline constexpr uint32_t kCopyMirrorY = 1u << 3;
inline constexpr uint32_t kCopyMirrorOther = 1u << 4;
inline constexpr uint32_t kCopyAnyMirror = kCopyMirrorX | kCopyMirrorY | kCopyMirrorOther;

struct TextureTransferRecord {
    TextureViewRecord source_view;
    TextureViewRecord destination_view;
    CopyRegion source;
    CopyRegion destination;
    uint32_t flags;
};
static_assert(sizeof(TextureTransferRecord) == 100);
static_assert(offsetof(TextureTransferRecord, destination_view) == 24);
static_assert(offsetof(TextureTransferRecord, source) == 48);
static_assert(offsetof(TextureTransferRecord, destination) == 72);
static_assert(offsetof(TextureTransferRecord, flags) == 96);

struct NativeTransferPacket {
    TextureTransferRecord plain;
    uint32_t one; // 1
    VkImageCopy copy;
    VkImageBlit blit;
    uint32_t destination_extent[2];
    uint32_t destination_depth;
    uint32_t linear_filter;
    uint32_t mirrored;
};
static_assert(sizeof(VkImageCopy) == 68 && sizeof(VkImageBlit) == 80);
static_assert(sizeof(NativeTransferPacket) == 272);
static_assert(offsetof(NativeTransferPacket, one) == 100);
static_assert(offsetof(NativeTransferPacket, copy) == 104);
static_assert(offsetof(NativeTransferPacket, blit) == 172);
static_assert(offsetof(NativeTransferPacket, destination_extent) == 252);
static_assert(offsetof(NativeTransferPacket, destination_depth) == 260);
static_assert(offsetof(NativeTransferPacket, linear_filter) == 264);
static_assert(offsetof(NativeTransferPacket, mirrored) == 268);
// The bytes verification compares: everything before the extents.
inline constexpr size_t kTransferPacketRegionBytes = 172;

// Uploads and texture clears: the view and region, then the layered,
// volume and one-dimensional-array forms of the region (aspect filled at
// replay).
struct NativeRegionPacket {
    TextureViewRecord view;
    CopyRegion region;
    VkBufferImageCopy layered;
    VkBufferImageCopy volume;
    VkBufferImageCopy array_1d;
};
static_assert(sizeof(VkBufferImageCopy) == 56);
static_assert(sizeof(NativeRegionPacket) == 216);
static_assert(offsetof(NativeRegionPacket, region) == 24);
static_assert(offsetof(NativeRegionPacket, layered) == 48);
static_assert(offsetof(NativeRegionPacket, volume) == 104);
static_assert(offsetof(NativeRegionPacket, array_1d) == 160);

struct NativeTextureClearPacket {
    NativeRegionPacket regions;
    uint32_t colour[4];
};
static_assert(sizeof(NativeTextureClearPacket) == 232);
static_assert(offsetof(NativeTextureClearPacket, colour) == 216);

// The plain payload of an upload or texture clear: view, then region.
inline constexpr size_t kPlainRegionPayload = 48;

// The packet's fields from the plain record; false when a coordinate sum
// passes 0x7FFFFFFF (then no packet is recorded).
bool build_native_transfer_packet(const TextureTransferRecord& plain, NativeTransferPacket& packet);
// The three region forms of a view and region.
NativeRegionPacket build_native_region_packet(const TextureViewRecord& view,
                                              const CopyRegion& region);

} // namespace nx::nvn
