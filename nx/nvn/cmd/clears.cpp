/*
 * Turns recorded clears into Vulkan commands. execute_clear looks up the target image, clips the
 * clear to the scissor, then stores it as pending, records it in a pass open on the same targets,
 * or clears the subresource by transfer. A pending clear ends in a fold at pass begin, a flush or
 * a drop; the flush counts on the pass hook to call the fold while the pass begins.
 * replay_texture_clear is a separate route for texture clears out of a command list. The pending
 * clear and the counters live in one unlocked static, so calls must stay on the replay thread.
 */
#include "nx/nvn/cmd/clears.h"

#include "nx/nvn/cmd/mask_clear.h"
#include "nx/nvn/cmd/pass_hooks.h"
#include "nx/nvn/cmd/replay_switches.h"
#include "nx/nvn/cmd/transfer_records.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/vulkan/function_table.h"

#include <algorithm>
#include <cstring>

namespace nx::nvn {
namespace {

using ull = unsigned long long;

// Holds a single pending clear, so clears for two different target sets cannot wait together:
// execute_clear flushes the first before it stores the second.
struct ClearState {
    DeferredClear deferred;
    ClearCounters counters{};
};

// Replay thread only.
ClearState& state() {
    static ClearState s;
    return s;
}

constexpr uint32_t kNvnTarget1DArray = 3;

// A level past the end becomes the last one, so level 7 of a 4-level image gives 3. A level count
// of 0 gives level 0 instead of wrapping round.
uint32_t clamp_level(const GpuImage& image, uint32_t level) {
    return std::min(image.level_count ? image.level_count - 1 : 0, level);
}

// Shifting a 32-bit value by 32 or more is undefined, so those levels take 0 and are then raised
// to 1. A size of 5 at level 3 also shifts to 0 and gives 1.
uint32_t level_extent(uint32_t size, uint32_t level) {
    return std::max<uint32_t>(1, level >= 32 ? 0 : size >> level);
}

bool volume(const GpuImage& image) {
    return image.view_type == VK_IMAGE_VIEW_TYPE_3D;
}

void trace(const char* text, const TargetSet& targets, uint32_t a, uint32_t b) {
    if (const auto t = pass_hooks().trace_pass_event) t(text, targets, a, b);
}

// With no hook installed this answers false, which callers treat as no pass being open on the
// targets.
bool open_pass_on(const TargetSet& targets) {
    const auto matches = pass_hooks().open_pass_matches;
    return matches && matches(targets);
}

void end_pass(VkCommandBuffer cb, uint32_t reason) {
    if (const auto end = pass_hooks().end_render_pass) end(cb, reason);
}

void reset_target_state(uint32_t bits) {
    if (const auto reset = pass_hooks().reset_target_state) reset(bits);
}

// Whatever wrote the image by transfer is finished before any later command
// reads or writes it (the next pass finds the image already in GENERAL).
void transfer_barrier(VkCommandBuffer cb) {
    auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                         1, &barrier, 0, nullptr, 0, nullptr);
}

// Clears one mip and one layer, both clamped to the image, which must already be in GENERAL and
// outside a render pass. `value` is 16 bytes: a colour uses them all, depth/stencil takes the
// depth float from bytes 0-3 and the stencil from bytes 4-7.
void clear_subresource(VkCommandBuffer cb, GpuImage& image, uint32_t aspect, uint32_t level,
                       uint32_t layer, const uint8_t value[16]) {
    const uint32_t mip = clamp_level(image, level);
    const uint32_t first = std::min(image.layer_count ? image.layer_count - 1 : 0, layer);
    const VkImageSubresourceRange range{aspect, mip, 1, first, 1};
    if (aspect == VK_IMAGE_ASPECT_COLOR_BIT) {
        VkClearColorValue colour;
        std::memcpy(&colour, value, sizeof(colour));
        vkCmdClearColorImage(cb, image.image, VK_IMAGE_LAYOUT_GENERAL, &colour, 1, &range);
        mirror_clear_to_msaa(cb, image, mip, first, colour);
    } else {
        VkClearDepthStencilValue ds;
        std::memcpy(&ds.depth, value, 4);
        std::memcpy(&ds.stencil, value + 4, 4);
        vkCmdClearDepthStencilImage(cb, image.image, VK_IMAGE_LAYOUT_GENERAL, &ds, 1, &range);
    }
}

// Transfer clears see an image in GENERAL; its companion no longer holds
// the same picture.
void prepare_for_transfer_clear(VkCommandBuffer cb, GpuImage& image) {
    transition_image(cb, image, VK_IMAGE_LAYOUT_GENERAL);
    // Reset before the clear is recorded, because mirror_clear_to_msaa may set it back to 1 during
    // that clear. Calling this afterwards would lose that mark.
    image.multisample_pending = 0;
    image.gpu_written = 1;
}

} // namespace

// The meaning of `mask` depends on the op. For a colour clear the low four bits are channels;
// otherwise bit 0 asks for depth and bits 8-15 are the stencil mask. A depth/stencil mask of
// 0xFF01 therefore selects both aspects with stencil mask 0xFF, and 0x0001 selects depth alone.
ClearRequest clear_request_for(const Cmd& cmd) {
    ClearRequest r{};
    if (cmd.op == static_cast<uint8_t>(CmdOp::ClearColor)) {
        r.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        r.slot = cmd.n;
        std::memcpy(r.value.bytes, cmd.f, sizeof(r.value.bytes));
        r.channel_mask = cmd.mask & 0xF;
        r.is_colour = 1;
    } else {
        const uint32_t stencil_mask = (cmd.mask >> 8) & 0xFF;
        r.aspect = ((cmd.mask & 1) ? VK_IMAGE_ASPECT_DEPTH_BIT : 0) |
                   (stencil_mask ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
        r.stencil_mask = stencil_mask;
        r.value.depth_stencil.depth = cmd.f[0];
        r.value.depth_stencil.stencil = static_cast<uint32_t>(cmd.i[0]);
    }
    r.flags = cmd.mask;
    return r;
}

// `request` must supply sizeof(ClearRequest) readable bytes. They are copied to a local first, so
// the packet needs no particular alignment.
void execute_clear_bytes(VkCommandBuffer cb, const TargetSet& targets, const void* request) {
    ClearRequest r;
    std::memcpy(&r, request, sizeof(r));
    execute_clear(cb, targets, r);
}

void clear_request_bytes(const Cmd& cmd, void* request) {
    const ClearRequest r = clear_request_for(cmd);
    std::memcpy(request, &r, sizeof(r));
}

// The op test matters because clear_request_for reads every op other than ClearColor as a
// depth/stencil clear.
void replay_clear_command(VkCommandBuffer cb, const TargetSet& targets, const Cmd& cmd) {
    if (cmd.op != static_cast<uint8_t>(CmdOp::ClearColor) &&
        cmd.op != static_cast<uint8_t>(CmdOp::ClearDepthStencil))
        return;
    execute_clear(cb, targets, clear_request_for(cmd));
}

// Requests with nothing to clear return without recording anything: an absent slot, an address
// with no image, a colour request on a depth image or the reverse, an empty channel mask, or no
// aspect in common.
void execute_clear(VkCommandBuffer cb, const TargetSet& targets, const ClearRequest& request) {
    ClearState& s = state();
    const bool colour = request.is_colour != 0;
    // Slots above 7 are refused even if color_count is larger, since the per-slot colour arrays
    // and bits cover eight targets.
    if (colour && (request.slot > 7 || request.slot >= targets.color_count)) return;
    const uint32_t index = colour ? request.slot : kTargetDepthSlot;
    const uint64_t address = colour ? targets.color[index] : targets.depth;
    const std::shared_ptr<GpuImage> image = replay_texture_image(address);
    if (!image) return;
    const bool colour_image = image->aspect_mask == VK_IMAGE_ASPECT_COLOR_BIT;
    if (colour ? (!colour_image || request.channel_mask == 0) : colour_image) return;
    // Narrows the request to what the image has: a depth and stencil request on a depth-only image
    // continues as depth alone.
    uint32_t aspect = image->aspect_mask & request.aspect;
    if (aspect == 0) return;

    const uint32_t level = clamp_level(*image, targets.levels[index]);
    const uint32_t w = level_extent(image->width, level);
    const uint32_t h = level_extent(image->height, level);
    // The edges are 64-bit so that scissor origin plus size cannot overflow.
    int64_t x0 = 0, y0 = 0, x1 = w, y1 = h;
    int32_t scissor[4];
    if (clears_scissor() && pass_hooks().last_scissor && pass_hooks().last_scissor(scissor)) {
        // A negative origin cuts the rectangle instead of moving it: x = -10 with width 50 on a
        // 1280-wide level gives x0 = 0 and x1 = 40. A rectangle left empty ends the clear.
        x0 = std::max<int64_t>(scissor[0], 0);
        y0 = std::max<int64_t>(scissor[1], 0);
        x1 = std::min<int64_t>(int64_t{scissor[0]} + std::max(scissor[2], 0), w);
        y1 = std::min<int64_t>(int64_t{scissor[1]} + std::max(scissor[3], 0), h);
        if (x1 <= x0 || y1 <= y0) return;
    }
    const int32_t rect[4] = {static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                             static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0)};
    const bool partial = x0 != 0 || y0 != 0 || x1 < w || y1 < h;
    const bool masked = colour && !clears_ignore_masks() && request.channel_mask != 0xF;
    s.counters.scissored += partial;
    s.counters.channel_masked += masked;

    // A load operation reaches no further than the render area, which the smallest attachment
    // limits. A 1920x1080 colour target beside a 1280x720 depth target does not fit, so its clear
    // must not be deferred.
    const auto fits_set = [&] {
        const VkExtent2D extent = targets_extent(targets);
        return w <= extent.width && h <= extent.height;
    };
    const bool pass_on_targets = open_pass_on(targets);
    // A load operation clears every channel of the whole render area, so masked and partial clears
    // cannot wait. Nor can a clear whose pass is already open, as that pass has had its load
    // operations.
    if (!eager_clears() && !transfer_clears() && !masked && !partial && !pass_on_targets &&
        fits_set()) {
        // Any pass open here is on other targets. It ends before the flush below, which may record
        // transfer clears or begin its own pass, neither of which Vulkan allows inside a render
        // pass.
        end_pass(cb, static_cast<uint32_t>(PassEndReason::clear_other_targets));
        DeferredClear& d = s.deferred;
        // After a flush nothing is pending, so the next block starts a new record. With equal
        // targets the flush is skipped and this clear joins the earlier ones.
        if (d.pending && !same_clear_targets(d.targets, targets)) flush_deferred_clear(cb);
        if (!d.pending) {
            d = DeferredClear{};
            d.pending = 1;
            d.targets = targets;
        }
        if (colour) {
            // Clears of slots 0 and 2 give colour_slots = 5 and share one pass. Clearing a slot
            // again just replaces its value.
            d.colour_slots |= 1u << index;
            std::memcpy(d.colour_values[index], request.value.bytes, 16);
        } else {
            // Depth and stencil are stored separately, so a depth clear followed by a stencil
            // clear keeps both values.
            if (aspect & VK_IMAGE_ASPECT_DEPTH_BIT)
                d.depth_value = request.value.depth_stencil.depth;
            if (aspect & VK_IMAGE_ASPECT_STENCIL_BIT)
                d.stencil_value = request.value.depth_stencil.stencil;
            d.ds_aspects |= aspect;
        }
        ++s.counters.deferred;
        trace("clear deferred: slot, mask", targets, index, request.flags);
        return;
    }

    if (!pass_on_targets) {
        close_pass_through_hooks(cb, static_cast<uint32_t>(PassEndReason::clear_other_targets));
        if (const auto begin = pass_hooks().begin_pass_for_targets) begin(cb, targets);
    }
    if (transfer_clears() && !colour) aspect = image->aspect_mask;
    // Without the hook the extent is 0x0. As x1 and y1 are at least 1 here, the test below then
    // fails and the clear goes by transfer.
    const VkExtent2D pass = pass_hooks().pass_extent ? pass_hooks().pass_extent() : VkExtent2D{};
    // The hook may not have opened the pass, so this asks again. The rectangle must also lie
    // inside the pass, as vkCmdClearAttachments requires.
    if (!transfer_clears() && (pass_on_targets || open_pass_on(targets)) && x1 <= pass.width &&
        y1 <= pass.height) {
        // If the masked draw cannot be made, control falls to the attachment clear below, which
        // writes all four channels and is counted in all_channels.
        if (masked && draw_mask_clear(cb, targets, request.slot, request.channel_mask,
                                      request.value.colour, rect)) {
            reset_target_state(1u << request.slot);
            return;
        }
        s.counters.all_channels += masked;
        trace("clear in pass: slot, mask | bound channel mask << 8", targets, index, request.flags);
        VkClearAttachment attachment;
        // Relies on ClearRequest starting with the aspect, slot and value in the layout of
        // VkClearAttachment; reordering those fields would break this copy. The aspect is then
        // replaced by the narrowed one.
        std::memcpy(&attachment, &request, sizeof(attachment));
        attachment.aspectMask = aspect;
        const VkClearRect clear_rect{
            {{rect[0], rect[1]}, {static_cast<uint32_t>(rect[2]), static_cast<uint32_t>(rect[3])}},
            0,
            1};
        vkCmdClearAttachments(cb, 1, &attachment, 1, &clear_rect);
        // Uses the bit layout that fold_deferred_clear_into_pass returns: bit i for colour
        // attachment i, 0x100 for depth/stencil.
        reset_target_state(colour ? 1u << request.slot : 0x100u);
        return;
    }

    // The last resort clears the whole subresource: neither the scissor rectangle nor the channel
    // mask applies, which is what these two counters record.
    s.counters.scissored_by_transfer += partial;
    s.counters.all_channels += masked;
    // vkCmdClearColorImage and vkCmdClearDepthStencilImage are not allowed inside a render pass,
    // so it has to close first.
    close_pass_through_hooks(cb, static_cast<uint32_t>(PassEndReason::clear_by_transfer));
    prepare_for_transfer_clear(cb, *image);
    clear_subresource(cb, *image, aspect, level, targets.layers[index], request.value.bytes);
    transfer_barrier(cb);
}

bool same_clear_targets(const TargetSet& a, const TargetSet& b) {
    // Field by field (the spare and reserved bytes do not count), each array
    // compared whole.
    return a.color_count == b.color_count && a.depth == b.depth &&
           std::memcmp(a.color, b.color, sizeof(a.color)) == 0 &&
           std::memcmp(a.levels, b.levels, 9) == 0 &&
           std::memcmp(a.layers, b.layers, sizeof(a.layers)) == 0 &&
           std::memcmp(a.view_formats, b.view_formats, sizeof(a.view_formats)) == 0;
}

VkExtent2D targets_extent(const TargetSet& targets) {
    // Starts at the maximum so that the first image found sets the extent; addresses with no image
    // add no limit. Width and height shrink independently: 1920x1080 and 1024x2048 give 1024x1080.
    VkExtent2D e{UINT32_MAX, UINT32_MAX};
    const auto take = [&](const GpuImage& image, uint32_t level) {
        const uint32_t l = clamp_level(image, level);
        e.width = std::min(e.width, level_extent(image.width, l));
        e.height = std::min(e.height, level_extent(image.height, l));
    };
    for (uint32_t i = 0; i < std::min<uint32_t>(targets.color_count, 8); ++i)
        if (const auto image = replay_texture_image(targets.color[i]))
            take(*image, targets.levels[i]);
    if (const auto image = replay_texture_image(targets.depth))
        if (image->aspect_mask != VK_IMAGE_ASPECT_COLOR_BIT)
            take(*image, targets.levels[kTargetDepthSlot]);
    return e;
}

// Every deferred slot must find its target in the pass, though its position may differ: a clear
// stored for slot 0 whose target is the pass's attachment 1 gives slots[0] = 1. On false, `slots`
// may be partly filled. It does not test whether a clear is pending; the fold does that first.
bool deferred_clear_matches_pass(const TargetSet& pass, int32_t slots[9]) {
    for (uint32_t i = 0; i < 9; ++i) slots[i] = -1;
    const DeferredClear& d = state().deferred;
    for (uint32_t i = 0; i < std::min<uint32_t>(d.targets.color_count, 8); ++i) {
        if (!(d.colour_slots & (1u << i))) continue;
        for (uint32_t j = 0; j < std::min<uint32_t>(pass.color_count, 8); ++j)
            if (pass.color[j] == d.targets.color[i] && pass.levels[j] == d.targets.levels[i] &&
                pass.layers[j] == d.targets.layers[i] &&
                pass.view_formats[j] == d.targets.view_formats[i]) {
                slots[i] = static_cast<int32_t>(j);
                break;
            }
        if (slots[i] < 0) return false;
    }
    if (d.ds_aspects) {
        if (pass.depth != d.targets.depth ||
            pass.levels[kTargetDepthSlot] != d.targets.levels[kTargetDepthSlot] ||
            pass.layers[kTargetDepthSlot] != d.targets.layers[kTargetDepthSlot])
            return false;
        slots[8] = 8;
    }
    if (same_clear_targets(pass, d.targets)) return true;
    if (!clears_subset()) return false;
    // The pass has other attachments than the deferred set, so both extents must agree. A smaller
    // pass would leave part of the cleared targets untouched.
    const VkExtent2D a = targets_extent(pass), b = targets_extent(d.targets);
    return a.width == b.width && a.height == b.height;
}

// Must run before rendering begins with these attachment infos. A return of 0 for want of a match
// leaves the clear pending and the infos unchanged.
uint32_t fold_deferred_clear_into_pass(const TargetSet& pass, VkRenderingAttachmentInfo colour[8],
                                       VkRenderingAttachmentInfo& depth,
                                       VkRenderingAttachmentInfo& stencil) {
    ClearState& s = state();
    DeferredClear& d = s.deferred;
    int32_t slots[9];
    if (!d.pending || !deferred_clear_matches_pass(pass, slots)) return 0;
    uint32_t bits = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        if (slots[i] < 0) continue;
        VkRenderingAttachmentInfo& a = colour[slots[i]];
        // An attachment without a view is passed over, and its bit stays out of the result.
        if (!a.imageView) continue;
        a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        std::memcpy(&a.clearValue.color, d.colour_values[i], 16);
        bits |= 1u << slots[i];
    }
    // A stencil-only target is attached as the stencil attachment alone.
    if (d.ds_aspects && (depth.imageView || stencil.imageView)) {
        // Both infos get the full value pair, but only the aspects that were cleared change their
        // load operation, so a depth-only clear leaves the stencil contents to the caller's
        // choice.
        for (VkRenderingAttachmentInfo* a : {&depth, &stencil})
            a->clearValue.depthStencil = {d.depth_value, d.stencil_value};
        if ((d.ds_aspects & VK_IMAGE_ASPECT_DEPTH_BIT) && depth.imageView)
            depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        if ((d.ds_aspects & VK_IMAGE_ASPECT_STENCIL_BIT) && stencil.imageView)
            stencil.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        bits |= 0x100;
    }
    // flush_deferred_clear reads this after its begin hook to learn whether the pass took the
    // clear.
    d.pending = 0;
    ++s.counters.consumed_by_pass;
    return bits;
}

void flush_deferred_clear(VkCommandBuffer cb) {
    ClearState& s = state();
    DeferredClear& d = s.deferred;
    if (!d.pending) return;
    ++s.counters.flushed_alone;
    if (clears_transfer() && transfer_clear_deferred(cb, d.targets)) return;
    // A copy, since the hook is handed a reference and the code it runs can change the shared
    // deferred state.
    const TargetSet targets = d.targets;
    // Beginning the pass is enough to clear: the fold turns the pending values into load
    // operations, and the pass ends at once with no draws.
    if (const auto begin = pass_hooks().begin_pass_for_targets) begin(cb, targets);
    end_pass(cb, static_cast<uint32_t>(PassEndReason::clear_other_targets));
    if (d.pending) {
        // No pass could take it: nothing of it can reach the targets.
        d.pending = 0;
        return;
    }
    // The pass that just took it only cleared.
    --s.counters.consumed_by_pass;
}

void drop_deferred_clear() {
    state().deferred.pending = 0;
}

bool deferred_clear_pending() {
    return state().deferred.pending != 0;
}

const DeferredClear& deferred_clear() {
    return state().deferred;
}

const TargetSet* deferred_clear_targets() {
    const DeferredClear& d = state().deferred;
    return d.pending ? &d.targets : nullptr;
}

bool clears_transfer_enabled() {
    return clears_transfer();
}

// Checks all images before recording anything, so on false no command was recorded, the clear is
// still pending and the caller can use a pass instead. Targets with no image are skipped, not
// treated as failures.
bool transfer_clear_deferred(VkCommandBuffer cb, const TargetSet& targets) {
    ClearState& s = state();
    DeferredClear& d = s.deferred;
    std::shared_ptr<GpuImage> images[9];
    for (uint32_t i = 0; i < 8; ++i) {
        if (!(d.colour_slots & (1u << i))) continue;
        images[i] = replay_texture_image(targets.color[i]);
        if (!images[i]) continue;
        // A subresource range cannot pick a slice of a 3D image, and a transfer clear encodes the
        // value in the image's own format. A view in another format would have stored different
        // bytes, so both cases are refused.
        if (volume(*images[i]) ||
            images[i]->format != view_vk_format(*images[i], targets.view_formats[i]))
            return false;
    }
    if (d.ds_aspects) {
        images[8] = replay_texture_image(targets.depth);
        if (images[8] && (d.ds_aspects & ~images[8]->aspect_mask) != 0) return false;
    }
    for (uint32_t i = 0; i < 8; ++i) {
        if (!images[i]) continue;
        prepare_for_transfer_clear(cb, *images[i]);
        clear_subresource(cb, *images[i], VK_IMAGE_ASPECT_COLOR_BIT, targets.levels[i],
                          targets.layers[i], d.colour_values[i]);
    }
    if (d.ds_aspects && images[8]) {
        // Packed as clear_subresource unpacks it: depth in bytes 0-3, stencil in bytes 4-7.
        uint8_t value[16] = {};
        std::memcpy(value, &d.depth_value, 4);
        std::memcpy(value + 4, &d.stencil_value, 4);
        prepare_for_transfer_clear(cb, *images[8]);
        clear_subresource(cb, *images[8], d.ds_aspects, targets.levels[kTargetDepthSlot],
                          targets.layers[kTargetDepthSlot], value);
    }
    transfer_barrier(cb);
    d.pending = 0;
    ++s.counters.by_transfer;
    return true;
}

// Repeats a colour clear on the multisampled companion so that both images hold the same colour.
// Applies just to images with one level and one layer, and to a companion of the same format.
void mirror_clear_to_msaa(VkCommandBuffer cb, GpuImage& image, uint32_t level, uint32_t layer,
                          const VkClearColorValue& colour) {
    if (!mirror_clears_to_msaa() || level != 0 || layer != 0 || image.level_count != 1 ||
        image.layer_count != 1)
        return;
    GpuImage* companion = image.multisampled_companion.get();
    if (!companion || companion->format != image.format) return;
    transition_image(cb, *companion, VK_IMAGE_LAYOUT_GENERAL);
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cb, companion->image, VK_IMAGE_LAYOUT_GENERAL, &colour, 1, &range);
    image.multisample_pending = 1;
}

// The payload begins with a view record and a region in both accepted forms; the larger packet
// form is recognised by its size together with the tag in a8. Any other size is ignored.
void replay_texture_clear(VkCommandBuffer cb, const Cmd& cmd, const CmdList& list) {
    ClearState& s = state();
    if (cmd.payload_index >= list.payloads.size()) return;
    const CmdPayload& payload = list.payloads[cmd.payload_index];
    const bool native =
        payload.size() == sizeof(NativeTextureClearPacket) && cmd.a8 == kTextureClearPacketTag;
    if (!native && payload.size() != kPlainRegionPayload) return;
    TextureViewRecord view;
    CopyRegion region;
    std::memcpy(&view, payload.data(), sizeof(view));
    std::memcpy(&region, payload.data() + sizeof(view), sizeof(region));
    const uint32_t level = view.base_level;
    const Texture* texture = find_texture(cmd.a0);
    if (!texture) return;
    std::shared_ptr<GpuImage> image = replay_texture_image(cmd.a0);
    if (!image) return;
    // A 1D array keeps its layers in y and height. They move to z and depth so the checks below
    // serve both kinds: y = 2, height = 3 becomes z = 2, depth = 3, with y = 0 and height = 1.
    if (texture->target == kNvnTarget1DArray) {
        region.depth = region.height;
        region.height = 1;
        region.z = region.y;
        region.y = 0;
    }
    if (region.depth < 1 || region.z < 0 || level >= image->level_count) return;
    const bool is_volume = volume(*image);
    const bool whole_level = !is_volume || (region.z == 0 && static_cast<uint32_t>(region.depth) ==
                                                                 level_extent(image->depth, level));
    // One past the last layer, summed in 64 bits so it cannot wrap. First layer 2, z = 1 and depth
    // 3 give 6: layers 3 to 5 are cleared and the image needs at least six.
    const uint64_t last_layer = uint64_t{view.first_layer} + static_cast<uint64_t>(region.z) +
                                static_cast<uint64_t>(region.depth);
    // vkCmdClearColorImage takes neither a rectangle nor a channel mask, so the region must cover
    // the level exactly with all four channels on. In the view, a layer count of 0 sets no limit
    // and a format of 0 skips the format test.
    const bool supported =
        (cmd.mask & 0xF) == 0xF && image->aspect_mask == VK_IMAGE_ASPECT_COLOR_BIT &&
        vk_format_texel_bytes(image->format) != 0 && region.x == 0 && region.y == 0 &&
        region.width > 0 &&
        static_cast<uint32_t>(region.width) == level_extent(image->width, level) &&
        region.height > 0 &&
        static_cast<uint32_t>(region.height) == level_extent(image->height, level) && whole_level &&
        (is_volume || (image->layer_count >= last_layer &&
                       (view.layer_count == 0 ||
                        view.layer_count >= static_cast<uint64_t>(region.z) +
                                                static_cast<uint64_t>(region.depth)))) &&
        (view.format == 0 || to_vk_format(view.format) == image->format);
    if (!supported) {
        // Unsupported clears are counted and skipped, and the first eight are logged.
        if (++s.counters.texture_clears_unsupported <= 8)
            render_log("nvn: unsupported ClearTexture region, format or channel mask");
        return;
    }
    // Preparing may return another image for the address; the barriers and the clear must then use
    // that one.
    if (std::shared_ptr<GpuImage> prepared = replay_prepare_texture(cb, cmd.a0)) image = prepared;
    // Going through GENERAL first means the next transition does not start from the layout it ends
    // in.
    if (image->layout == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL)
        transition_image(cb, *image, VK_IMAGE_LAYOUT_GENERAL);
    transition_image(cb, *image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue colour;
    std::memcpy(&colour, cmd.f, sizeof(colour));
    VkImageSubresourceRange range{image->aspect_mask, level, 1, 0, 1};
    // A volume keeps layer 0 with count 1, which covers all its depth slices.
    if (!is_volume) {
        range.baseArrayLayer = view.first_layer + static_cast<uint32_t>(region.z);
        range.layerCount = static_cast<uint32_t>(region.depth);
    }
    // Mode 0 ignores the packet's prepared values. Other modes use them in place of those computed
    // above, and mode 2 first stops with a fatal error if the colour, level or layers differ.
    const int mode = native_upload_mode();
    if (native && mode != 0) {
        NativeTextureClearPacket packet;
        std::memcpy(&packet, payload.data(), sizeof(packet));
        const VkBufferImageCopy& form = texture->target == kNvnTarget1DArray
                                            ? packet.regions.array_1d
                                        : is_volume ? packet.regions.volume
                                                    : packet.regions.layered;
        VkClearColorValue packed;
        std::memcpy(&packed, packet.colour, sizeof(packed));
        const VkImageSubresourceRange from_packet{
            image->aspect_mask, form.imageSubresource.mipLevel, 1,
            form.imageSubresource.baseArrayLayer, form.imageSubresource.layerCount};
        if (mode == 2 && (std::memcmp(&packed, &colour, sizeof(colour)) != 0 ||
                          from_packet.baseMipLevel != range.baseMipLevel ||
                          from_packet.baseArrayLayer != range.baseArrayLayer ||
                          from_packet.layerCount != range.layerCount))
            fatal_graphics_error("Native texture clear differs from original");
        colour = packed;
        range = from_packet;
        const uint64_t n = ++s.counters.texture_clear_packets;
        if (n == 1 || n % 1000 == 0)
            render_log("Native texture clears consumed: %llu mode %d", static_cast<ull>(n), mode);
    }
    vkCmdClearColorImage(cb, image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1,
                         &range);
    image->gpu_written = 1;
    image->multisample_pending = 0;
    transition_image(cb, *image, VK_IMAGE_LAYOUT_GENERAL);
    if (++s.counters.texture_clears <= 4)
        render_log("nvn: cleared texture %llx level %u, %dx%dx%d to (%g, %g, %g, %g)",
                   static_cast<ull>(cmd.a0), level, region.width, region.height, region.depth,
                   static_cast<double>(cmd.f[0]), static_cast<double>(cmd.f[1]),
                   static_cast<double>(cmd.f[2]), static_cast<double>(cmd.f[3]));
}

ClearCounters clear_counters() {
    return state().counters;
}

// Passes begun only to flush a clear are missing from the second figure, because
// flush_deferred_clear takes back the count the fold added.
void log_clear_statistics() {
    const ClearCounters& c = state().counters;
    render_log("nvn clears: %llu deferred to the next pass on their targets, %llu of those passes "
               "with draws, %llu alone (%llu of those as transfer clears)",
               static_cast<ull>(c.deferred), static_cast<ull>(c.consumed_by_pass),
               static_cast<ull>(c.flushed_alone), static_cast<ull>(c.by_transfer));
    render_log("nvn clears: %llu scissored (%llu of those outside the pass: whole target), %llu "
               "channel-masked (%llu of those all channels: integer target or no pipeline)",
               static_cast<ull>(c.scissored), static_cast<ull>(c.scissored_by_transfer),
               static_cast<ull>(c.channel_masked), static_cast<ull>(c.all_channels));
}

} // namespace nx::nvn
