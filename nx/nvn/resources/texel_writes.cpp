/*
 * Turns queued CPU texel writes into buffer-to-image copies on a command buffer, and tells whether
 * a texture can be sampled as it stands. The flush takes the whole queue under the registry lock;
 * then, write by write, it converts the bytes to the image's texels, clips the region to its mip
 * level, checks that the bytes cover the copy, uploads them and records the copy. Barriers go in
 * only where two copies may touch the same texels. The readiness tests record no commands: they
 * look at the image, the movie frame, the dirty flag, the queue flag and the layout in a fixed
 * order. The two halves meet in the texture's writes_pending flag, which keeps a texture unready
 * until a flush clears it.
 */
#include "nx/nvn/resources/texel_writes.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/entry/device_queries.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/astc_decode.h"
#include "nx/nvn/resources/bc_decode.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/image_leases.h"
#include "nx/nvn/resources/image_prompt_art.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/resources/texture_prepare.h"
#include "nx/nvn/resources/texture_upload.h"
#include "nx/nvn/resources/textures.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace nx::nvn {

namespace {

using ull = unsigned long long;

TextureReadinessCounters g_readiness{};
// Both hooks may be null, so each user loads the pointer once, tests that copy and calls through
// it. A second load could see a different value.
std::atomic<SharedTextureWatch> g_watch{nullptr};
std::atomic<TexelWriteRecognizer> g_recognizer{nullptr};
const bool hook_counted = nx::census::hook("nx/nvn/resources", "set_shared_texture_watch", g_watch);

// Two regions overlap only if they share a level and intersect in layers, x, y and z alike. The
// ranges are half-open, so neighbours do not count: 16 texels at x 0 and 16 at x 16 are apart,
// because 0 + 16 <= 16. Slices of a 3D image differ in z and those of an array in layers, so both
// axes are tested.
bool regions_overlap(const VkBufferImageCopy& a, const VkBufferImageCopy& b) {
    if (a.imageSubresource.mipLevel != b.imageSubresource.mipLevel) return false;
    // The sums are made in 64 bits, so an offset plus a large unsigned extent cannot overflow.
    auto apart = [](int64_t a0, uint64_t an, int64_t b0, uint64_t bn) {
        return a0 + int64_t(an) <= b0 || b0 + int64_t(bn) <= a0;
    };
    return !apart(a.imageSubresource.baseArrayLayer, a.imageSubresource.layerCount,
                  b.imageSubresource.baseArrayLayer, b.imageSubresource.layerCount) &&
           !apart(a.imageOffset.x, a.imageExtent.width, b.imageOffset.x, b.imageExtent.width) &&
           !apart(a.imageOffset.y, a.imageExtent.height, b.imageOffset.y, b.imageExtent.height) &&
           !apart(a.imageOffset.z, a.imageExtent.depth, b.imageOffset.z, b.imageExtent.depth);
}

// Copies into one image carry no order of their own: a later write over the
// same texels must wait for the earlier one, or either may land last.
void order_transfer_writes(VkCommandBuffer cb) {
    auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // A global memory barrier covers the transfer writes recorded before it, whatever their
    // region. That is why the flush may forget all its tracked regions after one call.
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
}

// The sum is widened so that a value near the 32-bit limit does not wrap before the division. The
// divisor must not be zero; callers raise block sizes to at least 1.
uint32_t ceil_div(uint32_t a, uint32_t b) {
    return static_cast<uint32_t>((uint64_t{a} + b - 1) / b);
}

// A zero divisor gives 0 instead of a fault.
uint64_t ceil_div64(uint64_t a, uint64_t b) {
    return b ? (a + b - 1) / b : 0;
}

// Relies on Vulkan numbering its BC, ETC2, EAC and ASTC LDR block formats consecutively, so the
// range takes in the ETC2 and EAC formats as well.
bool natively_compressed(VkFormat f) {
    return f >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK;
}

// The bytes one block of the staged texels takes in the copy: the image's
// own texel size where it has one, else the block's.
uint32_t copy_block_bytes(const GpuImage& image, const TexelBlock& block) {
    // A block-compressed image is left out here because its copy is counted in blocks, not texels.
    // A format with no known texel size falls through to the block's own bytes.
    if (block.width == 1 && block.height == 1 && !natively_compressed(image.format))
        if (const uint32_t bytes = vk_format_texel_bytes(image.format)) return bytes;
    return block.bytes;
}

// How far into the staged bytes the copy of the region reads.
uint64_t copy_reads(const VkBufferImageCopy& r, uint64_t offset, const TexelBlock& block,
                    uint32_t bytes) {
    // The last row counts only the blocks it really reads, not its full pitch. With 4x4 blocks of
    // 8 bytes, a region 8 wide and 8 high whose row length is 16 reads (4 * 1 + 2) * 8 = 48 bytes,
    // although two full rows would take 64.
    const uint64_t w = r.imageExtent.width, h = r.imageExtent.height;
    const uint64_t layers = uint64_t{r.imageSubresource.layerCount} * r.imageExtent.depth;
    // An empty region reads nothing, and returning here also keeps the unsigned layers - 1 below
    // from wrapping.
    if (!w || !h || !layers) return offset;
    const uint64_t bw = std::max(block.width, 1u), bh = std::max(block.height, 1u);
    // In Vulkan a zero row length or image height means tightly packed, so the extent stands in
    // for it.
    const uint64_t row = r.bufferRowLength ? r.bufferRowLength : w;
    const uint64_t rows = r.bufferImageHeight ? r.bufferImageHeight : h;
    return offset +
           (ceil_div64(row, bw) * (ceil_div64(rows, bh) * (layers - 1) + ceil_div64(h, bh) - 1) +
            ceil_div64(w, bw)) *
               bytes;
}

// Once per format: a write whose bytes do not cover its copy is dropped
// rather than read past.
void report_short_write(const Texture& texture, const PendingTexelWrite& w, uint64_t written) {
    // Allocated once and never freed, so no destructor runs for it at exit. The insert fails for a
    // format already reported, which limits the log to one line per format.
    static std::set<uint32_t>* const reported = new std::set<uint32_t>; // replay thread only
    if (!reported->insert(texture.format).second) return;
    render_log("nvn: texel write into texture %ux%u format %#x: %llu bytes do not cover its "
               "%ux%ux%u region, dropped",
               texture.width, texture.height, texture.format, ull(written), w.width, w.height,
               w.depth);
}

bool writes_queued(const Texture& texture) {
    // Guest threads queue under the registry lock; a racing write is seen at
    // the next prepare, which is what the flag is for.
    return __atomic_load_n(&texture.writes_pending, __ATOMIC_ACQUIRE) != 0;
}

} // namespace

// Handles four cases: CPU-decoded blocks, R8 widened to RGBA8, packed floats widened to halves,
// and bytes passed through. The first three check sizes before touching the write, so a false
// return leaves it intact. The pass-through case returns true without measuring the bytes; the
// flush does that later against the copy itself.
bool host_texels_for_write(const TexelWriteFormats& f, PendingTexelWrite& w, TexelBlock& block) {
    const FormatBlock guest = format_block_info(f.nvn_format);
    const uint32_t bw = std::max(guest.width, 1u), bh = std::max(guest.height, 1u);
    const uint64_t slices = std::max(w.depth, 1u);
    // An image that is itself block-compressed takes the guest's blocks unchanged, so neither
    // decoder is considered for it.
    const bool compressed_image = natively_compressed(f.image_format);
    const bool astc = !compressed_image && astc_decoded_on_cpu(f.nvn_format);
    const bool bc = !compressed_image && !astc && bc_decoded_on_cpu(f.nvn_format);
    if (astc || bc) {
        // Partial blocks count as whole ones. A 6x5 write of 4x4 blocks is 2 blocks across and 2
        // down, so it decodes to 8x8 texels, which is 256 bytes at 4 bytes per texel.
        const uint64_t across = ceil_div64(w.width, bw), down = ceil_div64(w.height, bh);
        const uint32_t texel = astc ? 4 : bc_decoded_texel_bytes(f.nvn_format);
        const uint64_t decoded = across * bw * down * bh * slices * texel;
        // Tested before the allocation below: the source must hold every block the decoder will
        // read, and the decoded size must stay within the limit.
        if (w.bytes.size() < across * down * slices * guest.bytes || decoded > kMaxTexelWriteBytes)
            return false;
        const auto width = static_cast<uint32_t>(across * bw);
        const auto height = static_cast<uint32_t>(down * bh);
        std::vector<uint8_t> texels(decoded);
        if (astc)
            decode_astc_image(w.bytes.data(), width, height, static_cast<uint32_t>(slices), bw, bh,
                              f.nvn_format >= 135, texels.data());
        else
            decode_bc_image(f.nvn_format, w.bytes.data(), width, height,
                            static_cast<uint32_t>(slices), texels.data());
        // The bytes start at the block holding (x, y): so do the texels.
        w.x = w.x / bw * bw;
        w.y = w.y / bh * bh;
        w.width = width;
        w.height = height;
        w.bytes = std::move(texels);
        // From here on the bytes are single texels, so the copy is aligned and clipped by texel,
        // not by the guest's block.
        block = {1, 1, texel};
        return true;
    }
    const uint64_t texels = uint64_t{w.width} * w.height * slices;
    constexpr uint32_t kNvnR8 = 1, kNvnR11G11B10F = 63;
    if (f.fixed_swizzle && f.nvn_format == kNvnR8 && f.image_format == VK_FORMAT_R8G8B8A8_UNORM) {
        if (w.bytes.size() < texels || texels * 4 > kMaxTexelWriteBytes) return false;
        std::vector<uint8_t> rgba(texels * 4);
        for (uint64_t i = 0; i < texels; ++i) {
            // On a little-endian host the top byte is stored last: a red value of 0x80 gives
            // 0x80FFFFFF, in memory FF FF FF 80, which is (255, 255, 255, r).
            const uint32_t v = uint32_t{w.bytes[i]} << 24 | 0xFFFFFFu;
            std::memcpy(rgba.data() + i * 4, &v, 4);
        }
        w.bytes = std::move(rgba);
        block = {1, 1, 4};
        return true;
    }
    if (!f.fixed_swizzle && f.nvn_format == kNvnR11G11B10F &&
        f.image_format == VK_FORMAT_R16G16B16A16_SFLOAT) {
        // Each texel grows from one 32-bit word to four 16-bit halves, hence 4 bytes read and 8
        // written per texel.
        if (w.bytes.size() < texels * 4 || texels * 8 > kMaxTexelWriteBytes) return false;
        std::vector<uint32_t> packed(texels);
        std::memcpy(packed.data(), w.bytes.data(), texels * 4);
        std::vector<uint8_t> halves(texels * 8);
        widen_r11g11b10(packed.data(), reinterpret_cast<uint16_t*>(halves.data()), texels);
        w.bytes = std::move(halves);
        block = {1, 1, 8};
        return true;
    }
    block = {bw, bh, guest.bytes};
    return true;
}

// Every early return leaves copies false, which callers must test before using the region. On a
// level 10 texels wide with 4x4 blocks, a write of 4 texels at x 8 gets an extent of 2 but keeps a
// row length of 4. The extent then ends at the level's edge, where Vulkan accepts a partial block.
TexelCopy texel_write_copy(const TexelCopyImage& image, const PendingTexelWrite& write) {
    TexelCopy out{};
    if (write.level >= image.level_count) return out;
    if (write.width == 0 || write.height == 0 || write.depth == 0) return out;
    const uint32_t bw = std::max(image.block_width, 1u);
    const uint32_t bh = std::max(image.block_height, 1u);
    // Each level halves the size and never falls below one texel: a width of 5 at level 3 shifts
    // to 0 and becomes 1.
    const uint32_t level_width = std::max(image.width >> write.level, 1u);
    const uint32_t level_height = std::max(image.height >> write.level, 1u);
    // The packed bytes start at the block holding (x, y) and run whole blocks.
    const uint32_t x = write.x / bw * bw;
    const uint32_t y = write.y / bh * bh;
    if (x >= level_width || y >= level_height) return out;
    const uint32_t row_texels = ceil_div(write.width, bw) * bw;
    const uint32_t rows_texels = ceil_div(write.height, bh) * bh;
    const uint32_t width = std::min<uint64_t>(row_texels, level_width - x);
    const uint32_t height = std::min<uint64_t>(rows_texels, level_height - y);

    VkBufferImageCopy& r = out.region;
    r.bufferOffset = 0;
    // Rows keep the write's own pitch, so a clipped region still steps
    // through the packed bytes correctly.
    r.bufferRowLength = row_texels;
    r.bufferImageHeight = rows_texels;
    // Vulkan lets a buffer-to-image copy name only one of depth and stencil, so a combined image
    // receives the depth aspect.
    r.imageSubresource.aspectMask =
        image.aspect_mask == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
            ? uint32_t{VK_IMAGE_ASPECT_DEPTH_BIT}
            : image.aspect_mask;
    r.imageSubresource.mipLevel = write.level;
    if (image.three_d) {
        // The depth shrinks with the level too. An image 8 deep has 2 slices at level 2, so a
        // write of 4 slices at z 1 is cut to 1.
        const uint32_t level_depth = std::max(image.depth >> write.level, 1u);
        if (write.z >= level_depth) return out;
        r.imageSubresource.baseArrayLayer = 0;
        r.imageSubresource.layerCount = 1;
        r.imageOffset = {static_cast<int32_t>(x), static_cast<int32_t>(y),
                         static_cast<int32_t>(write.z)};
        r.imageExtent = {width, height, std::min(write.depth, level_depth - write.z)};
    } else {
        // Slices of an image that is not 3D are array layers: z and depth select layers, while the
        // copy's own z offset stays 0 and its depth 1, as Vulkan requires.
        const uint32_t layers = std::max(image.layer_count, 1u);
        const uint32_t base = std::min(write.z, layers - 1);
        r.imageSubresource.baseArrayLayer = base;
        r.imageSubresource.layerCount = std::min(write.depth, layers - base);
        r.imageOffset = {static_cast<int32_t>(x), static_cast<int32_t>(y), 0};
        r.imageExtent = {width, height, 1};
    }
    out.copies = true;
    return out;
}

// Records transitions and copies, so the command buffer must be outside a render pass. A write
// that cannot be copied is skipped alone and the rest still go through.
void flush_pending_texel_writes(VkCommandBuffer cb, Texture& texture, GpuImage& image) {
    if (!writes_queued(texture)) return;
    std::vector<PendingTexelWrite> writes;
    {
        // The queue and its flag change together under the lock, so a write queued afterwards sets
        // the flag again and waits for the next flush. Decoding and recording happen after the
        // lock is released and do not hold up guest threads.
        ExclusiveRegistryLock lock;
        writes.swap(texture.pending_writes);
        texture.writes_pending = 0;
    }
    if (writes.empty()) return;
    image.gpu_written = 1;
    const auto previous = static_cast<VkImageLayout>(image.layout);
    // Already a transfer target: earlier copies of this command buffer may
    // still be writing it, and no layout change orders them.
    if (previous == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL) order_transfer_writes(cb);
    transition_image(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Bounds the overlap search: a new region is compared with at most 64 earlier ones before a
    // barrier empties the list.
    constexpr size_t kTrackedRegions = 64;
    std::vector<VkBufferImageCopy> unordered; // copied since the last barrier
    const TexelWriteFormats formats{texture.format, image.format, image.fixed_swizzle != 0};
    for (PendingTexelWrite& w : writes) {
        if (w.level >= image.level_count) continue;
        // Decided on the write as the guest made it: a decoded write grows
        // to whole blocks.
        const bool whole_level = w.level == 0 && w.x == 0 && w.y == 0 && w.z == 0 && w.depth == 1 &&
                                 w.width == image.width && w.height == image.height &&
                                 image.layer_count <= 1 && image.depth <= 1;
        // The recognition knows the game's art in its own format: it sees,
        // and may replace, the bytes before they are converted.
        image.prompt_artwork_id = 0;
        // Only a write covering the whole first level of a single-layer, single-slice image is
        // offered for recognition. Any other write leaves the artwork id cleared.
        if (whole_level) {
            if (TexelWriteRecognizer r = g_recognizer.load(std::memory_order_acquire))
                r(image, w.bytes.data(), w.bytes.size());
            else
                recognize_image_prompt_artwork(image, w.bytes.data(), w.bytes.size());
        }
        const uint64_t written = w.bytes.size();
        TexelBlock block{};
        if (!host_texels_for_write(formats, w, block)) {
            report_short_write(texture, w, written);
            continue;
        }
        const TexelCopyImage shape{image.width,       image.height,
                                   image.depth,       image.level_count,
                                   image.layer_count, image.view_type == VK_IMAGE_VIEW_TYPE_3D,
                                   image.aspect_mask, block.width,
                                   block.height,      block.bytes};
        // The shape carries the block of the converted bytes, so this must follow the conversion.
        const TexelCopy copy = texel_write_copy(shape, w);
        if (!copy.copies) continue;
        const uint32_t copy_bytes = copy_block_bytes(image, block);
        // The last guard before the GPU reads the upload. It also covers the formats whose bytes
        // were passed through unmeasured.
        if (copy_reads(copy.region, copy.buffer_offset, block, copy_bytes) > w.bytes.size()) {
            report_short_write(texture, w, w.bytes.size());
            continue;
        }
        const UploadAllocation a = upload_texels(w.bytes.data(), w.bytes.size(), copy_bytes);
        if (!a.host) continue;
        // Writes side by side need no barrier, but a write over earlier texels does. One overlap
        // is enough, since the barrier orders all earlier copies; the loop must stop there because
        // clearing the list invalidates its iterators.
        for (const VkBufferImageCopy& earlier : unordered) {
            if (regions_overlap(earlier, copy.region)) {
                order_transfer_writes(cb);
                unordered.clear();
                break;
            }
        }
        if (unordered.size() == kTrackedRegions) {
            order_transfer_writes(cb);
            unordered.clear();
        }
        // Tracked with the offset still relative to the write, since the overlap test looks only
        // at the image side.
        unordered.push_back(copy.region);
        VkBufferImageCopy region = copy.region;
        region.bufferOffset = a.offset + copy.buffer_offset;
        vkCmdCopyBufferToImage(cb, a.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                               &region);
    }
    // Puts back the layout the image had on entry. Vulkan does not allow a transition to
    // UNDEFINED, so an image that had no layout stays a transfer destination.
    if (previous != VK_IMAGE_LAYOUT_UNDEFINED) transition_image(cb, image, previous);
}

namespace {

// Accepts only a tightly packed linear RGBA8 texture whose plain image has the same size, one
// layer and one level. At 1280x720 the stride must be 5120 and the storage at least 3686400 bytes.
// The products are made in 64 bits so they cannot wrap.
bool movie_candidate(const Texture& t, const GpuImage& g) {
    constexpr uint32_t kNvnRgba8 = 37;
    return t.format == kNvnRgba8 && t.stride != 0 && uint64_t{t.stride} == uint64_t{4} * t.width &&
           !g.render_target && g.width == t.width && g.height == t.height && g.layer_count == 1 &&
           g.level_count == 1 && g.format == VK_FORMAT_R8G8B8A8_UNORM &&
           t.storage_size >= uint64_t{t.stride} * t.height;
}

// Compares the frame pair alone; the phase within the pair is left to the caller.
bool same_pair(const movie::FmvPresentChoice& a, const movie::FmvPresentChoice& b) {
    return a.generation == b.generation && a.right_frame_number == b.right_frame_number;
}

} // namespace

bool movie_frame_pending(Texture& texture, GpuImage& image) {
    if (!movie_candidate(texture, image)) return false;
    const uint32_t index = find_movie_slot(image.image);
    movie::FmvPresentChoice selection{};
    // With interpolation off or writes queued, the selection stays zeroed. A slot still showing
    // some other pair then counts as pending.
    if (movie_interpolation_rate_now() != 0 && !writes_queued(texture)) {
        select_movie_frame(texture.host_address, texture.width, texture.height, texture.stride,
                           replay_frame_now(), selection);
    }
    if (index < kMovieSlots) {
        const movie::FmvPresentChoice& shown = movie_slot(index).selection;
        if (!same_pair(shown, selection)) return true;
        if (shown.phase_count == selection.phase_count && shown.phase == selection.phase)
            return false;
        // Within one pair, a changed phase count or a step back is pending at once. A step
        // forward, say from phase 1 to 2, is pending only if that frame is available, so the shown
        // one stays usable meanwhile.
        if (shown.phase_count != selection.phase_count || shown.phase >= selection.phase)
            return true;
    } else if (selection.phase == 0) {
        return false;
    }
    return movie_frame_available(selection);
}

// The order of the tests decides which counter a refusal adds to, and each call adds to at most
// one. Stale prompt artwork and a pending movie frame refuse without being counted.
bool texture_ready(Texture* texture, GpuImage* image) {
    TextureReadinessCounters& c = g_readiness;
    if (!texture || !image || image->image == VK_NULL_HANDLE) {
        c.no_image += 1;
        return false;
    }
    if (image_prompt_artwork_stale(*image)) return false;
    // Must run before the dirty flag is read below, since the watch may set that flag.
    if (SharedTextureWatch watch = g_watch.load(std::memory_order_acquire)) watch(*texture);
    if (movie_frame_pending(*texture, *image)) return false;
    const bool dirty = texture->written_by_cpu.load(std::memory_order_acquire) != 0;
    // A render target is not refused for CPU writes to its memory; its layout decides further
    // down.
    if (dirty && !image->render_target) {
        c.dirty += 1;
        return false;
    }
    if (writes_queued(*texture)) {
        c.texel_writes += 1;
        return false;
    }
    // Render targets are sampled in the GENERAL layout and uploaded images in
    // SHADER_READ_ONLY_OPTIMAL, so each kind is tested against its own.
    if (image->render_target) {
        if (image->layout == VK_IMAGE_LAYOUT_GENERAL) return true;
        c.rendered_not_general += 1;
        return false;
    }
    if (!image->uploaded) {
        c.not_uploaded += 1;
        return false;
    }
    if (image->layout == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL) return true;
    c.uploaded_other_layout += 1;
    return false;
}

bool texture_ready_at(uint64_t address) {
    Texture* texture = find_texture(address);
    // An unknown address passes null on and is counted as having no image.
    return texture_ready(texture, texture ? texture->image.get() : nullptr);
}

bool texture_binding_ready(const TextureBinding& binding) {
    Texture* texture = bound_texture_object(binding);
    return texture_ready(texture, texture ? texture->image.get() : nullptr);
}

TextureReadinessCounters& texture_readiness_counters() {
    return g_readiness;
}

void print_texture_readiness_stats() {
    const TextureReadinessCounters& c = g_readiness;
    // The arguments must keep the order of the labels in the format string. The cast matches %llu
    // on platforms where uint64_t is unsigned long.
    render_log("nvn passes: textures not ready: %llu no image, %llu dirty, %llu texel writes, %llu "
               "rendered not GENERAL, %llu not uploaded, %llu uploaded in another layout",
               ull(c.no_image), ull(c.dirty), ull(c.texel_writes), ull(c.rendered_not_general),
               ull(c.not_uploaded), ull(c.uploaded_other_layout));
}

void set_texel_write_recognizer(TexelWriteRecognizer recognizer) {
    // The release store pairs with the acquire load in the flush, so whatever was set up before
    // installing the recognizer is visible when it is called.
    g_recognizer.store(recognizer, std::memory_order_release);
}

void set_shared_texture_watch(SharedTextureWatch watch) {
    g_watch.store(watch, std::memory_order_release);
}

} // namespace nx::nvn
