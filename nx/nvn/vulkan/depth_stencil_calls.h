// Hands the depth/stencil dynamic state its Vulkan calls once the device
// exists (through the device's fact hooks, device_hooks.h): wrappers that load
// the function table's slots at each call, and the depth-bias-clamp feature as
// the device was made.
#pragma once

#include <vulkan/vulkan_core.h>

namespace nx::nvn {

// The Vulkan calls the dynamic state needs; a missing call is skipped.
struct DepthStencilDeviceCalls {
    PFN_vkCmdSetStencilReference set_stencil_reference;
    PFN_vkCmdSetStencilCompareMask set_stencil_compare_mask;
    PFN_vkCmdSetStencilWriteMask set_stencil_write_mask;
    PFN_vkCmdSetDepthBias set_depth_bias;
    bool depth_bias_clamp; // the device's feature, as enabled at creation
};

void install_depth_stencil_calls();

} // namespace nx::nvn
