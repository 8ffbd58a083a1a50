/*
 * Works out Vulkan copy, blit and buffer regions from plain views and regions, so the replay need
 * not. The results depend on the arguments alone, which lets the replay rebuild a packet and
 * compare it byte for byte. Aspect masks and buffer offsets stay 0, because they are known only
 * once the image and staging memory are.
 */
#include "nx/nvn/cmd/transfer_records.h"

#include <algorithm>
#include <cstring>

namespace nx::nvn {
namespace {

constexpr int64_t kCoordinateLimit = 0x7FFFFFFF;

int64_t at_least_one(int32_t v) {
    return std::max<int64_t>(1, v);
}

// A layer index the packet can hold: the view's first layer plus a
// non-negative z, without wrapping.
bool layer_fits(uint32_t min_layer, int32_t z) {
    // The sum is taken in 64 bits. First layer 4 with z 2 gives 6, and a negative z counts as 0.
    return uint64_t{min_layer} + static_cast<uint64_t>(std::max(z, 0)) <= UINT32_MAX;
}

} // namespace

bool build_native_transfer_packet(const TextureTransferRecord& plain,
                                  NativeTransferPacket& packet) {
    const CopyRegion& s = plain.source;
    const CopyRegion& d = plain.destination;
    // Offsets are signed 32-bit, so x 0x7FFFFFFF with width 1 is refused. Negative offsets pass
    // here and are left to the replay's bounds check.
    if (int64_t{s.x} + at_least_one(s.width) > kCoordinateLimit ||
        int64_t{s.y} + at_least_one(s.height) > kCoordinateLimit ||
        int64_t{d.x} + at_least_one(d.width) > kCoordinateLimit ||
        int64_t{d.y} + at_least_one(d.height) > kCoordinateLimit)
        return false;
    if (!layer_fits(plain.source_view.first_layer, s.z) ||
        !layer_fits(plain.destination_view.first_layer, d.z))
        return false;
    // Fields not set below must be 0, or two packets built from the same record could differ in a
    // byte comparison.
    std::memset(&packet, 0, sizeof(packet));
    packet.plain = plain;
    packet.one = 1;
    VkImageCopy& c = packet.copy;
    c.srcSubresource.mipLevel = plain.source_view.base_level;
    c.srcSubresource.baseArrayLayer =
        plain.source_view.first_layer + static_cast<uint32_t>(std::max(s.z, 0));
    c.srcSubresource.layerCount = static_cast<uint32_t>(at_least_one(s.depth));
    // z is kept here as well as in the base layer, since only the replay knows whether the image
    // is a volume.
    c.srcOffset = {s.x, s.y, s.z};
    c.dstSubresource.mipLevel = plain.destination_view.base_level;
    c.dstSubresource.baseArrayLayer =
        plain.destination_view.first_layer + static_cast<uint32_t>(std::max(d.z, 0));
    c.dstSubresource.layerCount = static_cast<uint32_t>(at_least_one(d.depth));
    c.dstOffset = {d.x, d.y, d.z};
    c.extent = {static_cast<uint32_t>(at_least_one(s.width)),
                static_cast<uint32_t>(at_least_one(s.height)),
                static_cast<uint32_t>(at_least_one(s.depth))};
    VkImageBlit& b = packet.blit;
    b.srcOffsets[0] = {s.x, s.y, 0};
    b.srcOffsets[1] = {s.x + static_cast<int32_t>(at_least_one(s.width)),
                       s.y + static_cast<int32_t>(at_least_one(s.height)), 1};
    int32_t x0 = d.x, x1 = d.x + static_cast<int32_t>(at_least_one(d.width));
    int32_t y0 = d.y, y1 = d.y + static_cast<int32_t>(at_least_one(d.height));
    // Swapping the destination corners makes the blit flip: x 10 with width 20 runs from 30 to 10.
    if (plain.flags & kCopyMirrorX) std::swap(x0, x1);
    if (plain.flags & kCopyMirrorY) std::swap(y0, y1);
    b.dstOffsets[0] = {x0, y0, 0};
    b.dstOffsets[1] = {x1, y1, 1};
    packet.destination_extent[0] = static_cast<uint32_t>(at_least_one(d.width));
    packet.destination_extent[1] = static_cast<uint32_t>(at_least_one(d.height));
    packet.destination_depth = static_cast<uint32_t>(at_least_one(d.depth));
    packet.linear_filter = plain.flags & kCopyLinear;
    // The third mirror bit swaps nothing but still sets this, which rules out a plain copy.
    packet.mirrored = (plain.flags & kCopyAnyMirror) ? 1 : 0;
    return true;
}

// The image type is not known while recording, so all three readings of the region are built and
// the replay picks one.
NativeRegionPacket build_native_region_packet(const TextureViewRecord& view, const CopyRegion& r) {
    NativeRegionPacket p{};
    p.view = view;
    p.region = r;
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    p.layered.imageSubresource = {0, view.base_level, view.first_layer + u(r.z), u(r.depth)};
    p.layered.imageOffset = {r.x, r.y, 0};
    p.layered.imageExtent = {u(r.width), u(r.height), 1};
    p.volume.imageSubresource = {0, view.base_level, 0, 1};
    p.volume.imageOffset = {r.x, r.y, r.z};
    p.volume.imageExtent = {u(r.width), u(r.height), u(r.depth)};
    // In a one-dimensional array y selects the layer: first layer 1, y 2 and height 3 give layers
    // 3 to 5.
    p.array_1d.imageSubresource = {0, view.base_level, view.first_layer + u(r.y), u(r.height)};
    p.array_1d.imageOffset = {r.x, 0, 0};
    p.array_1d.imageExtent = {u(r.width), 1, 1};
    return p;
}

} // namespace nx::nvn
