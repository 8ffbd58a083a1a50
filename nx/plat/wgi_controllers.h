// Controllers read through Windows.Gaming.Input: Xbox pads, other PlayStation
// pads, Nintendo pads and generic game controllers. Read synchronously in
// every input poll, on the polling thread.
#pragma once

#include "nx/plat/pad.h"
#include "nx/plat/wgi_abi.h"

#include <cstdint>
#include <vector>

namespace nx::plat {

struct WgiController {
    DeviceEntry device;
    // A DualSense (or Edge) by its vendor and product: left out when Raw Input
    // already delivers the same pad.
    bool dualsense = false;
};

// Every raw game controller, in the collection's order. `found` is set once
// the raw-game-controller statics were obtained; while it stays false the
// interface cannot be used and XInput takes over. Never throws: a failure
// ends the scan, keeping the entries made so far.
std::vector<WgiController> scan_wgi_controllers(bool& found);

// The layout kind by vendor and product.
int32_t wgi_layout(uint16_t vendor, uint16_t product);
// The pad buttons of a GameControllerButtonLabel (0 for an unmapped label).
uint64_t wgi_label_buttons(wgi::ButtonLabel label, uint16_t vendor);

// Tests: the statics the scan uses in place of the activation factories. A
// null raw-controller statics makes obtaining them fail; the gamepad statics
// may be null on their own (every controller is then read raw).
void set_wgi_statics_for_testing(wgi::IRawGameControllerStatics* raw,
                                 wgi::IGamepadStatics2* gamepad);
// Back to the real factories.
void clear_wgi_statics_for_testing();

} // namespace nx::plat
