// A render pass's targets resolved through the image leases of the current
// submission: images, levels, layers, formats and the common extent, so that
// beginning the pass needs no registry lookup. Valid only while its scope is
// current; any target that does not resolve leaves it not valid and the pass
// resolves its targets the ordinary way.
#pragma once

#include "nx/nvn/resources/texture_binding.h"

#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace nx::nvn {

struct TargetSet;

struct NativeTargetAttachment {
    ImageLease lease; // all zero: the slot is empty
    uint32_t level;
    uint32_t layer;
    uint32_t format; // VkFormat
};

inline constexpr uint32_t kNativeColorTargets = 8;
inline constexpr uint32_t kNativeDepthTarget = 8;

struct NativeTargetBinding {
    NativeTargetAttachment attachments[9]; // 8 colour slots, then depth
    uint32_t width, height;                // (1, 1) when nothing contributes
    uint32_t color_count;
    uint64_t replay_serial;
    uint64_t scope_id;
    uint8_t valid;
};

void build_native_target_binding(NativeTargetBinding& out, const TargetSet& targets);

// One slot: false when the target cannot be resolved through its lease. An
// empty colour slot (address 0) resolves to nothing and is not a failure.
// `extent` is folded with the slot's extent when it contributes.
struct TargetExtent {
    uint32_t width, height;
    bool folded;
};
bool fill_target_attachment(NativeTargetAttachment& out, const TargetSet& targets, uint32_t slot,
                            TargetExtent& extent);
// Mode 2: the slot against a fresh lookup; ends the process on a difference.
void check_target_attachment(const NativeTargetAttachment& entry, const TargetSet& targets,
                             uint32_t slot, TargetExtent& extent);

} // namespace nx::nvn
