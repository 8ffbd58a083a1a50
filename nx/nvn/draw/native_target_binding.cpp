/*
 * Resolves a draw's colour and depth target addresses into one binding: a lease, level, layer and
 * format per slot, and the extent common to the images. build_native_target_binding fills the
 * slots in order, folding each image into one shared TargetExtent, and marks the binding valid
 * only when no slot failed. In submit resources mode 2 it then resolves the slots again through
 * the uncached lookup and reports any difference as a fatal error.
 */
#include "nx/nvn/draw/native_target_binding.h"

#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/image_leases.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/submit_scopes.h"
#include "nx/nvn/resources/vk_formats.h"

#include <algorithm>
#include <cstring>

namespace nx::nvn {

namespace {

uint64_t target_address(const TargetSet& targets, uint32_t slot) {
    return slot < kNativeColorTargets ? targets.color[slot] : targets.depth;
}

struct TargetValues {
    uint32_t level, layer, format;
};

TargetValues target_values(const GpuImage& image, const TargetSet& targets, uint32_t slot) {
    TargetValues v{};
    // A level count of 0 is taken as 1, so the subtraction cannot wrap. Level 5 of an image with 3
    // levels becomes 2; the layer is passed on unclamped.
    v.level = std::min<uint32_t>(targets.levels[slot], std::max(image.level_count, 1u) - 1);
    v.layer = targets.layers[slot];
    if (slot < kNativeColorTargets) {
        const ImageFormats formats{image.nvn_format, image.format, image.aspect_mask,
                                   image.fixed_swizzle != 0, image.mutable_format != 0};
        v.format = static_cast<uint32_t>(texture_view_format(formats, targets.view_formats[slot]));
    } else {
        v.format = static_cast<uint32_t>(image.format);
    }
    return v;
}

void fold_extent(TargetExtent& extent, const GpuImage& image, uint32_t level, uint32_t slot) {
    // A colour-aspect image in the depth slot still gets its attachment entry but must not shrink
    // the extent.
    if (slot == kNativeDepthTarget && image.aspect_mask == VK_IMAGE_ASPECT_COLOR_BIT) return;
    // Keeps the smallest size over the targets, each at its chosen level: 1280x720 at level 1
    // gives 640x360, and a 512x512 target then makes it 512x360. A side shifted down to 0 counts
    // as 1.
    extent.width = std::min(extent.width, std::max(image.width >> level, 1u));
    extent.height = std::min(extent.height, std::max(image.height >> level, 1u));
    extent.folded = true;
}

TargetExtent empty_extent() {
    // All ones is the neutral start for the minimum; folded stays false until an image
    // contributes, so this value is not taken for a real size.
    return {~0u, ~0u, false};
}

} // namespace

// True for an empty slot too, which leaves a zeroed entry; false means the address could not be
// bound and the whole binding must be given up.
bool fill_target_attachment(NativeTargetAttachment& out, const TargetSet& targets, uint32_t slot,
                            TargetExtent& extent) {
    out = {};
    const uint64_t address = target_address(targets, slot);
    if (address == 0) return true;
    if (address >= kSyntheticObjectBase) return false;
    const std::shared_ptr<GpuImage> image = texture_image(address);
    const ImageLease lease = lookup_submit_resource(address);
    // The lease must be current and name the very image the address resolves to now, since the
    // values below are read from that image.
    if (!image || !lease_is_current(lease) || lease.image != image.get()) return false;
    const TargetValues v = target_values(*image, targets, slot);
    out = {lease, v.level, v.layer, v.format};
    fold_extent(extent, *image, v.level, slot);
    return true;
}

void check_target_attachment(const NativeTargetAttachment& entry, const TargetSet& targets,
                             uint32_t slot, TargetExtent& extent) {
    const uint64_t address = target_address(targets, slot);
    if (address == 0) {
        // An empty slot must have kept the null lease that the fill gave it.
        if (entry.lease.image != nullptr)
            fatal_graphics_error("Native target binding disagrees with compatibility attachment");
        return;
    }
    const std::shared_ptr<GpuImage> image = texture_image_uncached(address);
    if (!image || !lease_is_current(entry.lease) || entry.lease.image != image.get())
        fatal_graphics_error("Native target binding disagrees with compatibility attachment");
    const TargetValues v = target_values(*image, targets, slot);
    if (v.level != entry.level || v.layer != entry.layer || v.format != entry.format)
        fatal_graphics_error("Native target binding disagrees with compatibility attachment");
    fold_extent(extent, *image, v.level, slot);
}

void build_native_target_binding(NativeTargetBinding& out, const TargetSet& targets) {
    // Zeroing first means every early return leaves valid at 0. After a failed slot, earlier
    // entries may already be filled, so valid has to be read before the rest.
    std::memset(&out, 0, sizeof out);
    out.width = out.height = 1;
    const SubmitResourceScope* scope = current_submit_resource_scope();
    if (!scope) return;
    out.color_count = std::min<uint32_t>(targets.color_count, kNativeColorTargets);
    out.replay_serial = scope->replay_serial;
    out.scope_id = scope->id;
    SubmitResourceCounters& c = submit_resource_counters();
    TargetExtent extent = empty_extent();
    bool resolved = true;
    for (uint32_t i = 0; i < out.color_count && resolved; ++i)
        resolved = fill_target_attachment(out.attachments[i], targets, i, extent);
    if (resolved && targets.depth != 0)
        resolved = fill_target_attachment(out.attachments[kNativeDepthTarget], targets,
                                          kNativeDepthTarget, extent);
    if (!resolved) {
        c.target_fallbacks += 1;
        return;
    }
    // Without a contributing image the extent stays 1x1, and the binding is still valid.
    if (extent.folded) {
        out.width = extent.width;
        out.height = extent.height;
    }
    c.native_target_bindings += 1;
    out.valid = 1;

    if (submit_resources_mode() != 2) return;
    // The second pass folds its own extent from scratch, so the sizes are compared as well as the
    // entries.
    TargetExtent check = empty_extent();
    for (uint32_t i = 0; i < out.color_count; ++i)
        check_target_attachment(out.attachments[i], targets, i, check);
    if (targets.depth != 0)
        check_target_attachment(out.attachments[kNativeDepthTarget], targets, kNativeDepthTarget,
                                check);
    const uint32_t width = check.folded ? check.width : 1;
    const uint32_t height = check.folded ? check.height : 1;
    if (width != out.width || height != out.height)
        fatal_graphics_error("Native target binding disagrees with compatibility extent");
    c.target_comparisons += 1;
}

} // namespace nx::nvn
