// Hands the depth/stencil dynamic state its Vulkan calls once the device
// exists: wrappers that load the function table's slots at each call, and the
// depth-bias-clamp feature as the device was made.
#pragma once

namespace nx::nvn {

void install_depth_stencil_calls();

} // namespace nx::nvn
