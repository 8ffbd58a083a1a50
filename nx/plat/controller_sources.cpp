#include "nx/plat/controller_sources.h"

#include "nx/plat/dualsense.h"
#include "nx/plat/wgi_controllers.h"
#include "nx/plat/xinput_pads.h"

#include <exception>
#include <utility>

namespace nx::plat {

namespace {

// Nothing may leave these: the poll runs on the guest's input thread and the
// notifications inside the window procedure. Running out of memory keeps
// what was listed so far.
class DualSenseSource final : public DeviceSource {
public:
    bool collect(std::vector<DeviceEntry>& devices, const DeviceCollectContext&) override {
        try {
            append_dualsense_devices(devices);
        } catch (const std::exception&) {
        }
        return true;
    }
    void raw_input_registered(HWND) override { rescan(nullptr); }
    void raw_input_report(HRAWINPUT input) override {
        try {
            dualsense_report(input);
        } catch (const std::exception&) {
        }
    }
    void raw_device_arrived(HANDLE) override { rescan(nullptr); }
    void raw_device_removed(HANDLE device) override {
        remove_dualsense(device);
        // The system may still list a device it has just announced as gone.
        rescan(device);
    }

private:
    static void rescan(HANDLE excluded) {
        try {
            scan_dualsense(excluded);
        } catch (const std::exception&) {
        }
    }
};

class GamingInputSource final : public DeviceSource {
public:
    bool collect(std::vector<DeviceEntry>& devices, const DeviceCollectContext& context) override {
        bool found = false;
        std::vector<WgiController> controllers = scan_wgi_controllers(found);
        try {
            for (WgiController& controller : controllers) {
                // Raw Input reads a DualSense in full; this one would only repeat it.
                if (controller.dualsense && context.dualsense_count > 0) continue;
                devices.push_back(std::move(controller.device));
            }
        } catch (const std::exception&) {
        }
        return found;
    }
};

class XInputSource final : public DeviceSource {
public:
    bool collect(std::vector<DeviceEntry>& devices, const DeviceCollectContext&) override {
        try {
            append_xinput_pads(devices);
        } catch (const std::exception&) {
        }
        return true;
    }
};

} // namespace

DeviceSource& dualsense_device_source() {
    static DualSenseSource source;
    return source;
}

DeviceSource& gaming_input_device_source() {
    static GamingInputSource source;
    return source;
}

DeviceSource& xinput_device_source() {
    static XInputSource source;
    return source;
}

void install_controller_sources() {
    set_device_source(DeviceSlot::kDualSense, &dualsense_device_source());
    set_device_source(DeviceSlot::kGamingInput, &gaming_input_device_source());
    set_device_source(DeviceSlot::kXInput, &xinput_device_source());
}

} // namespace nx::plat
