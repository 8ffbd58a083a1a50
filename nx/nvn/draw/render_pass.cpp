/*
 * Opens and ends Vulkan rendering passes for sets of guest targets, and puts off multisample
 * resolves until something needs the resolved image. One PassState holds the open pass, the
 * pending resolve records, the counters and the hooks through which clears, batching and
 * multisampling take part. begin_pass settles older records against the new targets and strips the
 * resolves from its own attachments into a new record, which end_render_pass adds to the pending
 * list. resolve_lazy_record later carries them out in small passes of their own, so that must
 * happen while no pass is open. A submit starts with begin_submit_passes and should end with
 * close_pass and the submit_end reason, which empties the list.
 */
#include "nx/nvn/draw/render_pass.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/draw/native_target_binding.h"
#include "nx/nvn/draw/pass_switches.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/submit_scopes.h"
#include "nx/nvn/resources/texture_views.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/submit_serials.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

namespace nx::nvn {
namespace {

// Image arrays have nine slots: 0 to 7 colour, 8 depth and stencil together. Masks have ten bits,
// because depth (bit 8) and stencil (bit 9) are tracked apart though both lead to slot 8.
constexpr uint32_t kDepthSlot = 8;
constexpr uint32_t kDepthBit = 0x100;
constexpr uint32_t kStencilBit = 0x200;
constexpr uint64_t kStatisticsFrames = 600;
constexpr uint64_t kCubeLines = 2000;
constexpr uint32_t kAspectColor = VK_IMAGE_ASPECT_COLOR_BIT;
constexpr uint32_t kAspectDepth = VK_IMAGE_ASPECT_DEPTH_BIT;
constexpr uint32_t kAspectStencil = VK_IMAGE_ASPECT_STENCIL_BIT;

// Everything the functions here share. The fields that describe a pass are filled at the end of
// begin_pass and mean something only while `open` is true; `pending`, `serial`, `counters` and
// `hooks` outlive passes.
struct PassState {
    bool open = false;
    TargetSet targets{};
    // Held from begin to end, because the barrier and the serial stamp at the pass end still need
    // the images.
    std::shared_ptr<GpuImage> images[9];
    // Slot bits of attachments that were cleared at the begin or reported as written since.
    uint32_t written = 0;
    uint32_t samples = 1;
    // Selects the matching end command: a render pass object and dynamic rendering are ended by
    // different calls.
    bool render_object = false;
    bool has_depth = false; // the depth slot is attached as depth
    VkExtent2D extent{1, 1};
    uint64_t serial = 0;
    bool attachment_barriers = false;
    // Set when a narrow barrier left the vertex stages out, so a vertex-stage read still needs a
    // barrier of its own.
    bool vertex_read_pending = false;
    uint64_t vertex_read_serial = 0;
    // The record the open pass started; joins `pending` at the pass end.
    bool has_new_record = false;
    LazyResolveRecord new_record{};
    std::vector<LazyResolveRecord> pending;
    uint64_t last_statistics_frame = 0;
    RenderPassCounters counters{};
    RenderPassHooks hooks{};
};

// A function-local static is built on first use, so the initialiser of hooks_counted can reach the
// hooks before main.
PassState& state() {
    static PassState s;
    return s;
}
const bool hooks_counted = nx::census::members(
    "nx/nvn/draw", "set_render_pass_hooks", "RenderPassHooks", state().hooks,
    {"deferred_clear_pending", "deferred_clear_matches_pass", "fold_deferred_clear_into_pass",
     "flush_deferred_clear", "deferred_clear_targets", "msaa_count", "begin_msaa_pass",
     "render_pass_objects_mode", "begin_render_pass_object", "flush_block_batches",
     "change_batching_epoch", "forget_bind_state", "forget_pass_attachment_key", "?target_image",
     "?retire_companion", "presented_frames", "profile_mark", "trace_pass"});

// A null image view marks an attachment as unused in dynamic rendering, so this value can fill a
// gap and keep the slots after it at their index.
VkRenderingAttachmentInfo empty_attachment() {
    VkRenderingAttachmentInfo a{};
    a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    a.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    a.resolveImageLayout = VK_IMAGE_LAYOUT_GENERAL;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    return a;
}

// May return null, for a zero address or when no image is found; callers have to cope with that.
std::shared_ptr<GpuImage> target_image(uint64_t address) {
    if (!address) return nullptr;
    const RenderPassHooks& h = state().hooks;
    return h.target_image ? h.target_image(address) : texture_image(address);
}

uint32_t msaa_count() {
    const RenderPassHooks& h = state().hooks;
    return h.msaa_count ? h.msaa_count() : 1;
}

bool deferred_clear_pending() {
    const RenderPassHooks& h = state().hooks;
    return h.deferred_clear_pending && h.deferred_clear_pending();
}

void flush_deferred_clear(VkCommandBuffer cb) {
    const RenderPassHooks& h = state().hooks;
    if (h.flush_deferred_clear) h.flush_deferred_clear(cb);
}

void forget_bind_state() {
    if (auto f = state().hooks.forget_bind_state) f();
}

void flush_batches(VkCommandBuffer cb) {
    const RenderPassHooks& h = state().hooks;
    if (h.flush_block_batches) h.flush_block_batches(cb);
}

void change_epoch() {
    if (auto f = state().hooks.change_batching_epoch) f();
}

// Without the hook the frame count stays 0, and the periodic statistics line is not printed.
uint64_t presented_frames() {
    const RenderPassHooks& h = state().hooks;
    return h.presented_frames ? h.presented_frames() : 0;
}

bool has_aspect(const GpuImage* image, uint32_t aspect) {
    return image && (image->aspect_mask & aspect) != 0;
}

// The image a pending slot refers to: colour slots by index, depth and
// stencil both the depth slot.
GpuImage* slot_image(const LazyResolveRecord& r, uint32_t bit) {
    return r.images[bit < 8 ? bit : kDepthSlot].get();
}

const VkRenderingAttachmentInfo& slot_description(const LazyResolveRecord& r, uint32_t bit) {
    return bit < 8 ? r.color[bit] : bit == 8 ? r.depth : r.stencil;
}

void maybe_print_statistics() {
    PassState& s = state();
    const uint64_t frames = presented_frames();
    // With the last line at frame 0, frame 599 returns here and frame 600 prints and becomes the
    // new starting point.
    if (frames < s.last_statistics_frame + kStatisticsFrames) return;
    s.last_statistics_frame = frames;
    render_log("%s", lazy148_statistics_line(s.counters).c_str());
}

// Erasing moves the records, so this runs after a loop over `pending`, not inside one.
void drop_empty_records() {
    auto& pending = state().pending;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [](const LazyResolveRecord& r) { return r.pending == 0; }),
                  pending.end());
}

void global_barrier(VkCommandBuffer cb, VkAccessFlags src, VkPipelineStageFlags dst_stages) {
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = src;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT, dst_stages, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
}

// The first call fixes the answer for the process, so it has to come after the physical device
// exists; before that, false would be kept.
bool synchronization2_reported() {
    static const bool reported = [] {
        if (!vkGetPhysicalDeviceFeatures2 || !vk_physical_device()) return false;
        VkPhysicalDeviceVulkan13Features v13{};
        v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
        VkPhysicalDeviceFeatures2 features{};
        features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        features.pNext = &v13;
        vkGetPhysicalDeviceFeatures2(vk_physical_device(), &features);
        return v13.synchronization2 == VK_TRUE;
    }();
    return reported;
}

bool attachment_barriers_available() {
    return attachment_barriers_requested() && synchronization2_reported();
}

bool image_is_in(const std::shared_ptr<GpuImage>* images, uint32_t count, const GpuImage* image) {
    for (uint32_t i = 0; i < count; ++i)
        if (images[i].get() == image) return true;
    return false;
}

// Step 1 of a pass begin: pending slots the new pass does not touch go
// (begin-other) unless they are kept for it.
void flush_before_begin(VkCommandBuffer cb, const std::shared_ptr<GpuImage> colors[8],
                        const GpuImage* depth) {
    PassState& s = state();
    // The depth image a deferred clear is aimed at is looked up because it is excluded from the
    // keep rule below.
    const TargetSet* clear_targets =
        s.hooks.deferred_clear_targets ? s.hooks.deferred_clear_targets() : nullptr;
    std::shared_ptr<GpuImage> clear_depth;
    if (clear_targets && clear_targets->depth) clear_depth = target_image(clear_targets->depth);
    for (LazyResolveRecord& r : s.pending) {
        uint32_t flush = 0;
        // Visits the set bits from the lowest up; `bits &= bits - 1` removes the one just handled.
        // A mask of 0x101 gives bit 0, then bit 8.
        for (uint32_t bits = r.pending; bits; bits &= bits - 1) {
            const uint32_t bit = std::countr_zero(bits);
            GpuImage* image = slot_image(r, bit);
            // Slots without an image or without current multisampled data are not worth keeping;
            // resolve_lazy_record drops those whose companion is gone.
            if (!image || !image->multisample_pending) {
                flush |= 1u << bit;
                continue;
            }
            if (bit < 8) {
                // A colour image the new pass also uses stays pending here, and settle_after_begin
                // decides on it once the sample count is known.
                if (!image_is_in(colors, 8, image)) flush |= 1u << bit;
            } else if (image != depth) {
                if (keep_resolves_past_passes() && image != clear_depth.get())
                    ++s.counters.depth_stencil_kept;
                else
                    flush |= 1u << bit;
            }
        }
        // Safe inside the loop, since resolving clears bits of the record but does not add or
        // remove records.
        if (flush) resolve_lazy_record(cb, r, flush, lazy_flush::begin_other);
    }
    drop_empty_records();
}

// Step 9: pending slots against the new attachments.
void settle_after_begin(VkCommandBuffer cb, const std::shared_ptr<GpuImage> colors[8],
                        const VkRenderingAttachmentInfo color[8], const GpuImage* depth,
                        uint32_t samples) {
    // If the new pass is multisampled, it goes on drawing into the same samples and will resolve
    // them itself, so the older resolve is dropped. If it is single-sampled, it needs the resolved
    // pixels now, so the slot is flushed. For example, pending 0x101 with both images attached
    // again at 4 samples adds 2 to `dropped` and resolves nothing.
    PassState& s = state();
    const uint32_t reason = samples == 1 ? lazy_flush::begin_single : lazy_flush::begin_other;
    for (LazyResolveRecord& r : s.pending) {
        uint32_t flush = 0, drop = 0;
        for (uint32_t bits = r.pending; bits; bits &= bits - 1) {
            const uint32_t bit = std::countr_zero(bits);
            GpuImage* image = slot_image(r, bit);
            int color_slot = -1;
            for (int i = 0; i < 8 && bit < 8; ++i)
                if (image && colors[i].get() == image) color_slot = i;
            if (bit < 8 && color_slot >= 0) {
                if (samples != 1 && color[color_slot].imageView)
                    drop |= 1u << bit;
                else
                    flush |= 1u << bit;
            } else if (bit >= 8 && image && image == depth) {
                (samples != 1 ? drop : flush) |= 1u << bit;
            } else if (!keep_resolves_past_passes()) {
                flush |= 1u << bit;
            }
        }
        if (drop) {
            s.counters.dropped += std::popcount(drop);
            r.pending &= ~drop;
        }
        if (flush) resolve_lazy_record(cb, r, flush & r.pending, reason);
    }
    drop_empty_records();
    maybe_print_statistics();
}

void trace_cube(uint64_t address, uint32_t level, uint32_t layer, const GpuImage& image,
                VkImageView view) {
    PassState& s = state();
    if (image.view_type != VK_IMAGE_VIEW_TYPE_CUBE &&
        image.view_type != VK_IMAGE_VIEW_TYPE_CUBE_ARRAY)
        return;
    // Logs from a chosen frame on and stops after kCubeLines lines for the whole run.
    if (presented_frames() < trace_cubes_from() || s.counters.cube_lines >= kCubeLines) return;
    ++s.counters.cube_lines;
    render_log("cubes: render into %llx level %u layer %u (%ux%u, %u levels, %u layers) view %s",
               static_cast<unsigned long long>(address), level, layer, image.width, image.height,
               image.level_count, image.layer_count,
               view == image.default_view ? "WHOLE IMAGE (fallback)" : "ok");
}

VkFormat slot_view_format(const GpuImage& image, uint32_t nvn_view_format) {
    const ImageFormats formats{image.nvn_format, image.format, image.aspect_mask,
                               image.fixed_swizzle != 0, image.mutable_format != 0};
    return texture_view_format(formats, nvn_view_format);
}

// Where a slot's attachment comes from: the native target binding's lease,
// level, layer and format when the binding resolved, else the texture's
// image and the target set's values.
struct SlotSource {
    uint64_t address;
    uint32_t level, layer, view_format;
    // Points into the binding that is local to begin_pass, so a SlotSource must not outlive that
    // call.
    const NativeTargetAttachment* native;
};

// One attachment: the image made a GENERAL render target, its level-layer
// view, and the extent folded. False when the slot has no image.
bool attach(VkCommandBuffer cb, const SlotSource& source, std::shared_ptr<GpuImage>& out,
            VkRenderingAttachmentInfo& desc, bool& fresh, VkExtent2D& extent, bool& extent_set,
            bool depth) {
    PassState& s = state();
    // A leased image lives for the submit, as the pass and its records do.
    out = source.native
              ? std::shared_ptr<GpuImage>(std::shared_ptr<GpuImage>(), source.native->lease.image)
              : target_image(source.address);
    // A leased image passes this test although its shared_ptr owns nothing: the pointer is judged
    // by its stored address. Copies of it do not keep the image alive.
    if (!out) return false;
    GpuImage& image = *out;
    if (depth && (image.aspect_mask & (kAspectDepth | kAspectStencil)) == 0) {
        out.reset();
        return false;
    }
    // A companion with another sample count cannot serve this pass. It is retired rather than
    // destroyed at once, because commands already recorded may use it. Records that still name its
    // view are recognised by resolve_lazy_record and dropped.
    const uint32_t requested = std::max<uint32_t>(msaa_count(), 1);
    if (image.multisampled_companion && image.multisampled_companion->sample_count != requested) {
        if (s.hooks.retire_companion)
            s.hooks.retire_companion(std::move(image.multisampled_companion));
        else
            retire_after_submit(std::move(image.multisampled_companion));
        image.multisampled_companion.reset();
        image.multisample_pending = 0;
    }
    // Has to be read before the transition, since an undefined layout is the only sign that the
    // image holds no contents yet.
    fresh = image.layout == VK_IMAGE_LAYOUT_UNDEFINED && !undefined_load();
    transition_image(cb, image, VK_IMAGE_LAYOUT_GENERAL);
    image.render_target = 1;
    // A level past the end falls back to the last one: level 5 of 4 becomes 3, and an image with
    // no level count uses 0.
    const uint32_t clamped = std::min(source.level, image.level_count ? image.level_count - 1 : 0);
    const VkFormat format = source.native ? static_cast<VkFormat>(source.native->format)
                            : depth       ? image.format
                                          : slot_view_format(image, source.view_format);
    const VkImageView view = image_level_layer_view(image, clamped, source.layer, format);
    trace_cube(source.address, clamped, source.layer, image, view);
    desc = empty_attachment();
    desc.imageView = view;
    // Loading undefined contents would bring garbage into the pass, so a fresh image is cleared
    // instead: colour to zero, depth to 1.0 and stencil to 0.
    desc.loadOp = fresh ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    if (depth) desc.clearValue.depthStencil = {1.0f, 0};
    // The size of the chosen level, at least 1 in each direction: 1280x720 at level 2 is 320x180.
    const uint32_t w = std::max<uint32_t>(1, image.width >> clamped);
    const uint32_t h = std::max<uint32_t>(1, image.height >> clamped);
    // The render area must fit every attachment, so the smallest width and height win: 1280x720
    // with 1024x1024 gives 1024x720.
    extent = extent_set ? VkExtent2D{std::min(extent.width, w), std::min(extent.height, h)}
                        : VkExtent2D{w, h};
    extent_set = true;
    return true;
}

// Makes the ended pass's writes visible to later commands, with one barrier per image if all of
// them qualify and otherwise with a global one. Reads `images`, so it runs before end_render_pass
// releases them.
void stamp_and_barrier(VkCommandBuffer cb) {
    PassState& s = state();
    if (!no_pass_barrier()) {
        bool scoped = s.attachment_barriers;
        std::vector<VkImageMemoryBarrier> barriers;
        for (uint32_t i = 0; i < 9 && scoped; ++i) {
            GpuImage* image = s.images[i].get();
            // An image bound to several slots gets one barrier, at its first slot.
            if (!image || image_is_in(s.images, i, image)) continue;
            const bool depth = i == kDepthSlot;
            const bool aspect_ok = depth
                                       ? (image->aspect_mask & (kAspectDepth | kAspectStencil)) != 0
                                       : image->aspect_mask == kAspectColor;
            if (!aspect_ok || image->layout != VK_IMAGE_LAYOUT_GENERAL || !image->image ||
                !image->memory) {
                // One unsuitable image sends the whole pass to the global barrier; the barriers
                // gathered so far are thrown away.
                scoped = false;
                break;
            }
            VkImageMemoryBarrier b{};
            b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            b.srcAccessMask = depth ? VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT
                                    : VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
            b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            // Equal layouts mean no transition, only a memory dependency.
            b.oldLayout = b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = image->image;
            b.subresourceRange = {image->aspect_mask, 0, VK_REMAINING_MIP_LEVELS, 0,
                                  VK_REMAINING_ARRAY_LAYERS};
            barriers.push_back(b);
        }
        if (scoped) {
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT,
                                 VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr,
                                 static_cast<uint32_t>(barriers.size()), barriers.data());
            ++s.counters.attachment_barriers;
        } else {
            // Unlike the per-image barriers, this one also covers shader writes made during the
            // pass.
            const VkAccessFlags src = VK_ACCESS_SHADER_WRITE_BIT |
                                      VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                      VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
            if (narrow_pass_barrier()) {
                global_barrier(cb, src,
                               VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                                   VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                   VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT |
                                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT |
                                   VK_PIPELINE_STAGE_TRANSFER_BIT);
                // The narrow stage list leaves out the vertex stages, so the debt is noted here
                // until note_vertex_read_barrier or the next submit clears it.
                s.vertex_read_pending = true;
            } else {
                global_barrier(cb, src, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
            }
            if (attachment_barriers_requested()) ++s.counters.global_barriers;
        }
    }
    // Advances for each ended pass, even with barriers switched off. The first pass gets 1, and
    // its images carry that number.
    ++s.serial;
    s.counters.serial = s.serial;
    for (auto& image : s.images)
        if (image) image->last_pass_serial = s.serial;
}

void flush_pending_all(VkCommandBuffer cb, uint32_t reason) {
    flush_lazy_resolves(cb, reason);
}

// Pending slots whose image is one of `images`.
uint32_t slots_of(const LazyResolveRecord& r, const GpuImage* const* images, uint32_t count) {
    // Null images do not match, so callers may pass null entries. A depth image with both aspects
    // pending gives 0x300.
    uint32_t slots = 0;
    for (uint32_t bits = r.pending; bits; bits &= bits - 1) {
        const uint32_t bit = std::countr_zero(bits);
        const GpuImage* image = slot_image(r, bit);
        for (uint32_t i = 0; i < count; ++i)
            if (image && image == images[i]) slots |= 1u << bit;
    }
    return slots;
}

} // namespace

void begin_pass_for_targets(VkCommandBuffer cb, const TargetSet& targets) {
    begin_pass(cb, targets, true);
}

// The order of the steps matters. Old resolves and a foreign deferred clear are recorded first,
// since they may need passes of their own. Then the attachments are built, a matching clear is
// folded in, multisampling is set up, and the resolves are moved into a record. Only then does
// rendering begin, and the shared state is filled in last.
void begin_pass(VkCommandBuffer cb, const TargetSet& targets, bool msaa_allowed) {
    PassState& s = state();
    // Passes never nest: a draw on other targets ends the open one.
    if (s.open) end_render_pass(cb, pass_end::draw);
    const bool lazy = lazy_resolves_enabled();
    const uint32_t count = std::min<uint32_t>(targets.color_count, 8);

    // The images first: step 1 compares pending slots with them.
    std::shared_ptr<GpuImage> colors[8];
    std::shared_ptr<GpuImage> depth;
    if (lazy && !s.pending.empty()) {
        for (uint32_t i = 0; i < count; ++i) colors[i] = target_image(targets.color[i]);
        depth = target_image(targets.depth);
        flush_before_begin(cb, colors, depth.get());
    }
    // A clear for other targets cannot be folded into this pass, so it is recorded now, ahead of
    // the pass's draws. A matching one waits for the fold below.
    if (pass_differs_from_targets(targets)) flush_deferred_clear(cb);

    VkRenderingAttachmentInfo color[8];
    for (auto& c : color) c = empty_attachment();
    VkRenderingAttachmentInfo depth_desc = empty_attachment();
    VkRenderingAttachmentInfo stencil_desc = empty_attachment();
    NativeTargetBinding native{};
    if (submit_resources_mode() != 0) build_native_target_binding(native, targets);
    auto source = [&](uint32_t slot) {
        const uint64_t address = slot < 8 ? targets.color[slot] : targets.depth;
        // A slot without a leased image falls back to the texture lookup even if the binding as a
        // whole is valid.
        const NativeTargetAttachment* n = native.valid && native.attachments[slot].lease.image
                                              ? &native.attachments[slot]
                                              : nullptr;
        return SlotSource{address, targets.levels[slot], targets.layers[slot],
                          slot < 8 ? targets.view_formats[slot] : 0u, n};
    };
    VkFormat formats[8] = {};
    VkExtent2D extent{1, 1};
    bool extent_set = false;
    uint32_t fresh_bits = 0;
    for (uint32_t i = 0; i < count; ++i) {
        bool fresh = false;
        const SlotSource slot = source(i);
        // A slot with no address or no image stays a gap with a null view and an undefined format,
        // so later slots keep their number.
        if (slot.address &&
            attach(cb, slot, colors[i], color[i], fresh, extent, extent_set, false)) {
            if (fresh) fresh_bits |= 1u << i;
            formats[i] = slot.native ? static_cast<VkFormat>(slot.native->format)
                                     : slot_view_format(*colors[i], targets.view_formats[i]);
        } else {
            colors[i].reset();
        }
    }
    bool has_depth = false, has_stencil = false;
    VkFormat depth_format = VK_FORMAT_UNDEFINED;
    {
        bool fresh = false;
        VkRenderingAttachmentInfo desc{};
        if (targets.depth &&
            attach(cb, source(kDepthSlot), depth, desc, fresh, extent, extent_set, true)) {
            // One image serves both descriptors; which of them is filled depends on the aspects it
            // has.
            has_depth = has_aspect(depth.get(), kAspectDepth);
            has_stencil = has_aspect(depth.get(), kAspectStencil);
            if (has_depth) depth_desc = desc;
            if (has_stencil) stencil_desc = desc;
            if (fresh) fresh_bits |= kDepthBit;
            depth_format = depth->format;
        } else {
            depth.reset();
        }
    }
    if (!extent_set) extent = {1, 1};
    // The binding's extent is the one its attachments were checked against.
    if (native.valid) extent = {native.width, native.height};

    // A waiting clear that matches becomes part of this pass instead of a separate one. The hook
    // edits the descriptors before begin_msaa_pass receives them and returns the bits of the slots
    // it cleared.
    uint32_t cleared = 0;
    int32_t fold_slots[9];
    if (deferred_clear_pending() && s.hooks.deferred_clear_matches_pass &&
        s.hooks.fold_deferred_clear_into_pass &&
        s.hooks.deferred_clear_matches_pass(targets, fold_slots))
        cleared = s.hooks.fold_deferred_clear_into_pass(targets, color, depth_desc, stencil_desc);

    const VkRect2D area{{0, 0}, extent};
    s.render_object = s.hooks.render_pass_objects_mode && s.hooks.render_pass_objects_mode();

    uint32_t samples = 1;
    const uint32_t requested = msaa_count();
    // The hook receives the descriptors and the single-sampled images and returns the sample count
    // in use; 0 is read as 1, a plain pass. Bind state is forgotten whatever it returns.
    if (msaa_allowed && !s.render_object && requested >= 2 && s.hooks.begin_msaa_pass) {
        GpuImage* raw[9] = {};
        for (uint32_t i = 0; i < 8; ++i) raw[i] = colors[i].get();
        raw[kDepthSlot] = depth.get();
        samples = s.hooks.begin_msaa_pass(cb, raw, requested, count, formats, extent, color,
                                          depth_desc, stencil_desc);
        if (samples == 0) samples = 1;
        forget_bind_state();
    }
    // Colour flags follow this pass in both directions. The depth flag is only raised here;
    // end_render_pass lowers it, and only after a single-sampled pass that wrote depth, because
    // until then the samples remain the newest data.
    for (auto& image : colors)
        if (image) image->multisample_pending = samples != 1;
    if (depth && samples != 1) depth->multisample_pending = 1;

    // Placed after the sample count is known, which decides between drop and flush, and before
    // rendering begins, since a flush opens a pass of its own.
    if (lazy && !s.pending.empty()) settle_after_begin(cb, colors, color, depth.get(), samples);

    s.has_new_record = false;
    // Takes the resolves out of this pass and keeps them in a record. Two colour targets and a
    // depth-stencil target, all with resolve views, give pending 0x303.
    if (lazy && samples != 1) {
        LazyResolveRecord& r = s.new_record;
        r = LazyResolveRecord{};
        for (uint32_t i = 0; i < 8; ++i) r.images[i] = colors[i];
        r.images[kDepthSlot] = depth;
        r.area = area;
        r.color_count = count;
        for (uint32_t i = 0; i < count; ++i) {
            // Copied before the resolve view is cleared below: the record needs that view to carry
            // out the resolve later. The depth and stencil copies follow the same order.
            r.color[i] = color[i];
            if (colors[i] && colors[i]->multisampled_companion && color[i].resolveImageView) {
                r.pending |= 1u << i;
                color[i].resolveImageView = VK_NULL_HANDLE;
                color[i].resolveMode = VK_RESOLVE_MODE_NONE;
            }
        }
        r.depth = depth_desc;
        r.stencil = stencil_desc;
        const bool companion = depth && depth->multisampled_companion;
        if (companion && has_depth && depth_desc.resolveImageView) {
            r.pending |= kDepthBit;
            depth_desc.resolveImageView = VK_NULL_HANDLE;
            depth_desc.resolveMode = VK_RESOLVE_MODE_NONE;
        }
        if (companion && has_stencil && stencil_desc.resolveImageView) {
            r.pending |= kStencilBit;
            stencil_desc.resolveImageView = VK_NULL_HANDLE;
            stencil_desc.resolveMode = VK_RESOLVE_MODE_NONE;
        }
        s.has_new_record = r.pending != 0;
    }

    // The per-image barriers name the images in `images`, not their multisampled companions, so
    // they are used for single-sampled passes only.
    s.attachment_barriers = samples == 1 && !s.render_object && attachment_barriers_available() &&
                            !narrow_pass_barrier();

    if (s.render_object && s.hooks.begin_render_pass_object) {
        s.hooks.begin_render_pass_object(cb, count, formats, color, depth_format, depth_desc,
                                         stencil_desc, extent);
    } else {
        // Also reached when render pass objects were asked for but no hook can begin one; the flag
        // must then be cleared, or end_render_pass would use the wrong end command.
        s.render_object = false;
        VkRenderingInfo info{};
        info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        info.renderArea = area;
        info.layerCount = 1;
        info.colorAttachmentCount = count;
        info.pColorAttachments = color;
        info.pDepthAttachment = has_depth ? &depth_desc : nullptr;
        info.pStencilAttachment = has_stencil ? &stencil_desc : nullptr;
        vkCmdBeginRendering(cb, &info);
    }

    s.open = true;
    // Cleared and fresh attachments count as written from the start. The assignment also discards
    // the bits of the previous pass.
    s.written = cleared | fresh_bits;
    if (s.hooks.trace_pass)
        s.hooks.trace_pass("begin: cleared, fresh", targets, cleared, fresh_bits);
    s.targets = targets;
    s.extent = extent;
    s.samples = samples;
    s.has_depth = has_depth;
    for (uint32_t i = 0; i < 8; ++i) s.images[i] = std::move(colors[i]);
    s.images[kDepthSlot] = std::move(depth);
}

// May be called with no pass open: it then forgets the attachment key and still carries out the
// flushes the reason asks for.
void end_render_pass(VkCommandBuffer cb, uint32_t reason) {
    PassState& s = state();
    if (auto f = s.hooks.forget_pass_attachment_key) f();
    if (s.open) {
        // Batched work belongs to this pass, so it is recorded before the end command.
        flush_batches(cb);
        // The mask keeps the index between 0 and 7; a reason of 9 would count under 1.
        ++s.counters.ends[reason & 7];
        if (s.hooks.trace_pass) s.hooks.trace_pass("end: reason", s.targets, reason, 0);
        if (s.render_object)
            vkCmdEndRenderPass(cb);
        else
            vkCmdEndRendering(cb);
        s.open = false;
        GpuImage* depth = s.images[kDepthSlot].get();
        // After a single-sampled depth write the image itself holds the newest depth, so its
        // samples no longer count.
        if (s.samples == 1 && depth && s.has_depth && (s.written & kDepthBit))
            depth->multisample_pending = 0;
        s.samples = 1;
        stamp_and_barrier(cb);
        // The record joins the list only after the pass has ended, when it can be resolved.
        // Pending 0x303 adds 4 to `deferred`.
        if (s.has_new_record) {
            s.counters.deferred += std::popcount(s.new_record.pending);
            s.pending.push_back(std::move(s.new_record));
            s.new_record = LazyResolveRecord{};
            s.has_new_record = false;
        }
        for (auto& image : s.images) image.reset();
        if (s.hooks.profile_mark)
            s.hooks.profile_mark(cb, "outside passes (clears, uploads, copies)");
    }
    // A submit end flushes everything. Copies and clears do so only when their targeted mode is
    // off; otherwise the lazy_pass functions resolve just the images concerned.
    if (!lazy_resolves_enabled()) return;
    if (reason == pass_end::submit_end)
        flush_pending_all(cb, lazy_flush::submit_end);
    else if (reason == pass_end::copy && !targeted_flush_before_copies())
        flush_pending_all(cb, lazy_flush::clear_copy);
    else if ((reason == pass_end::clear_other_targets ||
              reason == pass_end::clear_larger_than_pass) &&
             !targeted_flush_before_clears())
        flush_pending_all(cb, lazy_flush::clear_copy);
}

// The pass has to end before the deferred clear is flushed, because that clear may open a pass
// itself.
void close_pass(VkCommandBuffer cb, uint32_t reason) {
    end_render_pass(cb, reason);
    flush_deferred_clear(cb);
    // A clear that waited for a pass runs in one of its own here; at the
    // submit's end that pass's multisampled resolve would outlive the submit,
    // with nothing left to resolve it before the image is presented or read.
    if (reason == pass_end::submit_end && lazy_resolves_enabled())
        flush_pending_all(cb, lazy_flush::submit_end);
}

bool pass_is_open() {
    return state().open;
}

// Compares the whole TargetSet as bytes, so a difference in an unused slot or in padding also
// counts as a mismatch. Sets should be zeroed before they are filled.
bool open_pass_matches(const TargetSet& targets) {
    const PassState& s = state();
    return s.open && std::memcmp(&s.targets, &targets, sizeof targets) == 0;
}

VkExtent2D pass_extent() {
    return state().extent;
}

uint32_t pass_sample_count() {
    return state().samples;
}

// Slot 8 is judged by the depth bit alone: with `written` 0x100 the depth image counts as written,
// with 0x200 it does not.
bool attachment_written_in_pass(const GpuImage* image) {
    const PassState& s = state();
    if (!s.open || !image) return false;
    for (uint32_t i = 0; i < 9; ++i)
        if (s.images[i].get() == image && (s.written >> (i == kDepthSlot ? 8 : i) & 1)) return true;
    return false;
}

// Looks at the colour slots of the open pass, then at the depth image of a waiting clear, which
// counts even with no pass open.
bool is_current_render_target(const GpuImage* image) {
    const PassState& s = state();
    if (!image) return false;
    if (s.open)
        for (uint32_t i = 0; i < 8; ++i)
            if (s.images[i].get() == image) return true;
    if (!deferred_clear_pending() || !s.hooks.deferred_clear_targets) return false;
    const TargetSet* clear = s.hooks.deferred_clear_targets();
    return clear && clear->depth && target_image(clear->depth).get() == image;
}

// False when no clear is waiting. If one is waiting but no hook can compare it, it counts as
// different, so it gets flushed rather than folded.
bool pass_differs_from_targets(const TargetSet& targets) {
    if (!deferred_clear_pending()) return false;
    const RenderPassHooks& h = state().hooks;
    int32_t slots[9];
    return !h.deferred_clear_matches_pass || !h.deferred_clear_matches_pass(targets, slots);
}

void reset_target_state(uint32_t bits) {
    state().written |= bits;
    forget_bind_state();
    change_epoch();
}

uint32_t requested_msaa_count() {
    return std::max<uint32_t>(msaa_count(), 1);
}

std::shared_ptr<GpuImage> pass_target_image(uint64_t texture_address) {
    return target_image(texture_address);
}

VkFormat target_view_format(const GpuImage& image, uint32_t nvn_view_format) {
    return slot_view_format(image, nvn_view_format);
}

void flush_pending_deferred_clear(VkCommandBuffer cb) {
    flush_deferred_clear(cb);
}

// Bits use the slot layout of `written`; the next begin_pass overwrites them.
void note_pass_written(uint32_t bits) {
    state().written |= bits;
}

bool pass_attachment_barriers() {
    return state().attachment_barriers;
}

// Called during a pass, this makes its end use the global barrier, which also covers shader
// writes.
void drop_pass_attachment_barriers() {
    state().attachment_barriers = false;
}

// The depth slot is pending if either its depth or its stencil bit is set, mask 0x300.
bool image_has_pending_resolve(const GpuImage* image) {
    if (!image) return false;
    for (const LazyResolveRecord& r : state().pending)
        for (uint32_t i = 0; i < 9; ++i) {
            const uint32_t bits = i == kDepthSlot ? (kDepthBit | kStencilBit) : 1u << i;
            if (r.images[i].get() == image && (r.pending & bits)) return true;
        }
    return false;
}

// Prepares pending resolves for a clear: those the clear overwrites completely are dropped, others
// of the same image are resolved first, and other images are left alone. Batches are flushed and
// the epoch changed even if nothing is pending.
void lazy_pass_before_clear(VkCommandBuffer cb, const Cmd& cmd, const TargetSet& targets) {
    PassState& s = state();
    flush_batches(cb);
    change_epoch();
    if (!lazy_resolves_enabled() || s.pending.empty()) return;
    if (targeted_flush_before_clears()) {
        const bool color_clear = cmd.op == static_cast<uint8_t>(CmdOp::ClearColor);
        uint64_t address = 0;
        if (color_clear) {
            // A slot outside the target set leaves the address at 0, so no image is found and no
            // record matches.
            if (cmd.n < 8 && cmd.n < targets.color_count) address = targets.color[cmd.n];
        } else {
            address = targets.depth;
        }
        const std::shared_ptr<GpuImage> image = target_image(address);
        const GpuImage* raw = image.get();
        bool refers = false;
        for (const LazyResolveRecord& r : s.pending) refers |= slots_of(r, &raw, 1) != 0;
        // A match also proves that `raw` is not null, as slots_of skips null images; the code
        // below relies on that.
        if (refers) {
            if (clears_drop_resolves() && !clears_scissored() && !clears_without_mask()) {
                uint32_t overwritten = 0;
                if (color_clear) {
                    // All four channels must be written. With mask 0x7 alpha would survive the
                    // clear, so its resolve still has to run.
                    if (raw->aspect_mask == kAspectColor && (cmd.mask & 0xF) == 0xF)
                        overwritten = 0xFF;
                } else {
                    // Bit 0 of the mask stands for depth and bits 8 to 15 for stencil: 0xFF01 on
                    // an image with both aspects gives 0x300.
                    if ((cmd.mask & 1) && has_aspect(raw, kAspectDepth)) overwritten |= kDepthBit;
                    if ((cmd.mask >> 8 & 0xFF) && has_aspect(raw, kAspectStencil))
                        overwritten |= kStencilBit;
                }
                for (LazyResolveRecord& r : s.pending) {
                    uint32_t drop = slots_of(r, &raw, 1) & overwritten;
                    if (color_clear) drop &= 0xFF;
                    s.counters.dropped_by_clears += std::popcount(drop);
                    r.pending &= ~drop;
                }
            }
            // Checked again after the drops, so an open pass is not broken when nothing is left to
            // resolve.
            bool remaining = false;
            for (const LazyResolveRecord& r : s.pending) remaining |= slots_of(r, &raw, 1) != 0;
            if (remaining && s.open) close_pass(cb, pass_end::clear_other_targets);
            // Closing the pass may just have added its own record to the list, so the slots are
            // looked up afresh.
            for (LazyResolveRecord& r : s.pending)
                if (const uint32_t slots = slots_of(r, &raw, 1))
                    resolve_lazy_record(cb, r, slots, lazy_flush::clear_copy);
            drop_empty_records();
        }
    } else if (!s.open) {
        // An open pass is left alone here; ending it for a clear flushes the whole list in
        // end_render_pass.
        flush_pending_all(cb, lazy_flush::clear_copy);
    }
}

// Resolves the images a copy touches, source and destination alike, before the copy is recorded,
// so it does not work on stale single-sampled pixels.
void lazy_pass_before_transfer(VkCommandBuffer cb, const Cmd& cmd) {
    PassState& s = state();
    flush_batches(cb);
    change_epoch();
    if (!lazy_resolves_enabled() || s.pending.empty()) return;
    if (!targeted_flush_before_copies()) {
        if (!s.open) flush_pending_all(cb, lazy_flush::clear_copy);
        return;
    }
    std::shared_ptr<GpuImage> images[2];
    // The command decides which arguments are textures: both for texture to texture, a1 for buffer
    // to texture, a0 otherwise. An unused entry stays null and matches nothing.
    if (cmd.op == static_cast<uint8_t>(CmdOp::CopyTextureToTexture)) {
        images[0] = target_image(cmd.a0);
        images[1] = target_image(cmd.a1);
    } else if (cmd.op == static_cast<uint8_t>(CmdOp::CopyBufferToTexture)) {
        images[0] = target_image(cmd.a1);
    } else {
        images[0] = target_image(cmd.a0);
    }
    const GpuImage* raw[2] = {images[0].get(), images[1].get()};
    bool refers = false;
    for (const LazyResolveRecord& r : s.pending) refers |= slots_of(r, raw, 2) != 0;
    if (!refers) return;
    // Resolves need a pass of their own, so the open one is closed first, which may add its record
    // to the list searched next.
    if (s.open) close_pass(cb, pass_end::copy);
    for (LazyResolveRecord& r : s.pending)
        if (const uint32_t slots = slots_of(r, raw, 2))
            resolve_lazy_record(cb, r, slots, lazy_flush::clear_copy);
    drop_empty_records();
}

// Resolves everything that is pending. During an open pass it only counts the attempt and leaves
// the records for a later call.
void flush_lazy_resolves(VkCommandBuffer cb, uint32_t reason) {
    PassState& s = state();
    if (s.pending.empty()) return;
    if (s.open) {
        ++s.counters.pending_while_open;
        return;
    }
    for (LazyResolveRecord& r : s.pending)
        if (r.pending) resolve_lazy_record(cb, r, r.pending, reason);
    s.pending.clear();
    maybe_print_statistics();
}

void flush_lazy_resolves_of_image(VkCommandBuffer cb, const GpuImage* image, uint32_t reason) {
    PassState& s = state();
    if (!image || s.pending.empty()) return;
    if (s.open) {
        ++s.counters.pending_while_open;
        return;
    }
    for (LazyResolveRecord& r : s.pending)
        if (const uint32_t slots = slots_of(r, &image, 1))
            resolve_lazy_record(cb, r, slots, reason);
    drop_empty_records();
}

// Carries out resolves with a pass that draws nothing: beginning it loads the samples and ending
// it resolves them. No other pass may be open. Emptied records stay in the list for the caller to
// remove, so callers can loop over it.
void resolve_lazy_record(VkCommandBuffer cb, LazyResolveRecord& r, uint32_t slots,
                         uint32_t reason) {
    PassState& s = state();
    slots &= r.pending;
    // Slots whose multisampled data went away are dropped, not resolved.
    for (uint32_t bits = slots; bits; bits &= bits - 1) {
        const uint32_t bit = std::countr_zero(bits);
        const GpuImage* image = slot_image(r, bit);
        const auto& companion = image ? image->multisampled_companion : nullptr;
        // The record remembers the companion's view from its own pass. If the image now has
        // another companion or none, those samples are gone, and the slot is counted as an
        // anomaly.
        if (!companion || companion->default_view != slot_description(r, bit).imageView) {
            ++s.counters.anomalies;
            slots &= ~(1u << bit);
            r.pending &= ~(1u << bit);
        }
    }
    if (!slots) return;
    // The pass rendered the samples already: resolving loads them, whatever
    // load operation began that pass.
    VkRenderingAttachmentInfo color[8];
    // Slots that are not being resolved keep their index with an empty attachment, since the count
    // covers the record's whole range.
    for (uint32_t i = 0; i < 8; ++i) {
        if (slots >> i & 1) {
            color[i] = r.color[i];
            color[i].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
            color[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        } else {
            color[i] = empty_attachment();
        }
    }
    VkRenderingAttachmentInfo depth = r.depth, stencil = r.stencil;
    depth.loadOp = stencil.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    depth.storeOp = stencil.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    info.renderArea = r.area;
    info.layerCount = 1;
    info.colorAttachmentCount = r.color_count;
    info.pColorAttachments = color;
    info.pDepthAttachment = (slots & kDepthBit) ? &depth : nullptr;
    info.pStencilAttachment = (slots & kStencilBit) ? &stencil : nullptr;
    vkCmdBeginRendering(cb, &info);
    vkCmdEndRendering(cb);
    global_barrier(
        cb, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
        VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    ++s.counters.resolve_passes;
    // Reasons above 6 share the last counter. Slots count one by one, so 0x303 adds 4 for a single
    // resolve pass.
    s.counters.flushed[std::min<uint32_t>(reason, 6)] += std::popcount(slots);
    r.pending &= ~slots;
}

size_t pending_lazy_records() {
    return state().pending.size();
}

// Replaces all hooks at once; a member left null in `hooks` switches off whatever was set before.
void set_render_pass_hooks(const RenderPassHooks& hooks) {
    state().hooks = hooks;
}

RenderPassCounters render_pass_counters() {
    return state().counters;
}

// The labels follow the index into `flushed`, the reason numbers resolve_lazy_record counts by, so
// renumbering the reasons means reordering the text.
std::string lazy148_statistics_line(const RenderPassCounters& c) {
    char line[512];
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::snprintf(line, sizeof line,
                  "lazy148: deferred %llu, dropped %llu, flushed: begin-other %llu begin-single "
                  "%llu dispatch %llu clear/copy %llu submit-end %llu invalid %llu sampled %llu "
                  "(%llu resolve passes), anomalies %llu, pending-while-open %llu; cmd153: "
                  "depth/stencil kept past other passes %llu, draw breaks %llu; cmd157: dropped "
                  "by clears %llu",
                  u(c.deferred), u(c.dropped), u(c.flushed[0]), u(c.flushed[1]), u(c.flushed[2]),
                  u(c.flushed[3]), u(c.flushed[4]), u(c.flushed[5]), u(c.flushed[6]),
                  u(c.resolve_passes), u(c.anomalies), u(c.pending_while_open),
                  u(c.depth_stencil_kept), u(c.draw_breaks), u(c.dropped_by_clears));
    return line;
}

bool vertex_read_barrier_pending() {
    return state().vertex_read_pending;
}

uint64_t vertex_read_barrier_serial() {
    return state().vertex_read_serial;
}

void note_lazy_draw_break() {
    ++state().counters.draw_breaks;
}

// Resets the pass state for a new submit without recording an end command, so an open pass must
// have been ended before. Pending records are left as they are, and passes up to the current
// serial count as covered for vertex reads.
void begin_submit_passes() {
    PassState& s = state();
    s.open = false;
    for (auto& image : s.images) image.reset();
    s.samples = 1;
    if (auto f = s.hooks.forget_pass_attachment_key) f();
    s.vertex_read_pending = false;
    s.vertex_read_serial = s.serial;
}

// Called after a vertex read barrier was recorded; `serial` is the last pass that barrier covers.
void note_vertex_read_barrier(uint64_t serial) {
    PassState& s = state();
    s.vertex_read_pending = false;
    s.vertex_read_serial = serial;
    ++s.counters.vertex_read_barriers;
}

namespace testing {
// Clears the pass and the pending records but keeps the hooks, the counters and the serial, so a
// test that depends on those has to set them itself.
void reset_render_pass_state() {
    PassState& s = state();
    s.open = false;
    for (auto& image : s.images) image.reset();
    s.pending.clear();
    s.has_new_record = false;
    s.new_record = LazyResolveRecord{};
    s.samples = 1;
}
} // namespace testing

} // namespace nx::nvn
