// DualSense and DualSense Edge controllers read straight from their HID input
// reports, which reach the game window as Raw Input. The window thread keeps
// the list of connected controllers and their last decoded state; the input
// poll copies it.
#pragma once

#include "nx/plat/pad.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nx::plat {

inline constexpr uint16_t kSonyVendorId = 0x054C;
inline constexpr uint16_t kDualSenseProductId = 0x0CE6;
inline constexpr uint16_t kDualSenseEdgeProductId = 0x0DF2;

constexpr bool is_dualsense_product(uint16_t vendor, uint16_t product) {
    return vendor == kSonyVendorId &&
           (product == kDualSenseProductId || product == kDualSenseEdgeProductId);
}

struct DualSenseDevice {
    HANDLE handle = nullptr; // the Raw Input device handle
    std::string id;          // "hid:" + the lower-cased device interface name
    std::string name = "DualSense";
    PadState state; // zero until the first report
};

// One for the process. The window thread writes it under the exclusive lock;
// the poll reads it under the shared lock.
struct DualSenseList {
    SRWLOCK lock = SRWLOCK_INIT;
    std::vector<DualSenseDevice> devices; // in id order
    std::atomic<bool> any_connected{false};
};

DualSenseList& dualsense_list();

// Rebuilds the list from the Raw Input device list, skipping `excluded` (null
// for none) and keeping the state of every device whose id is still there.
void scan_dualsense(HANDLE excluded);

// Drops the device with that handle (a removal notice, before the rescan).
void remove_dualsense(HANDLE handle);

// One WM_INPUT packet that is not a mouse packet: decodes the newest report
// it carries. True when that updated a listed device.
bool dualsense_report(HRAWINPUT input);

// One input report, first byte the report id: USB (64 bytes, id 0x01),
// Bluetooth (78 bytes, id 0x31) or the simple report (id 0x01, 10 or 78
// bytes). False, leaving `state` alone, for anything else.
bool decode_dualsense_report(const uint8_t* report, size_t length, PadState& state);

// The poll's copy: one entry per listed device, layout DualSense. Returns how
// many it appended.
size_t append_dualsense_devices(std::vector<DeviceEntry>& devices);

} // namespace nx::plat
