// The seam through which each controller family feeds the input poll and the
// window thread. A family implements DeviceSource and installs it in its slot;
// the poll reads the slots in a fixed order: DualSense over Raw Input, then
// Windows.Gaming.Input, then XInput (only when Windows.Gaming.Input could not
// be started). Tests inject devices through the same slots.
#pragma once

#include "nx/plat/pad.h"

#include <windows.h>

#include <vector>

namespace nx::plat {

enum class DeviceSlot : int {
    kDualSense = 0,   // DualSense controllers over Raw Input
    kGamingInput = 1, // Windows.Gaming.Input controllers
    kXInput = 2,      // XInput slots 0..3, the fallback
};
inline constexpr int kDeviceSlotCount = 3;

// What the poll has learnt so far in this poll, for the later families.
struct DeviceCollectContext {
    // Devices the DualSense family added in this poll: when non-zero, a
    // Windows.Gaming.Input family leaves out the controllers it marks as
    // DualSense, so no pad is listed twice.
    size_t dualsense_count = 0;
};

class DeviceSource {
public:
    // Appends this family's devices to `devices` (on the polling thread).
    // False when the family could not be read at all this poll: for
    // Windows.Gaming.Input that means its scan failed to start, and the poll
    // then reads XInput. A family with no devices returns true.
    virtual bool collect(std::vector<DeviceEntry>& devices,
                         const DeviceCollectContext& context) = 0;

    // Window-thread notifications, for the Raw Input families. Called after
    // the joystick and gamepad Raw Input registration succeeded (scan once).
    virtual void raw_input_registered(HWND) {}
    // A WM_INPUT packet that is not a mouse packet.
    virtual void raw_input_report(HRAWINPUT) {}
    // WM_INPUT_DEVICE_CHANGE: GIDC_ARRIVAL and GIDC_REMOVAL of a device.
    virtual void raw_device_arrived(HANDLE) {}
    virtual void raw_device_removed(HANDLE) {}

protected:
    ~DeviceSource() = default; // sources live for the process; never deleted through the seam
};

// Installs (or, with null, removes) the family of a slot. Sources are
// installed before the window starts and the first poll; a source must stay
// alive as long as it is installed.
void set_device_source(DeviceSlot slot, DeviceSource* source);
DeviceSource* device_source(DeviceSlot slot);

} // namespace nx::plat
