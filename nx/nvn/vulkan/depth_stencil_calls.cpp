/*
 * Gives the depth/stencil dynamic state four forwarding functions and one feature flag. The
 * installer passes them to the registered hook; from then on each call reaches the driver through
 * whatever the function table's slot holds at that moment. The flag is copied only once, so
 * installation has to come after device creation has settled the enabled features.
 */
#include "nx/nvn/vulkan/depth_stencil_calls.h"

#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"

namespace nx::nvn {

namespace {

// The slots are loaded at each call: the call-deferral layer may swap them.
VKAPI_ATTR void VKAPI_CALL stencil_reference(VkCommandBuffer cb, VkStencilFaceFlags faces,
                                             uint32_t value) {
    vkCmdSetStencilReference(cb, faces, value);
}
VKAPI_ATTR void VKAPI_CALL stencil_compare_mask(VkCommandBuffer cb, VkStencilFaceFlags faces,
                                                uint32_t value) {
    vkCmdSetStencilCompareMask(cb, faces, value);
}
VKAPI_ATTR void VKAPI_CALL stencil_write_mask(VkCommandBuffer cb, VkStencilFaceFlags faces,
                                              uint32_t value) {
    vkCmdSetStencilWriteMask(cb, faces, value);
}
VKAPI_ATTR void VKAPI_CALL depth_bias(VkCommandBuffer cb, float constant, float clamp,
                                      float slope) {
    vkCmdSetDepthBias(cb, constant, clamp, slope);
}

} // namespace

void install_depth_stencil_calls() {
    // With no hook registered nothing is handed over, so the hook must be added before this runs.
    if (const auto hand = device_fact_hooks().depth_stencil_calls)
        hand({&stencil_reference, &stencil_compare_mask, &stencil_write_mask, &depth_bias,
              enabled_device_features().depthBiasClamp != 0});
}

} // namespace nx::nvn
