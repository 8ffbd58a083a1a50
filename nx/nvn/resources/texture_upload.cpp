/*
 * Copies a texture's guest texels into its Vulkan image, converting them on the way where the
 * image's format or layout differs. The entry point first refuses storage it must not read, then
 * hands over to one of three paths: one-byte alpha data with a stride, other pitch-linear data, or
 * block-linear data that is untiled first. Each path fills staging memory and records one
 * buffer-to-image copy with a region per level it covers. Most copies pass a bounds check
 * beforehand, and when that fails the image is cleared instead. Scratch memory, statistics and the
 * record of messages already logged live in one shared state, which belongs to the replay thread.
 */
#include "nx/nvn/resources/texture_upload.h"

#include "nx/core/os.h"
#include "nx/nvn/entry/device_queries.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/astc_decode.h"
#include "nx/nvn/resources/bc_decode.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/image_prompt_art.h"
#include "nx/nvn/resources/image_switches.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace nx::nvn {
namespace {

// Uploads of 1 MiB or more are traced when tracing is on, and may get a staging buffer of their
// own.
constexpr uint64_t kLargeUpload = 1u << 20;
// Refused uploads are said this often, then no more.
constexpr uint32_t kOutsidePoolLines = 100;

// Replay thread only.
struct UploadState {
    bool pitch_bc_reported = false;
    // Formats already logged for this failure, so each is reported once while the check itself
    // goes on.
    std::set<uint32_t> short_reported;
    std::set<uint32_t> row_length_reported;
    uint32_t outside_pool_lines = 0;
    AstcStatistics astc{};
    std::vector<uint8_t> untiled; // scratch of the converting paths
};

// Allocated on first use and never deleted, so no destructor runs on it at process exit.
UploadState& upload_state() {
    static UploadState* const instance = new UploadState;
    return *instance;
}

// A zero divisor gives 0 instead of a division fault; otherwise 5 over 4 gives 2.
uint64_t ceil_div(uint64_t a, uint64_t b) {
    return b ? (a + b - 1) / b : 0;
}

// Declared ahead because copy_regions needs it before its definition.
void end_pass_before_transfer(VkCommandBuffer cb);

void copy_regions(VkCommandBuffer cb, GpuImage& image, VkBuffer buffer,
                  const VkBufferImageCopy* regions, uint32_t count) {
    transition_image(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    end_pass_before_transfer(cb);
    vkCmdCopyBufferToImage(cb, buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, count,
                           regions);
}

// The region starts at layer 0 and texel 0. A row length of 0 tells Vulkan that rows are tightly
// packed; any other value is counted in texels, not bytes.
VkBufferImageCopy region_of(uint64_t offset, uint32_t row_length, uint32_t aspect, uint32_t level,
                            uint32_t layers, uint32_t width, uint32_t height, uint32_t depth) {
    VkBufferImageCopy r{};
    r.bufferOffset = offset;
    r.bufferRowLength = row_length;
    r.imageSubresource = {aspect, level, 0, layers};
    r.imageExtent = {width, height, depth};
    return r;
}

bool is_3d(const GpuImage& image) {
    return image.view_type == VK_IMAGE_VIEW_TYPE_3D;
}

// The slices an upload covers: a volume's depth, else the layers.
uint32_t upload_layers(const Texture& t, const GpuImage& image) {
    // A guest depth of 0 counts as one slice.
    if (is_3d(image)) return t.depth >= 2 ? t.depth : 1;
    return image.layer_count;
}

bool natively_compressed(const GpuImage& image) {
    // Relies on Vulkan numbering the BC, ETC2/EAC and ASTC formats without a gap between these two
    // values.
    return image.format >= VK_FORMAT_BC1_RGB_UNORM_BLOCK &&
           image.format <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK;
}

void offer_prompt_art(GpuImage& image, uint8_t* texels, size_t size) {
    recognize_image_prompt_artwork(image, texels, size);
}

// Turns one-byte texels into four bytes with the value as alpha and white as colour, so 0x80
// becomes 0x80FFFFFF. This does in the texels what a swizzle would otherwise do.
void upload_r8_alpha(VkCommandBuffer cb, const Texture& t, GpuImage& image, uint32_t layers) {
    const uint8_t* source = reinterpret_cast<const uint8_t*>(t.host_address);
    const uint64_t stride = t.stride;
    uint64_t rows = uint64_t{image.height} * layers;
    // Only whole rows inside the storage count. With stride 256, two layers of 64 rows and 24576
    // bytes, 96 rows remain: layer 0 is complete and layer 1 has its first 32.
    if (t.storage_size < rows * stride) rows = t.storage_size / stride;
    const uint32_t rows_per_layer = static_cast<uint32_t>(std::min<uint64_t>(rows, image.height));
    // Not even one row is stored, and a copy region may not have a height of zero.
    if (rows_per_layer == 0) {
        clear_image(cb, image, false);
        return;
    }
    // Every row the copy reads is staged; source rows past the storage (a
    // stride below the width, or fewer rows than the layers hold) read as 0.
    const uint32_t copy_layers = image.layer_count;
    const uint64_t staged_rows = uint64_t{rows_per_layer} * copy_layers;
    const UploadAllocation a = upload_alloc_texels(staged_rows * image.width * 4, 4);
    if (!a.host) return;
    uint32_t* out = reinterpret_cast<uint32_t*>(a.host);
    for (uint32_t layer = 0; layer < copy_layers; ++layer) {
        for (uint32_t y = 0; y < rows_per_layer; ++y) {
            const uint64_t row = uint64_t{layer} * image.height + y;
            for (uint32_t x = 0; x < image.width; ++x) {
                const uint64_t at = row * stride + x;
                // Both tests are needed: the row test stops at the last whole row, and the offset
                // test catches a width larger than the stride.
                const uint8_t alpha = (row < rows && at < t.storage_size) ? source[at] : 0;
                *out++ = uint32_t{alpha} << 24 | 0xFFFFFFu;
            }
        }
    }
    const VkBufferImageCopy region =
        region_of(a.offset, 0, image.aspect_mask, 0, copy_layers, image.width, rows_per_layer, 1);
    copy_regions(cb, image, a.buffer, &region, 1);
}

// Copies level 0 only, with its layers or slices in a single region. The source is staged as it
// lies, padding included, unless its texels are being widened.
void upload_pitch_linear(VkCommandBuffer cb, const Texture& t, GpuImage& image, uint32_t layers,
                         const FormatBlock& block, uint32_t texel_bytes, bool widen) {
    if (bc_decoded_on_cpu(t.format)) {
        UploadState& u = upload_state();
        if (!u.pitch_bc_reported) {
            u.pitch_bc_reported = true;
            render_log("nvn/vk: pitch-linear BC texture (format %#x): not decoded, cleared",
                       t.format);
        }
        clear_image(cb, image, false);
        return;
    }
    if (astc_decoded_on_cpu(t.format)) {
        render_log("nvn/vk: pitch-linear ASTC texture %ux%u format %#x: cleared", image.width,
                   image.height, t.format);
        clear_image(cb, image, false);
        return;
    }
    const uint8_t* source = reinterpret_cast<const uint8_t*>(t.host_address);
    const uint64_t stride = t.stride;
    const bool volume = is_3d(image);
    // A volume's slices go in one region of its depth; layers in one of its
    // layer count.
    VkBufferImageCopy region = region_of(0, 0, image.aspect_mask, 0, volume ? 1 : image.layer_count,
                                         image.width, image.height, volume ? layers : 1);
    // Rows are counted in blocks: 10 texel rows of a format with 4-row blocks make 3.
    const uint64_t block_rows = ceil_div(image.height, block.height);
    UploadAllocation staged;
    uint64_t staged_bytes = 0;
    if (widen) {
        const uint64_t rows = block_rows * layers;
        staged_bytes = uint64_t{image.width} * rows * 8;
        staged = upload_alloc_texels(staged_bytes, 8);
        if (!staged.host) return;
        // The source may have fewer rows or shorter rows than the image, and what it does not
        // cover must read as zero, not as old staging contents.
        std::memset(staged.host, 0, staged_bytes);
        const uint64_t source_rows = std::min<uint64_t>(t.storage_size / stride, rows);
        // Neither the padding of a long stride nor texels past a short one are converted. Width
        // 100 with stride 512 converts 100 of the 128 texels in a row and writes 800 bytes.
        const uint64_t texels = std::min<uint64_t>(stride / 4, image.width);
        for (uint64_t row = 0; row < source_rows; ++row)
            widen_r11g11b10(reinterpret_cast<const uint32_t*>(source + row * stride),
                            reinterpret_cast<uint16_t*>(staged.host + row * image.width * 8),
                            texels);
        texel_bytes = 8;
    } else {
        // Never reads past the storage. If the cap makes the data too short for the region,
        // upload_guard notices below and the image is cleared.
        staged_bytes = std::min<uint64_t>(stride * layers * block_rows, t.storage_size);
        staged = upload_texels(source, staged_bytes, texel_bytes);
        if (!staged.host) return;
        // Converts the stride from bytes to texels: 512 bytes of 8-byte blocks 4 texels wide is 64
        // blocks, or 256 texels. Widened rows are written tightly, so they keep a row length of 0.
        region.bufferRowLength = static_cast<uint32_t>(stride / block.bytes * block.width);
    }
    region.bufferOffset = staged.offset;
    if (upload_guard(t, &region, 1, staged.offset, staged_bytes, block.width, block.height,
                     texel_bytes)) {
        // Artwork is only looked for in unconverted rows without padding.
        if (!widen && region.bufferRowLength == image.width)
            offer_prompt_art(image, staged.host, staged_bytes);
        copy_regions(cb, image, staged.buffer, &region, 1);
    } else {
        clear_image(cb, image, false);
    }
}

// Untiles every level and layer into `out`, which the layout's linear bytes
// cover exactly: every byte is written.
void untile_into(const uint8_t* source, const BlockLinearLayout& layout, uint32_t bytes_per_block,
                 uint8_t* out) {
    // Tiled storage keeps all levels of a layer together, while the linear form keeps all layers
    // of a level together. That regrouping lets one copy region cover a whole level.
    for (const BlockLinearLevel& l : layout.levels)
        for (uint32_t k = 0; k < layout.layers; ++k)
            deswizzle_level(source + k * layout.tiled_layer_stride + l.tiled_offset,
                            out + l.linear_offset + k * l.linear_layer_size, l.width_blocks,
                            l.height_blocks, 1, bytes_per_block, l.block_height, 1);
}

// Large uploads leave the ring for a buffer of their own when they would
// crowd it; either way the offset suits the texel size.
UploadAllocation stage_large(uint64_t size, uint32_t texel_bytes) {
    // The ring is also the fallback when the separate buffer cannot be had or its offset does not
    // suit the texel size.
    if (size >= kLargeUpload && !staging_ring_only() && wants_dedicated_staging(size)) {
        const UploadAllocation a = alloc_staging_buffer(size);
        if (a.host && a.offset % texel_copy_alignment(texel_bytes) == 0) return a;
    }
    return upload_alloc_texels(size, texel_bytes);
}

// Untiles, converts if needed, then copies one region per level. The block description is passed
// by value because the conversions below replace it.
void upload_block_linear(VkCommandBuffer cb, const Texture& t, GpuImage& image, uint32_t layers,
                         FormatBlock block, uint32_t texel_bytes, bool widen) {
    const uint8_t* source = reinterpret_cast<const uint8_t*>(t.host_address);
    // The fixed-swizzle image holds four bytes per texel of one-byte data.
    const uint32_t source_block_bytes = image.fixed_swizzle ? 1 : block.bytes;
    const BlockLinearLayout layout =
        block_linear_layout(image.width, image.height, layers, image.level_count, block.width,
                            block.height, source_block_bytes, t.block_height);
    // Untiling reads the full tiled size, so storage smaller than that must not be touched.
    if (layout.levels.empty() || t.storage_size < layout.tiled_size) {
        render_log("nvn/vk: texture %ux%u format %#x: could not untile (%llu bytes)", image.width,
                   image.height, t.format, static_cast<unsigned long long>(t.storage_size));
        return;
    }
    // A copy, because the conversions rewrite level offsets and sizes to match their output.
    std::vector<BlockLinearLevel> levels = layout.levels;
    const bool volume = is_3d(image);
    const uint32_t count = static_cast<uint32_t>(levels.size());
    std::vector<VkBufferImageCopy> regions(count);
    std::vector<uint64_t> offsets(count);
    // Reads levels and offsets when it is called, so both must already describe the final staged
    // bytes.
    auto fill_regions = [&](uint64_t base) {
        for (uint32_t j = 0; j < count; ++j) {
            // A volume's level j holds max(depth >> j, 1) slices: the first
            // ones of the untiled level.
            const uint32_t depth = volume ? std::max(layers >> j, 1u) : 1;
            regions[j] =
                region_of(base + offsets[j], 0, image.aspect_mask, j,
                          volume ? 1 : image.layer_count, levels[j].width, levels[j].height, depth);
        }
    };
    // Captures block and texel_bytes by reference, so the check uses the values as the conversions
    // left them. Update both before calling.
    auto guarded_copy = [&](const UploadAllocation& staged, uint64_t staged_bytes) {
        fill_regions(staged.offset);
        if (upload_guard(t, regions.data(), count, staged.offset, staged_bytes, block.width,
                         block.height, texel_bytes))
            copy_regions(cb, image, staged.buffer, regions.data(), count);
        else
            clear_image(cb, image, false);
    };

    const bool bc_on_cpu = bc_decoded_on_cpu(t.format);
    const bool astc_on_cpu = astc_decoded_on_cpu(t.format);
    if (!image.fixed_swizzle && !bc_on_cpu && !astc_on_cpu && !widen) {
        // The common case untiles straight into the staged bytes.
        const UploadAllocation staged = stage_large(layout.linear_size, texel_bytes);
        if (!staged.host) return;
        untile_into(source, layout, source_block_bytes, staged.host);
        offer_prompt_art(image, staged.host, layout.linear_size);
        for (uint32_t j = 0; j < count; ++j) offsets[j] = levels[j].linear_offset;
        guarded_copy(staged, layout.linear_size);
        return;
    }

    UploadState& u = upload_state();
    std::vector<uint8_t>& untiled = u.untiled;
    // The scratch keeps bytes from earlier textures; that does no harm, since untiling overwrites
    // all of them.
    untiled.resize(layout.linear_size);
    untile_into(source, layout, source_block_bytes, untiled.data());
    struct TrimScratch {
        std::vector<uint8_t>& scratch;
        ~TrimScratch() {
            // One huge texture should not pin its size for the process.
            if (scratch.capacity() > (32u << 20)) std::vector<uint8_t>().swap(scratch);
        }
    } trim{untiled};

    if (image.fixed_swizzle) {
        std::vector<uint8_t> expanded(untiled.size() * 4);
        uint32_t* out = reinterpret_cast<uint32_t*>(expanded.data());
        for (size_t i = 0; i < untiled.size(); ++i) out[i] = uint32_t{untiled[i]} << 24 | 0xFFFFFFu;
        for (BlockLinearLevel& level : levels) {
            // Four bytes now stand where one stood, so a level that began at byte 4096 begins at
            // 16384.
            level.linear_offset *= 4;
            level.linear_layer_size *= 4;
        }
        untiled.swap(expanded);
        block.bytes = 4;
        texel_bytes = 4;
    }

    if (bc_on_cpu) {
        const uint32_t decoded = bc_decoded_texel_bytes(t.format);
        uint64_t total = 0;
        for (uint32_t j = 0; j < count; ++j) {
            // Decoded levels are packed back to back. Levels of 8x8 and 4x4 at 4 bytes and one
            // layer start at 0 and 256, for a total of 320.
            offsets[j] = total;
            total += uint64_t{decoded} * layers * levels[j].width * levels[j].height;
        }
        const UploadAllocation a = upload_alloc_texels(total, decoded);
        if (!a.host) return;
        for (uint32_t j = 0; j < count; ++j)
            decode_bc_image(t.format, untiled.data() + levels[j].linear_offset, levels[j].width,
                            levels[j].height, layers, a.host + offsets[j]);
        fill_regions(a.offset);
        // Copied without upload_guard, since the staged size and the regions come from the same
        // level dimensions.
        copy_regions(cb, image, a.buffer, regions.data(), count);
        return;
    }

    // Must come before the ASTC decoding, so that ASTC artwork is matched on its compressed
    // blocks.
    offer_prompt_art(image, untiled.data(), untiled.size());
    if (astc_on_cpu) {
        // Replaces both the bytes and the level table, so the offsets may only be taken afterwards
        // and the blocks now count as single 4-byte texels.
        decode_astc_levels(t.format, untiled, levels, layers, block.width, block.height);
        block = {1, 1, 4};
        texel_bytes = 4;
    }
    for (uint32_t j = 0; j < count; ++j) offsets[j] = levels[j].linear_offset;
    if (widen) {
        const uint64_t staged_bytes = untiled.size() * 2;
        const UploadAllocation staged = upload_alloc_texels(staged_bytes, 8);
        if (!staged.host) return;
        widen_r11g11b10(reinterpret_cast<const uint32_t*>(untiled.data()),
                        reinterpret_cast<uint16_t*>(staged.host), untiled.size() / 4);
        // Texels grow from 4 to 8 bytes, so each offset doubles.
        for (uint64_t& offset : offsets) offset *= 2;
        texel_bytes = 8;
        guarded_copy(staged, staged_bytes);
        return;
    }
    // Reached by expanded one-byte data and decoded ASTC, whose result still sits in the scratch.
    const UploadAllocation staged = stage_large(untiled.size(), texel_bytes);
    if (!staged.host) return;
    std::memcpy(staged.host, untiled.data(), untiled.size());
    guarded_copy(staged, untiled.size());
}

// A copy or clear is invalid inside a render pass, whichever image the
// pass draws to.
void end_pass_before_transfer(VkCommandBuffer cb) {
    if (auto end = gpu_image_hooks().end_open_pass) end(cb);
}

// Storage that runs past its pool (or lies in none, or in a virtual pool's
// unmapped pages) is not read at all: the image is cleared instead.
void refuse_storage_outside_pool(VkCommandBuffer cb, const Texture& t, GpuImage& image) {
    UploadState& u = upload_state();
    if (u.outside_pool_lines < kOutsidePoolLines) {
        // Only the message is limited; the clear happens each time.
        ++u.outside_pool_lines;
        render_log("nvn/vk: texture %ux%u format %#x: storage %llx (%llu bytes) lies outside its "
                   "memory pool: cleared instead",
                   t.width, t.height, t.format, static_cast<unsigned long long>(t.host_address),
                   static_cast<unsigned long long>(t.storage_size));
    }
    clear_image(cb, image, false);
}

} // namespace

// Marks the image uploaded before any check, so a texture that is refused or cleared is not tried
// again on every draw, only after the guest writes it. The artwork id is reset because it
// described the previous contents.
void upload_texture(VkCommandBuffer cb, Texture& t, GpuImage& image) {
    image.prompt_artwork_id = 0;
    image.uploaded = 1;
    if (auto mark = gpu_image_hooks().profile_mark) mark(cb, "texture uploads");
    if (t.host_address == 0 || t.storage_size == 0 || !image.image) return;
    // Must precede every read of guest texels, the tracing below included.
    if (!texture_storage_in_pool(t)) {
        refuse_storage_outside_pool(cb, t, image);
        return;
    }

    if (trace_uploads() && t.storage_size >= kLargeUpload) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(t.host_address);
        size_t nonzero = 0;
        // Samples one byte in 64, enough to tell an empty texture from a filled one without
        // reading it all.
        for (uint64_t at = 0; at < t.storage_size; at += 64) nonzero += p[at] != 0;
        render_log("nvn: upload %ux%u fmt %#x stride %u: %zu of %llu sampled bytes non-zero",
                   t.width, t.height, t.format, t.stride, nonzero,
                   static_cast<unsigned long long>(t.storage_size / 64));
    }
    // A combined depth-stencil image takes no copy of both aspects at once.
    if (image.aspect_mask == 6) {
        // Mask 6 is the depth bit 2 and the stencil bit 4 together.
        clear_image(cb, image, false);
        return;
    }
    const FormatBlock block = format_block_info(t.format);
    const uint32_t vk_bytes = vk_format_texel_bytes(image.format);
    // The size follows the image's format, as that is what the copy reads; the guest's block size
    // serves when the Vulkan table gives 0.
    const uint32_t texel_bytes = vk_bytes ? vk_bytes : block.bytes;
    // Needed only when the image was created as half floats: the guest texel has 4 bytes and the
    // image's has 8.
    const bool widen = t.format == 63 && image.format == VK_FORMAT_R16G16B16A16_SFLOAT &&
                       !image.fixed_swizzle && !r11g11b10_narrow();
    const uint32_t layers = upload_layers(t, image);
    if (image.fixed_swizzle && t.stride)
        upload_r8_alpha(cb, t, image, layers);
    else if (t.stride)
        upload_pitch_linear(cb, t, image, layers, block, texel_bytes, widen);
    else
        upload_block_linear(cb, t, image, layers, block, texel_bytes, widen);
}

// Covers all levels and layers and leaves the image in the transfer destination layout. The
// magenta choice affects only uncompressed colour images.
void clear_image(VkCommandBuffer cb, GpuImage& image, bool magenta) {
    if (!image.image) return;
    transition_image(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    end_pass_before_transfer(cb);
    const VkImageSubresourceRange all{image.aspect_mask, 0, VK_REMAINING_MIP_LEVELS, 0,
                                      VK_REMAINING_ARRAY_LAYERS};
    if (natively_compressed(image)) {
        // Compressed images take no clear command: copy zero blocks, the
        // same zeroed range for every level.
        const FormatBlock block = format_block_info(image.nvn_format);
        const uint32_t bytes = block.bytes ? block.bytes : 16;
        // Sized for the first level with all its layers and slices; smaller levels read only the
        // beginning of it. A 256x256 image of 4x4 blocks at 16 bytes takes 65536 bytes.
        const uint64_t level0 = ceil_div(image.width, block.width) *
                                ceil_div(image.height, block.height) * image.layer_count *
                                image.depth * bytes;
        const UploadAllocation zero = upload_alloc_texels(level0, bytes);
        if (!zero.host) return;
        std::memset(zero.host, 0, level0);
        std::vector<VkBufferImageCopy> regions(image.level_count);
        for (uint32_t j = 0; j < image.level_count; ++j)
            regions[j] =
                region_of(zero.offset, 0, 1, j, image.layer_count, std::max(image.width >> j, 1u),
                          std::max(image.height >> j, 1u), std::max(image.depth >> j, 1u));
        vkCmdCopyBufferToImage(cb, zero.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               image.level_count, regions.data());
        return;
    }
    if (image.aspect_mask == 1) {
        // Starts as transparent black; magenta sets red, blue and alpha to 1.
        VkClearColorValue colour{};
        if (magenta) colour.float32[0] = colour.float32[2] = colour.float32[3] = 1.0f;
        vkCmdClearColorImage(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1,
                             &all);
    } else {
        // Depth 1.0 is the far end of the usual range, and stencil starts at 0.
        const VkClearDepthStencilValue value{1.0f, 0};
        vkCmdClearDepthStencilImage(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value,
                                    1, &all);
    }
}

// Works out the last staged byte the regions would read and accepts the copy only if that many
// bytes were staged. On false the caller must not record the copy.
bool upload_guard(const Texture& t, const VkBufferImageCopy* regions, uint32_t count, uint64_t base,
                  uint64_t staged, uint32_t bw, uint32_t bh, uint32_t texel_bytes) {
    if (count == 0) return true;
    bw = std::max(bw, 1u);
    bh = std::max(bh, 1u);
    uint64_t needed = 0;
    bool short_rows = false;
    for (uint32_t i = 0; i < count; ++i) {
        const VkBufferImageCopy& r = regions[i];
        const uint64_t w = r.imageExtent.width, h = r.imageExtent.height;
        const uint64_t l = uint64_t{r.imageSubresource.layerCount} * r.imageExtent.depth;
        // Region offsets count from the start of the buffer, while the staged size counts from
        // base.
        uint64_t end = r.bufferOffset - base;
        if (w && h && l) {
            // Vulkan requires a non-zero row length to be at least the copied width.
            if (r.bufferRowLength != 0 && r.bufferRowLength < w) short_rows = true;
            const uint64_t row = r.bufferRowLength ? r.bufferRowLength : w;
            const uint64_t image_height = r.bufferImageHeight ? r.bufferImageHeight : h;
            // The last row counts only the copied width, since its padding is never read. With 4x4
            // blocks of 8 bytes, row length 256, width 200, height 64 and 2 layers, that is (64 *
            // 31 + 50) * 8 = 16272 bytes.
            end +=
                (ceil_div(row, bw) * (ceil_div(image_height, bh) * (l - 1) + ceil_div(h, bh) - 1) +
                 ceil_div(w, bw)) *
                texel_bytes;
        }
        // Regions may overlap or come in any order, so the furthest end decides.
        needed = std::max(needed, end);
    }
    if (upload_guard_disabled()) return true;
    UploadState& u = upload_state();
    if (short_rows) {
        if (u.row_length_reported.insert(t.format).second)
            render_log("nvn/vk: upload rows of texture %ux%u format %#x are shorter than its "
                       "width: cleared instead",
                       t.width, t.height, t.format);
        return false;
    }
    if (staged >= needed) return true;
    if (u.short_reported.insert(t.format).second)
        render_log("nvn/vk: upload short: texture %ux%u format %#x reads %llu bytes, %llu staged: "
                   "cleared instead",
                   t.width, t.height, t.format, static_cast<unsigned long long>(needed),
                   static_cast<unsigned long long>(staged));
    return false;
}

// The small floats share the half float's 5-bit exponent and bias and have no sign, so a shift
// converts them exactly. Red and green have 6 mantissa bits and move up by 4, blue has 5 and moves
// up by 5: 1.0 is 0x3C0 in red and 0x1E0 in blue, and both become 0x3C00. Alpha is set to that
// same 1.0.
void widen_r11g11b10(const uint32_t* source, uint16_t* destination, size_t count) {
    // Eight texels a step: the loop body is pure shifts and masks, which the
    // compiler turns into vector code.
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (size_t k = 0; k < 8; ++k) {
            const uint32_t w = source[i + k];
            uint16_t* d = destination + (i + k) * 4;
            d[0] = static_cast<uint16_t>((w & 0x7FF) << 4);
            d[1] = static_cast<uint16_t>(((w >> 11) & 0x7FF) << 4);
            d[2] = static_cast<uint16_t>(((w >> 22) & 0x3FF) << 5);
            d[3] = 0x3C00;
        }
    }
    // Finishes what the blocks of eight leave over: a count of 19 leaves 3 texels.
    for (; i < count; ++i) {
        const uint32_t w = source[i];
        uint16_t* d = destination + i * 4;
        d[0] = static_cast<uint16_t>((w & 0x7FF) << 4);
        d[1] = static_cast<uint16_t>(((w >> 11) & 0x7FF) << 4);
        d[2] = static_cast<uint16_t>(((w >> 22) & 0x3FF) << 5);
        d[3] = 0x3C00;
    }
}

// Decodes every level to 4 bytes per texel and swaps the result into both arguments, so the
// caller's old offsets and block size no longer apply.
void decode_astc_levels(uint32_t format, std::vector<uint8_t>& bytes,
                        std::vector<BlockLinearLevel>& levels, uint32_t layers, uint32_t bw,
                        uint32_t bh) {
    const uint64_t start = nx::os::monotonic_ns();
    std::vector<BlockLinearLevel> decoded = levels;
    uint64_t total = 0;
    for (BlockLinearLevel& level : decoded) {
        level.linear_layer_size = uint64_t{level.width} * level.height * 4;
        level.linear_offset = total;
        // Each level is padded to a multiple of 16 bytes: a 5x5 level with one layer takes 100
        // bytes, and the next level starts at 112.
        total += (level.linear_layer_size * layers + 15) & ~uint64_t{15};
    }
    std::vector<uint8_t> out(total, 0);
    AstcStatistics& stats = upload_state().astc;
    for (size_t j = 0; j < levels.size(); ++j) {
        const BlockLinearLevel& old = levels[j];
        // A level whose blocks run past the input is skipped and stays zero, which shows as
        // transparent black.
        if (old.linear_offset + uint64_t{layers} * old.linear_layer_size > bytes.size()) continue;
        stats.invalid_blocks +=
            decode_astc_image(bytes.data() + old.linear_offset, old.width, old.height, layers, bw,
                              bh, format > 134, out.data() + decoded[j].linear_offset);
    }
    bytes.swap(out);
    levels.swap(decoded);
    const uint64_t elapsed = nx::os::monotonic_ns() - start;
    if (auto note = gpu_image_hooks().note_astc_decode) note(elapsed);
    stats.decode_ns += elapsed;
    stats.decoded_bytes += total;
    // The old count is tested, so the first texture is logged, then the 201st and so on.
    if (stats.textures++ % 200 == 0)
        render_log("nvn/vk: ASTC decoded on the CPU: %llu textures, %.1f MB, %.0f ms, %llu invalid "
                   "blocks",
                   static_cast<unsigned long long>(stats.textures), stats.decoded_bytes / 1e6,
                   stats.decode_ns / 1e6, static_cast<unsigned long long>(stats.invalid_blocks));
}

// Returns a copy, so the caller's figures do not change with later uploads.
AstcStatistics astc_statistics() {
    return upload_state().astc;
}

// With a capacity of 64 MiB, an upload above 8 MiB gets its own buffer. So does a smaller one that
// would lift async_upload_bytes() past 16 MiB, such as 3 MiB on top of 14.
bool wants_dedicated_staging(uint64_t size) {
    const uint64_t capacity = async_upload_capacity();
    if (staging_always() || capacity == 0) return true;
    return size > capacity / 8 || size + async_upload_bytes() > capacity / 4;
}

} // namespace nx::nvn
