// Environment switches of the asset-setup tool launcher.
#pragma once

namespace nx::assets {

// NX_HEADLESS set to a value that reads as a non-zero decimal number (C atol):
// the setup tool runs headless. Read at each launch.
bool headless_setup_requested();

} // namespace nx::assets
