/*
 * Carries out the recorded transfers on the replay thread. Image copies, from a packet or a plain
 * record, are reduced to the same CopyInputs; decide combines these with facts about both images
 * into a CopyDecision, and record_copy checks that and emits the Vulkan commands. Uploads are
 * validated, gathered into staging memory and decoded if needed, and clears are passed on. Texture
 * bindings are appended to the current publication beside a per-thread lookup; a native copy
 * discards the records but keeps the lookup, so the copy can still resolve its images. Counters,
 * log limits and hooks share one state object without a lock.
 */
#include "nx/nvn/cmd/transfers.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/cmd/clears.h"
#include "nx/nvn/cmd/pass_hooks.h"
#include "nx/nvn/cmd/replay_switches.h"
#include "nx/nvn/entry/device_queries.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/astc_decode.h"
#include "nx/nvn/resources/bc_decode.h"
#include "nx/nvn/resources/draw_texture_switches.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/submit_scopes.h"
#include "nx/nvn/resources/texture_prepare.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace nx::nvn {
namespace {

using ull = unsigned long long;

constexpr uint32_t kNvnTarget1DArray = 3;
// Bounds the pitch, stride and staging products of one upload, so a bad stride cannot ask for a
// huge buffer.
constexpr uint64_t kUploadLimit = 0x10000000; // 256 MiB
// From this many staging bytes (1 MiB) upwards an upload gets its own buffer rather than a piece
// of the ring.
constexpr uint64_t kDedicatedStaging = 0x100000;

struct TransferState {
    TransferCounters counters{};
    TransferHooks hooks{};
    uint64_t upload_lines = 0, unsupported_uploads = 0, outside_pool = 0;
    uint64_t upload_regions = 0, format_reject_lines = 0, region_lines = 0, cube_lines = 0;
    uint64_t last_staging_bytes = 0;
};

// Replay thread only.
TransferState& state() {
    // Built on first use, so the static initialiser at the end of the code can call this whatever
    // the order of initialisation.
    static TransferState s;
    return s;
}

uint32_t level_extent(uint32_t size, uint32_t level) {
    // A shift of 32 or more is undefined for a 32-bit value, hence the test. Size 100 gives 12 at
    // level 3 and 1 at level 7, where the shift reaches 0.
    return std::max<uint32_t>(1, level >= 32 ? 0 : size >> level);
}

int64_t at_least_one(int64_t v) {
    return std::max<int64_t>(1, v);
}

bool block_compressed(VkFormat f) {
    // In the VkFormat numbering this range runs from the first BC format through ETC2 and EAC to
    // the last ASTC LDR format.
    return f >= 131 && f <= 184;
}

// vkCmdBlitImage converts texels, but only between depth/stencil formats that
// are the same and between colour formats whose texels are numbers of one
// kind (floats, unsigned or signed integers).
bool blit_allowed(const CopyImageFacts& s, const CopyImageFacts& d) {
    if (block_compressed(s.format) || block_compressed(d.format) || s.aspect != d.aspect)
        return false;
    if (s.aspect != VK_IMAGE_ASPECT_COLOR_BIT) return s.format == d.format;
    return vk_format_numbers(s.format) == vk_format_numbers(d.format);
}

// vkCmdCopyImage moves bits between formats of one texel size; depth and
// stencil formats copy only into the same format.
bool size_compatible(const CopyImageFacts& s, const CopyImageFacts& d) {
    if (s.format == d.format) return true;
    if (s.aspect != VK_IMAGE_ASPECT_COLOR_BIT || d.aspect != VK_IMAGE_ASPECT_COLOR_BIT ||
        block_compressed(s.format) || block_compressed(d.format))
        return false;
    const uint32_t bytes = vk_format_texel_bytes(s.format);
    // Without the zero test, two formats of unknown size would match as 0 == 0.
    return bytes != 0 && bytes == vk_format_texel_bytes(d.format);
}

const CmdPayload* payload_of(const Cmd& cmd, const CmdList& list) {
    // An index past the end stands for a command without a payload. The pointer refers into the
    // list's vector and is valid only while that vector is unchanged.
    return cmd.payload_index < list.payloads.size() ? &list.payloads[cmd.payload_index] : nullptr;
}

// What both lowerings read: the copy as the plain record or the packet
// gives it.
struct CopyInputs {
    // In every pair, index 0 is the source and 1 the destination. Layers are 64-bit because the
    // plain path adds the view's layer and z without the range check that packets have passed.
    uint32_t level[2];
    uint64_t first_layer[2];
    uint64_t layers[2];
    int32_t offset[2][3];
    int64_t size[2][3]; // width, height, depth, each at least 1
    VkOffset3D blit[2][2];
    bool mirrored, linear;
};

// Must give the same values as build_native_transfer_packet followed by inputs_from_packet, since
// verification treats any difference between the two lowerings as fatal.
CopyInputs inputs_from_plain(const TextureTransferRecord& r) {
    CopyInputs in{};
    const TextureViewRecord* views[2] = {&r.source_view, &r.destination_view};
    const CopyRegion* regions[2] = {&r.source, &r.destination};
    for (int k = 0; k < 2; ++k) {
        const CopyRegion& g = *regions[k];
        in.level[k] = views[k]->base_level;
        in.first_layer[k] =
            uint64_t{views[k]->first_layer} + static_cast<uint64_t>(std::max(g.z, 0));
        in.layers[k] = static_cast<uint64_t>(at_least_one(g.depth));
        in.offset[k][0] = g.x;
        in.offset[k][1] = g.y;
        in.offset[k][2] = g.z;
        in.size[k][0] = at_least_one(g.width);
        in.size[k][1] = at_least_one(g.height);
        in.size[k][2] = at_least_one(g.depth);
        in.blit[k][0] = {g.x, g.y, 0};
        in.blit[k][1] = {static_cast<int32_t>(g.x + in.size[k][0]),
                         static_cast<int32_t>(g.y + in.size[k][1]), 1};
    }
    // Only the destination corners are swapped; swapping the source too would cancel the flip.
    if (r.flags & kCopyMirrorX) std::swap(in.blit[1][0].x, in.blit[1][1].x);
    if (r.flags & kCopyMirrorY) std::swap(in.blit[1][0].y, in.blit[1][1].y);
    in.mirrored = (r.flags & kCopyAnyMirror) != 0;
    in.linear = (r.flags & kCopyLinear) != 0;
    return in;
}

CopyInputs inputs_from_packet(const NativeTransferPacket& p) {
    CopyInputs in{};
    const VkImageSubresourceLayers* sub[2] = {&p.copy.srcSubresource, &p.copy.dstSubresource};
    const VkOffset3D* off[2] = {&p.copy.srcOffset, &p.copy.dstOffset};
    for (int k = 0; k < 2; ++k) {
        in.level[k] = sub[k]->mipLevel;
        in.first_layer[k] = sub[k]->baseArrayLayer;
        in.layers[k] = sub[k]->layerCount;
        in.offset[k][0] = off[k]->x;
        in.offset[k][1] = off[k]->y;
        in.offset[k][2] = off[k]->z;
    }
    // The copy region holds only the source's size. The destination's comes from separate packet
    // fields, because a scaled blit needs both.
    in.size[0][0] = p.copy.extent.width;
    in.size[0][1] = p.copy.extent.height;
    in.size[0][2] = p.copy.extent.depth;
    in.size[1][0] = p.destination_extent[0];
    in.size[1][1] = p.destination_extent[1];
    in.size[1][2] = p.destination_depth;
    in.blit[0][0] = p.blit.srcOffsets[0];
    in.blit[0][1] = p.blit.srcOffsets[1];
    in.blit[1][0] = p.blit.dstOffsets[0];
    in.blit[1][1] = p.blit.dstOffsets[1];
    in.mirrored = p.mirrored != 0;
    in.linear = p.linear_filter != 0;
    return in;
}

bool ranges_meet(int64_t a, int64_t a_size, int64_t b, int64_t b_size) {
    // The ranges are half-open: 0 to 4 and 4 to 8 do not meet, while 0 to 5 and 4 to 8 do.
    return a < b + b_size && b < a + a_size;
}

// Clamps levels and layers to what the images have, tests for overlap within one image, then works
// out a copy region and a blit region whichever is allowed. It touches no Vulkan object and no
// shared state, so both lowerings can run it and be compared.
CopyDecision decide(const CopyInputs& in, const CopyImageFacts& s, const CopyImageFacts& d,
                    bool same_image) {
    CopyDecision out{};
    out.same_image = same_image;
    const CopyImageFacts* facts[2] = {&s, &d};
    uint32_t level[2], first[2], count[2];
    for (int k = 0; k < 2; ++k) {
        const CopyImageFacts& f = *facts[k];
        // A level past the end becomes the last one: level 7 of an image with 5 levels gives 4. A
        // level count of 0 gives level 0 instead of wrapping.
        level[k] = std::min(f.level_count ? f.level_count - 1 : 0, in.level[k]);
        // A volume has one array layer; its z is a coordinate and goes into the offsets further
        // down.
        if (f.volume) {
            first[k] = 0;
            count[k] = 1;
        } else {
            const uint64_t layers = std::max<uint32_t>(1, f.layer_count);
            // With 6 layers, first layer 4 and 5 layers asked for, this gives first 4 and count 2.
            // The first layer is clamped before the count, so the subtraction cannot wrap.
            first[k] = static_cast<uint32_t>(std::min<uint64_t>(layers - 1, in.first_layer[k]));
            count[k] = static_cast<uint32_t>(std::min<uint64_t>(layers - first[k], in.layers[k]));
        }
    }
    // Regions overlap only if level, layers, x and y all meet. Depth is tested for volumes alone,
    // as the layer ranges already separate the slices of an array.
    if (same_image)
        out.overlap = level[0] == level[1] && ranges_meet(first[0], count[0], first[1], count[1]) &&
                      ranges_meet(in.offset[0][0], in.size[0][0], in.offset[1][0], in.size[1][0]) &&
                      ranges_meet(in.offset[0][1], in.size[0][1], in.offset[1][1], in.size[1][1]) &&
                      (!s.volume ||
                       ranges_meet(in.offset[0][2], in.size[0][2], in.offset[1][2], in.size[1][2]));
    // Formats that differ blit, which converts their texels; where no blit is
    // allowed, a same-size copy of formats of one texel size moves the bits.
    out.blit = blit_allowed(s, d);
    // vkCmdCopyImage neither scales, flips nor converts, so sizes and layer counts must match and
    // no mirror bit may be set. Both flags can be true; record_copy then prefers the copy.
    out.copy = (s.format == d.format || (!out.blit && size_compatible(s, d))) &&
               in.size[0][0] == in.size[1][0] && in.size[0][1] == in.size[1][1] && !in.mirrored &&
               count[0] == count[1];
    VkImageCopy& c = out.copy_region;
    c.srcSubresource = {s.aspect, level[0], first[0], count[0]};
    c.dstSubresource = {d.aspect, level[1], first[1], count[1]};
    c.srcOffset = {in.offset[0][0], in.offset[0][1], s.volume ? in.offset[0][2] : 0};
    c.dstOffset = {in.offset[1][0], in.offset[1][1], d.volume ? in.offset[1][2] : 0};
    // Outside volumes the depth is 1 and the slices are counted by layerCount instead.
    c.extent = {static_cast<uint32_t>(in.size[0][0]), static_cast<uint32_t>(in.size[0][1]),
                s.volume ? static_cast<uint32_t>(in.size[0][2]) : 1u};
    VkImageBlit& b = out.blit_region;
    // A blit needs equal layer counts on both sides, so the smaller one is used: 6 layers onto 4
    // blits 4.
    const uint32_t both = std::min(count[0], count[1]);
    b.srcSubresource = {s.aspect, level[0], first[0], both};
    b.dstSubresource = {d.aspect, level[1], first[1], both};
    b.srcOffsets[0] = in.blit[0][0];
    b.srcOffsets[1] = in.blit[0][1];
    b.dstOffsets[0] = in.blit[1][0];
    b.dstOffsets[1] = in.blit[1][1];
    // Vulkan requires the nearest filter for depth and stencil blits, and integer texels cannot be
    // filtered linearly, so the guest's flag is honoured for float colour sources only.
    out.linear = in.linear && s.aspect == VK_IMAGE_ASPECT_COLOR_BIT &&
                 vk_format_numbers(s.format) == FormatNumbers::Float;
    return out;
}

// Reduces an image to what the lowerings read, so they can be called without a GpuImage.
CopyImageFacts facts_of(const GpuImage& image) {
    return {image.format, image.aspect_mask, image.level_count, image.layer_count,
            image.view_type == VK_IMAGE_VIEW_TYPE_3D};
}

bool same_decision(const CopyDecision& a, const CopyDecision& b) {
    // The byte comparison works because both region structs consist of 32-bit fields only and have
    // no padding.
    return a.same_image == b.same_image && a.overlap == b.overlap && a.copy == b.copy &&
           a.blit == b.blit && a.linear == b.linear &&
           std::memcmp(&a.copy_region, &b.copy_region, sizeof(a.copy_region)) == 0 &&
           std::memcmp(&a.blit_region, &b.blit_region, sizeof(a.blit_region)) == 0;
}

// Whether the region the chosen command names lies inside both levels.
bool region_inside(const CopyDecision& d, const GpuImage& s, const GpuImage& t) {
    // Corners may arrive in either order, as a mirrored blit runs backwards, so the smaller and
    // larger of each pair are tested. Coordinates are 64-bit, so offset plus extent cannot wrap.
    const auto inside = [](const GpuImage& image, uint32_t level, int64_t x0, int64_t y0,
                           int64_t z0, int64_t x1, int64_t y1, int64_t z1) {
        const int64_t w = level_extent(image.width, level);
        const int64_t h = level_extent(image.height, level);
        const int64_t depth =
            image.view_type == VK_IMAGE_VIEW_TYPE_3D ? level_extent(image.depth, level) : 1;
        return std::min(x0, x1) >= 0 && std::min(y0, y1) >= 0 && std::min(z0, z1) >= 0 &&
               std::max(x0, x1) <= w && std::max(y0, y1) <= h && std::max(z0, z1) <= depth;
    };
    // The copy is looked at first, in the same order as record_copy chooses, so the region tested
    // is the one that will be used.
    if (d.copy) {
        const VkImageCopy& c = d.copy_region;
        const int64_t w = c.extent.width, h = c.extent.height, z = c.extent.depth;
        return inside(s, c.srcSubresource.mipLevel, c.srcOffset.x, c.srcOffset.y, c.srcOffset.z,
                      c.srcOffset.x + w, c.srcOffset.y + h, c.srcOffset.z + z) &&
               inside(t, c.dstSubresource.mipLevel, c.dstOffset.x, c.dstOffset.y, c.dstOffset.z,
                      c.dstOffset.x + w, c.dstOffset.y + h, c.dstOffset.z + z);
    }
    const VkImageBlit& b = d.blit_region;
    return inside(s, b.srcSubresource.mipLevel, b.srcOffsets[0].x, b.srcOffsets[0].y,
                  b.srcOffsets[0].z, b.srcOffsets[1].x, b.srcOffsets[1].y, b.srcOffsets[1].z) &&
           inside(t, b.dstSubresource.mipLevel, b.dstOffsets[0].x, b.dstOffsets[0].y,
                  b.dstOffsets[0].z, b.dstOffsets[1].x, b.dstOffsets[1].y, b.dstOffsets[1].z);
}

void self_barrier(VkCommandBuffer cb, const GpuImage& image) {
    auto barrier = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    // The layout is GENERAL on both sides, so nothing is converted. The barrier only makes earlier
    // writes to the image visible to later reads and writes, for all levels and layers.
    barrier.oldLayout = barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image.image;
    barrier.subresourceRange = {image.aspect_mask, 0, VK_REMAINING_MIP_LEVELS, 0,
                                VK_REMAINING_ARRAY_LAYERS};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// The copy once both images are known. `record` is the copy as the guest
// gave it, for the cube trace.
void record_copy(VkCommandBuffer cb, const Cmd& cmd, const TextureTransferRecord& record,
                 GpuImage& source, GpuImage& destination, const CopyDecision& d) {
    // Each check below returns before any Vulkan command is recorded, so a dropped copy leaves
    // both images as they were. The order matters for the counters: an overlapping copy counts as
    // an overlap drop, not as a format or region reject.
    TransferState& s = state();
    const bool same = &source == &destination;
    if (same) {
        const uint64_t n = ++s.counters.same_image;
        if (d.overlap) ++s.counters.same_image_overlapping;
        // Logs the first copy within one image, every thousandth after it, and the first five that
        // overlap.
        if (n == 1 || n % 1000 == 0 || (d.overlap && s.counters.same_image_overlapping <= 5))
            render_log(
                "nvn: %llu copies within one image (%llu overlapping, dropped); this one "
                "%llx level %u -> %u, layer %u -> %u%s",
                static_cast<ull>(n), static_cast<ull>(s.counters.same_image_overlapping),
                static_cast<ull>(cmd.a0), d.copy_region.srcSubresource.mipLevel,
                d.copy_region.dstSubresource.mipLevel, d.copy_region.srcSubresource.baseArrayLayer,
                d.copy_region.dstSubresource.baseArrayLayer, d.overlap ? " (overlapping)" : "");
        // Vulkan leaves a copy undefined where its source and destination share memory, so an
        // overlapping one is dropped.
        if (d.overlap) {
            ++s.counters.overlap_drops;
            return;
        }
    }
    if (!d.copy && !d.blit) {
        // The counter rises for each reject, while only the first five print a line.
        if (++s.counters.format_rejects <= 5) {
            const VkExtent3D& e = d.copy_region.extent;
            const VkImageBlit& b = d.blit_region;
            render_log("nvn: copy %llx -> %llx not replayed (formats %d -> %d, %dx%d -> %dx%d)",
                       static_cast<ull>(cmd.a0), static_cast<ull>(cmd.a1),
                       static_cast<int>(source.format), static_cast<int>(destination.format),
                       static_cast<int>(e.width), static_cast<int>(e.height),
                       std::abs(b.dstOffsets[1].x - b.dstOffsets[0].x),
                       std::abs(b.dstOffsets[1].y - b.dstOffsets[0].y));
        }
        return;
    }
    // Vulkan does not allow regions that reach past the image, so the whole copy is dropped, not
    // trimmed.
    if (!region_inside(d, source, destination)) {
        if (++s.counters.region_drops <= 5)
            render_log("nvn: copy %llx -> %llx not replayed (region outside the image)",
                       static_cast<ull>(cmd.a0), static_cast<ull>(cmd.a1));
        return;
    }
    // The line counter comes last in the condition, so only copies into cube images with the trace
    // switched on use up the 400 lines.
    if (trace_cube_copies() &&
        (destination.view_type == VK_IMAGE_VIEW_TYPE_CUBE ||
         destination.view_type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY) &&
        ++s.cube_lines <= 400) {
        // The layers the copy reaches beside the guest's z, depth and view
        // layer they came from: a cube face off by one shows here.
        const VkImageSubresourceLayers& t = d.copy_region.dstSubresource;
        render_log("cubes: copy %llx -> %llx level %u layer %u+%u (z %d depth %d view layer %u) "
                   "%dx%d",
                   static_cast<ull>(cmd.a0), static_cast<ull>(cmd.a1), t.mipLevel, t.baseArrayLayer,
                   t.layerCount, record.destination.z, record.destination.depth,
                   record.destination_view.first_layer,
                   static_cast<int>(d.copy_region.extent.width),
                   static_cast<int>(d.copy_region.extent.height));
    }
    VkImageLayout source_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    VkImageLayout destination_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    // One image cannot be in the source and destination layouts at once, so a copy within it uses
    // GENERAL for both. The barrier then makes earlier writes visible even where the layout was
    // GENERAL already.
    if (same) {
        source_layout = destination_layout = VK_IMAGE_LAYOUT_GENERAL;
        transition_image(cb, source, VK_IMAGE_LAYOUT_GENERAL);
        self_barrier(cb, source);
    } else {
        transition_image(cb, source, source_layout);
        transition_image(cb, destination, destination_layout);
    }
    // Between equal formats both flags may be set, and the copy is taken because it moves the
    // texels unchanged.
    if (d.copy) {
        vkCmdCopyImage(cb, source.image, source_layout, destination.image, destination_layout, 1,
                       &d.copy_region);
        ++s.counters.copies;
    } else {
        vkCmdBlitImage(cb, source.image, source_layout, destination.image, destination_layout, 1,
                       &d.blit_region, d.linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
        ++s.counters.blits;
    }
    // The image stays in GENERAL, so the new texels need a barrier of their own before later
    // commands use them.
    if (same) self_barrier(cb, source);
    destination.multisample_pending = 0;
    // A later upload into this image reads the mark and leaves the image in GENERAL instead of the
    // shader-read layout.
    destination.gpu_written = 1;
}

void replay_plain_copy(VkCommandBuffer cb, const Cmd& cmd, const TextureTransferRecord& record) {
    const std::shared_ptr<GpuImage> source = replay_prepare_texture(cb, cmd.a0);
    const std::shared_ptr<GpuImage> destination = replay_prepare_texture(cb, cmd.a1);
    // Either image missing drops the copy. The shared pointers keep both images alive while the
    // commands are recorded.
    if (!source || !destination) return;
    const bool same = source.get() == destination.get();
    if (same && copy_no_same_image()) return;
    record_copy(cb, cmd, record, *source, *destination,
                lower_plain_copy(record, facts_of(*source), facts_of(*destination), same));
}

std::shared_ptr<GpuImage> copy_image_for(VkCommandBuffer cb, uint64_t address) {
    TransferState& s = state();
    // The hook, if one is set, is asked first. When it is absent or returns null, the address is
    // resolved in the ordinary way, so the hook may decline any address.
    if (s.hooks.bound_image)
        if (std::shared_ptr<GpuImage> bound = s.hooks.bound_image(cb, address)) {
            ++s.counters.bound_resolutions;
            return bound;
        }
    return replay_prepare_texture(cb, address);
}

bool mul_fits(uint64_t a, uint64_t b, uint64_t limit, uint64_t& out) {
    // The builtin writes out even when the product overflows or passes the limit, so callers must
    // not use it after false.
    return !__builtin_mul_overflow(a, b, &out) && out <= limit;
}

void replay_upload(VkCommandBuffer cb, const Cmd& cmd, const CmdList& list) {
    // The order is payload, region bounds, format, source memory, staging, and only then the
    // image. Nothing goes into the Vulkan command buffer before the image is prepared, so each
    // earlier return leaves the texture untouched.
    TransferState& s = state();
    const CmdPayload* payload = payload_of(cmd, list);
    if (!payload) return;
    // A native packet begins with the same view and region as the plain payload, so the two
    // memcpys below serve both forms.
    const bool native = payload->size() == sizeof(NativeRegionPacket) && cmd.a8 == kUploadPacketTag;
    if (!native && payload->size() != kPlainRegionPayload) return;
    TextureViewRecord view;
    CopyRegion r;
    std::memcpy(&view, payload->data(), sizeof(view));
    std::memcpy(&r, payload->data() + sizeof(view), sizeof(r));
    const Texture* texture = find_texture(cmd.a1);
    if (!texture) return;
    std::shared_ptr<GpuImage> image = replay_texture_image(cmd.a1);
    if (!image) return;
    const bool one_d_array = texture->target == kNvnTarget1DArray;
    // Here y counts layers: y 2 with height 3 becomes z 2 with depth 3. Depth and z must be taken
    // before height and y are overwritten.
    if (one_d_array) {
        r.depth = r.height;
        r.height = 1;
        r.z = r.y;
        r.y = 0;
    }
    const uint32_t level = view.base_level;
    // From here on offsets are non-negative and sizes positive, which the later casts to unsigned
    // rely on.
    if (level >= image->level_count || r.x < 0 || r.y < 0 || r.z < 0 || r.width <= 0 ||
        r.height <= 0 || r.depth <= 0)
        return;
    const uint32_t lw = level_extent(image->width, level);
    const uint32_t lh = level_extent(image->height, level);
    const int64_t x = r.x, y = r.y, z = r.z, w = r.width, h = r.height, depth = r.depth;
    if (x + w > lw || y + h > lh) return;
    const bool is_volume = image->view_type == VK_IMAGE_VIEW_TYPE_3D;
    // A volume limits z by the level's own depth, which shrinks with the level. An array limits it
    // by the image's layers and, when the view gives a layer count, by that count too.
    if (is_volume ? int64_t{level_extent(image->depth, level)} < z + depth
                  : (int64_t{image->layer_count} < int64_t{view.first_layer} + z + depth ||
                     (view.layer_count != 0 && int64_t{view.layer_count} < z + depth)))
        return;

    const uint32_t m = view.format ? view.format : texture->format;
    const FormatBlock block = format_block_info(m);
    const bool astc = astc_decoded_on_cpu(m);
    const bool bc = !astc && bc_decoded_on_cpu(m);
    // Bytes per texel after decoding on the CPU, or 0 when the guest's blocks are uploaded as they
    // are.
    const uint32_t decoded = astc ? 4 : bc ? bc_decoded_texel_bytes(m) : 0;
    const uint32_t texel = vk_format_texel_bytes(image->format);
    // A view in another format is accepted as long as both formats map to the same Vulkan format.
    const bool other_view = view.format != 0 && view.format != texture->format &&
                            to_vk_format(view.format) != to_vk_format(texture->format);
    // Mask bits 2 to 4 are the mirror flags, which a buffer copy cannot honour. The last test
    // wants the bytes about to be staged to match the host format's texel size; a host size of 0
    // skips it.
    if ((cmd.mask & 0x1C) || texture->samples > 1 ||
        image->aspect_mask != VK_IMAGE_ASPECT_COLOR_BIT || other_view ||
        (texel != 0 && texel != (decoded ? decoded : block.bytes))) {
        ++s.counters.uploads_unsupported;
        if (++s.unsupported_uploads <= 8)
            render_log("nvn: unsupported buffer-to-texture copy (format %#x, host %d, flags %#x)",
                       m, static_cast<int>(image->format), cmd.mask);
        return;
    }
    // The origin must lie on a block corner, and a partial block is allowed only at the level's
    // edge. In a level 10 wide with 4-wide blocks, x 8 with width 2 passes and x 4 with width 2
    // does not.
    if (x % block.width || y % block.height || (w % block.width && x + w != lw) ||
        (h % block.height && y + h != lh))
        return;

    // Rows are rows of blocks, rounded up: height 10 with 4-high blocks is 3 rows, and width 10
    // with 8-byte blocks is 24 bytes per row.
    const uint64_t rows = (static_cast<uint64_t>(h) + block.height - 1) / block.height;
    const uint64_t row_bytes =
        (static_cast<uint64_t>(w) + block.width - 1) / block.width * block.bytes;
    const uint64_t pitch = cmd.a2 ? cmd.a2 : row_bytes;
    uint64_t rows_bytes = 0, stride = 0, all_layers = 0;
    if (pitch < row_bytes || !mul_fits(pitch, rows, kUploadLimit, rows_bytes)) return;
    stride = cmd.a3 ? cmd.a3 : rows_bytes;
    // The last row needs only its own bytes, not a full pitch: 3 rows of 24 bytes at pitch 32 span
    // 24 + 64 = 88. Data that ends right at the end of its pool therefore still passes.
    const uint64_t one_layer = row_bytes + pitch * (rows - 1);
    if (stride < one_layer ||
        !mul_fits(stride, static_cast<uint64_t>(depth), kUploadLimit, all_layers))
        return;

    uint64_t offset = 0;
    MemoryPool* pool = find_pool_by_gpu_address(cmd.a0, &offset);
    // The same holds for layers: 2 layers of 88 bytes at stride 96 need 184 bytes, not 192.
    const uint64_t needed = one_layer + stride * static_cast<uint64_t>(depth - 1);
    // Compared by subtraction, after the offset has been tested against the size, so that neither
    // side can wrap.
    if (!pool || offset > pool->size || pool->size - offset < needed) {
        ++s.counters.uploads_outside_pool;
        if (++s.outside_pool <= 8)
            render_log("nvn: buffer-to-texture source %#llx is outside its pool",
                       static_cast<ull>(cmd.a0));
        return;
    }

    // Within 256 MiB by the stride checks above: rows x row bytes x depth
    // is at most the image stride times the depth.
    const uint64_t packed = rows * static_cast<uint64_t>(depth) * row_bytes;
    uint64_t texels = 0, staging_size = packed;
    // Decoded texels can take far more room than the blocks they come from, so their size is
    // checked against the limit separately.
    if (decoded && (!mul_fits(static_cast<uint64_t>(w) * static_cast<uint64_t>(h),
                              static_cast<uint64_t>(depth), kUploadLimit, texels) ||
                    !mul_fits(texels, decoded, kUploadLimit, staging_size)))
        return;
    if (packed > kUploadLimit) return;
    // Every row is found before anything is staged: a row that crosses into
    // unmapped memory uploads nothing.
    const auto row_source = [&](int64_t layer, uint64_t row) {
        return pool_host_range(pool, offset + static_cast<uint64_t>(layer) * stride + row * pitch);
    };
    for (int64_t layer = 0; layer < depth; ++layer)
        for (uint64_t row = 0; row < rows; ++row) {
            const HostRange source = row_source(layer, row);
            // Each row must be contiguous in host memory, but different rows may lie in different
            // ranges, which is why the lookup is made row by row.
            if (!source.host || source.bytes_left < row_bytes) return;
        }

    // Vulkan wants the buffer offset to be a multiple of the texel block size. The ring's 16-byte
    // alignment gives that for 8 (8 & 7 is 0) but not for 12 (12 & 11 is 8), so such sizes get a
    // buffer of their own.
    const bool power_of_two = (block.bytes & (block.bytes - 1)) == 0;
    UploadAllocation staging;
    if (staging_size >= kDedicatedStaging || !power_of_two) {
        staging = alloc_staging_buffer(staging_size);
        ++s.counters.uploads_dedicated;
    } else {
        staging = upload_alloc(staging_size, 16);
        ++s.counters.uploads_ring;
    }
    if (!staging.host) return;
    s.last_staging_bytes = staging_size;
    // Packed rows go straight to the staging memory unless they are decoded.
    std::vector<uint8_t> gathered(decoded ? packed : 0);
    uint8_t* const packed_rows = decoded ? gathered.data() : staging.host;
    // Drops the guest's pitch and stride on the way: rows and layers follow each other without
    // gaps, as the zero row length and image height of the Vulkan region expect.
    for (int64_t layer = 0; layer < depth; ++layer)
        for (uint64_t row = 0; row < rows; ++row)
            std::memcpy(packed_rows + (static_cast<uint64_t>(layer) * rows + row) * row_bytes,
                        reinterpret_cast<const void*>(row_source(layer, row).host), row_bytes);
    // The decoders read the gathered blocks and write whole texels to staging: a 16-byte ASTC
    // block of 4x4 texels becomes 64 bytes.
    if (astc)
        decode_astc_image(gathered.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                          static_cast<uint32_t>(depth), block.width, block.height, m >= 135,
                          staging.host);
    else if (bc)
        decode_bc_image(m, gathered.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                        static_cast<uint32_t>(depth), staging.host);

    // Preparing may return a different image object from the one the checks read, so everything
    // after this uses the returned one.
    if (std::shared_ptr<GpuImage> prepared = replay_prepare_texture(cb, cmd.a1))
        image = prepared;
    else
        return;
    // The id is dropped on every upload, even a partial one, because the contents change. The hook
    // is asked again only when undecoded data fills the whole of level 0, layer 0.
    image->prompt_artwork_id = 0;
    if (!decoded && level == 0 && view.first_layer + z == 0 && depth == 1 && x == 0 && y == 0 &&
        w == image->width && h == image->height && s.hooks.recognize_prompt_artwork)
        s.hooks.recognize_prompt_artwork(cb, *image, staging.host, staging_size);

    // An image still in the transfer layout goes to GENERAL and back, so two uploads in a row are
    // separated by real layout changes.
    if (image->layout == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL)
        transition_image(cb, *image, VK_IMAGE_LAYOUT_GENERAL);
    transition_image(cb, *image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Built from the values checked above. It is used directly for plain payloads and is the
    // reference for native ones in mode 2.
    VkBufferImageCopy region{};
    region.bufferOffset = staging.offset;
    region.imageSubresource = {image->aspect_mask, level, 0, 1};
    if (is_volume) {
        region.imageOffset = {r.x, r.y, r.z};
        region.imageExtent = {static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                              static_cast<uint32_t>(depth)};
    } else {
        region.imageSubresource.baseArrayLayer = view.first_layer + static_cast<uint32_t>(z);
        region.imageSubresource.layerCount = static_cast<uint32_t>(depth);
        region.imageOffset = {r.x, r.y, 0};
        region.imageExtent = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1};
    }
    const int mode = native_upload_mode();
    // The switch is read again at replay, so a packet recorded earlier is uploaded through the
    // region above if the mode is 0 by now.
    if (native && mode != 0) {
        NativeRegionPacket packet;
        std::memcpy(&packet, payload->data(), sizeof(packet));
        VkBufferImageCopy from_packet = one_d_array ? packet.array_1d
                                        : is_volume ? packet.volume
                                                    : packet.layered;
        // Neither value was known while recording, and both must be filled in before the
        // comparison or it would always fail.
        from_packet.bufferOffset = staging.offset;
        from_packet.imageSubresource.aspectMask = image->aspect_mask;
        if (mode == 2 && std::memcmp(&from_packet, &region, sizeof(region)) != 0)
            fatal_graphics_error("Native texture upload region differs from original");
        region = from_packet;
        const uint64_t n = ++s.counters.upload_packets;
        if (n == 1 || n % 1000 == 0)
            render_log("Native texture upload regions consumed: %llu mode %d", static_cast<ull>(n),
                       mode);
    }
    vkCmdCopyBufferToImage(cb, staging.buffer, image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           1, &region);
    image->uploaded = 1;
    // Images written by GPU commands rest in GENERAL, others in the shader-read layout.
    transition_image(cb, *image,
                     image->gpu_written ? VK_IMAGE_LAYOUT_GENERAL
                                        : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    ++s.counters.uploads;
    if (++s.upload_lines <= 8)
        render_log("nvn: copied buffer to texture %llx level %u, %dx%dx%d format %#x",
                   static_cast<ull>(cmd.a1), level, r.width, r.height, r.depth, m);
}

// The calling thread's binding lookups: 256 entries by address, valid for
// the publication (binding scope) that filled them, and the generation of
// the publication's records (a copy discards them).
struct BindingCacheEntry {
    uint64_t address;
    const Texture* texture;
    uint64_t publication;
};
struct BindingThreadCache {
    BindingCacheEntry entries[256];
    uint64_t publication;
    uint64_t generation;
};
// A thread can then end without running a destructor for its cache.
static_assert(std::is_trivially_destructible_v<BindingThreadCache>);
thread_local BindingThreadCache binding_cache;

constexpr uint32_t binding_cache_index(uint64_t a) {
    // Drops the low four bits and mixes in higher ones: 0x10000 gives index 4 and 0x20000 gives 8,
    // where the first shift alone would give 0 for both. Addresses that share an index replace
    // each other's entry.
    return static_cast<uint32_t>(((a >> 4) ^ (a >> 14)) & 255);
}

// The current publication, its generation brought up to date.
TextureBindingScope* current_publication() {
    TextureBindingScope* scope = current_texture_binding_scope();
    if (!scope || !scope->active) return nullptr;
    // A new publication restarts the generation. The entries need no wiping, since each carries
    // the publication that filled it and no longer matches.
    if (binding_cache.publication != scope->id) {
        binding_cache.publication = scope->id;
        binding_cache.generation = 0;
    }
    return scope;
}

} // namespace

// Shares decide with lower_native_copy, so the two results can differ only through their inputs,
// which is what verification tests.
CopyDecision lower_plain_copy(const TextureTransferRecord& record, const CopyImageFacts& source,
                              const CopyImageFacts& destination, bool same_image) {
    return decide(inputs_from_plain(record), source, destination, same_image);
}

CopyDecision lower_native_copy(const NativeTransferPacket& packet, const CopyImageFacts& source,
                               const CopyImageFacts& destination, bool same_image) {
    return decide(inputs_from_packet(packet), source, destination, same_image);
}

void execute_native_copy(VkCommandBuffer cb, const Cmd& cmd, const NativeTransferPacket& packet,
                         bool verify) {
    TransferState& s = state();
    // A copy changes what the submission's bindings would read.
    if (TextureBindingScope* publication = current_publication()) {
        // Raising the generation lets slots handed out earlier be recognised as outdated. This
        // happens before the images are resolved, so a copy that is dropped later has discarded
        // the records too.
        publication->bindings.clear();
        ++binding_cache.generation;
    }
    const std::shared_ptr<GpuImage> source = copy_image_for(cb, cmd.a0);
    const std::shared_ptr<GpuImage> destination = copy_image_for(cb, cmd.a1);
    if (!source || !destination) return;
    const bool same = source.get() == destination.get();
    if (same && copy_no_same_image()) return;
    const CopyImageFacts sf = facts_of(*source), df = facts_of(*destination);
    const CopyDecision d = lower_native_copy(packet, sf, df, same);
    // Lowers the embedded plain record with the same image facts and stops on any difference,
    // before the copy is recorded.
    if (verify) {
        ++s.counters.comparisons;
        if (!same_decision(d, lower_plain_copy(packet.plain, sf, df, same)))
            fatal_graphics_error(
                "Native image transfer decisions differ from compatibility lowering");
    }
    record_copy(cb, cmd, packet.plain, *source, *destination, d);
}

// Packets are handled only for texture-to-texture copies; other ops, and copies whose tag or
// payload size does not fit, go to replay_transfer_command.
void replay_transfer_entry(VkCommandBuffer cb, const Cmd& cmd, const CmdList& list) {
    if (cmd.op != static_cast<uint8_t>(CmdOp::CopyTextureToTexture)) {
        replay_transfer_command(cb, cmd, list);
        return;
    }
    if (no_copy()) return;
    TransferState& s = state();
    const int mode = image_transfers_mode();
    const CmdPayload* payload = payload_of(cmd, list);
    const bool tagged = cmd.a8 == kTransferPacketTag;
    if (tagged && payload && payload->size() == sizeof(NativeTransferPacket)) {
        NativeTransferPacket packet;
        std::memcpy(&packet, payload->data(), sizeof(packet));
        // Mode, prefix size and marker must all agree before the precomputed regions are used.
        // Otherwise the plain record inside the packet is replayed and counted as a fallback,
        // which includes packets met while the mode is 0.
        if (mode != 0 && cmd.a7 == sizeof(TextureTransferRecord) && packet.one == 1) {
            if (mode == 2) {
                // Rebuilds the packet from its own plain record. The builder zeroes the packet
                // first, which makes the comparison of all 272 bytes meaningful.
                NativeTransferPacket again;
                if (!build_native_transfer_packet(packet.plain, again) ||
                    std::memcmp(&again, &packet, sizeof(packet)) != 0)
                    fatal_graphics_error(
                        "Recorded native image transfer does not match its legacy prefix");
            }
            const uint64_t n = ++s.counters.packets;
            execute_native_copy(cb, cmd, packet, mode == 2);
            // Logged after the copy, so the totals in the line already include this packet.
            if (n == 1 || n % 10000 == 0) {
                const TransferCounters& c = s.counters;
                render_log("Native image transfers: %llu packets, %llu comparisons, %llu copies, "
                           "%llu blits, %llu overlap drops, %llu format rejects, %llu bound "
                           "resolutions, %llu payload fallbacks",
                           static_cast<ull>(c.packets), static_cast<ull>(c.comparisons),
                           static_cast<ull>(c.copies), static_cast<ull>(c.blits),
                           static_cast<ull>(c.overlap_drops), static_cast<ull>(c.format_rejects),
                           static_cast<ull>(c.bound_resolutions),
                           static_cast<ull>(c.payload_fallbacks));
            }
            return;
        }
        ++s.counters.payload_fallbacks;
        replay_plain_copy(cb, cmd, packet.plain);
        return;
    }
    replay_transfer_command(cb, cmd, list);
}

void replay_transfer_command(VkCommandBuffer cb, const Cmd& cmd, const CmdList& list) {
    switch (static_cast<CmdOp>(cmd.op)) {
    case CmdOp::ClearTexture:
        // Clears run even when no_copy is set; that switch stops only uploads and copies.
        replay_texture_clear(cb, cmd, list);
        return;
    case CmdOp::CopyBufferToTexture:
        if (!no_copy()) replay_upload(cb, cmd, list);
        return;
    case CmdOp::CopyTextureToTexture: {
        if (no_copy()) return;
        const CmdPayload* payload = payload_of(cmd, list);
        // Only the 100-byte plain record is accepted here, so a native packet that reaches this
        // point without its tag is ignored.
        if (!payload || payload->size() != sizeof(TextureTransferRecord)) return;
        TextureTransferRecord record;
        std::memcpy(&record, payload->data(), sizeof(record));
        replay_plain_copy(cb, cmd, record);
        return;
    }
    default:
        return;
    }
}

// Appends a binding to the current publication and returns where it lies. An index of -1 means
// refused: with publication 0 when bindings are off or no publication is active, otherwise with
// the current publication and generation.
TextureBindingSlot append_native_texture_binding(uint64_t address, Texture* texture,
                                                 uint64_t caller_value,
                                                 const TextureViewRecord& view) {
    (void)caller_value; // the record has no field for it
    TransferCounters& n = state().counters;
    if (texture_bindings_mode() == 0) return {0, 0, -1};
    TextureBindingScope* publication = current_publication();
    if (!publication) {
        ++n.refused_not_current;
        return {0, 0, -1};
    }
    const TextureBindingSlot refused{publication->id, binding_cache.generation, -1};
    if (address == 0 || address >= 0xE000000000000000ull || !texture) {
        ++n.refused_address;
        return refused;
    }
    if (pool_swizzle_any()) {
        ++n.refused_swizzle;
        return refused;
    }
    BindingCacheEntry& entry = binding_cache.entries[binding_cache_index(address)];
    // A hit needs the same address, texture and publication, and spares the registry lock and the
    // liveness check.
    if (entry.address == address && entry.texture == texture &&
        entry.publication == publication->id) {
        ++n.binding_hits;
    } else {
        ++n.binding_misses;
        // The lock is held for the liveness check alone. Only positive results are cached, so a
        // refused address is checked again next time.
        bool live;
        {
            SharedRegistryLock lock;
            live = object_was_live_at_mark(address, publication->replay_mark, texture);
        }
        if (!live) {
            ++n.refused_not_live;
            return refused;
        }
        entry = {address, texture, publication->id};
    }
    TextureBinding binding = empty_texture_binding();
    binding.texture = texture;
    binding.replay_serial = publication->replay_serial;
    binding.replay_mark = publication->replay_mark;
    binding.binding_scope_id = publication->id;
    binding.submit_scope_id = publication->submit_scope_id;
    binding.address = address;
    binding.view = view;
    publication->bindings.push_back(binding);
    ++n.bindings_appended;
    // The index is the new record's position, 0 for the first. It holds only for this generation,
    // as the next native copy empties the list.
    return {publication->id, binding_cache.generation,
            static_cast<int64_t>(publication->bindings.size() - 1)};
}

// Resolves a copy's address through the lookups that append_native_texture_binding made on this
// thread for the same publication. An address not bound there, or pushed out by another with the
// same index, gives null.
std::shared_ptr<GpuImage> bound_copy_image(VkCommandBuffer cb, uint64_t address) {
    // The records themselves went with the copy; the thread's lookup still
    // says which texture the address named at the publication's mark.
    const TextureBindingScope* publication = current_publication();
    if (!publication || address == 0) return nullptr;
    const BindingCacheEntry& entry = binding_cache.entries[binding_cache_index(address)];
    if (entry.address != address || entry.publication != publication->id || !entry.texture)
        return nullptr;
    // The view stays as the empty binding has it, since the lookup stores no view.
    TextureBinding binding = empty_texture_binding();
    binding.texture = const_cast<Texture*>(entry.texture);
    binding.replay_serial = publication->replay_serial;
    binding.replay_mark = publication->replay_mark;
    binding.binding_scope_id = publication->id;
    binding.submit_scope_id = publication->submit_scope_id;
    binding.address = address;
    return prepare_bound_texture(cb, binding);
}

void set_transfer_hooks(const TransferHooks& hooks) {
    // Replaces all hooks together, so a member left unset switches that hook off; both are tested
    // before they are called.
    state().hooks = hooks;
}

TransferCounters transfer_counters() {
    return state().counters;
}

uint64_t last_upload_staging_bytes() {
    return state().last_staging_bytes;
}

namespace {
// Runs during static initialisation and gives the census the hook object and the names of its two
// members.
const bool hooks_counted =
    nx::census::members("nx/nvn/cmd", "set_transfer_hooks", "TransferHooks", state().hooks,
                        {"recognize_prompt_artwork", "bound_image"});
} // namespace

} // namespace nx::nvn

std::vector<uint8_t> nx::make_cleared_bytes(size_t n) {
    return std::vector<uint8_t>(n, 0);
}
