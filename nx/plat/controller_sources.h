// The three controller families as input-poll device sources: DualSense over
// Raw Input, Windows.Gaming.Input, and XInput as the fallback.
#pragma once

#include "nx/plat/device_source.h"

namespace nx::plat {

DeviceSource& dualsense_device_source();
DeviceSource& gaming_input_device_source();
DeviceSource& xinput_device_source();

// Puts the three families in their slots; idempotent.
void install_controller_sources();

} // namespace nx::plat
