// Whether the renderer runs on the GPU whose compute results the canonical-NaN
// acceptance reproduces.
#pragma once

namespace nx::nvn::replay {

// True for vendor 0x10DE, device 0x2B85, driver 0x9B404000. False until the
// device exists; asked once after that and cached.
bool is_reference_gpu();

} // namespace nx::nvn::replay
