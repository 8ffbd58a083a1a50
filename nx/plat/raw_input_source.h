// The Raw Input calls the DualSense code makes, behind one small interface so
// that tests can feed it recorded device information and packets (no
// controller is attached to a test machine).
#pragma once

#include <windows.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace nx::plat {

class RawInputSource {
public:
    // The system's Raw Input device list; false when it could not be read.
    virtual bool device_list(std::vector<RAWINPUTDEVICELIST>& devices) = 0;
    // RIDI_DEVICEINFO of one device.
    virtual bool device_info(HANDLE device, RID_DEVICE_INFO& info) = 0;
    // RIDI_DEVICENAME in 8-bit characters, as the system gives it (trailing
    // NULs included); false when it could not be read.
    virtual bool device_name(HANDLE device, std::string& name) = 0;
    // The bytes of one WM_INPUT packet (RID_INPUT): in `local` when it fits,
    // else in `spill`. Empty when the packet could not be read.
    virtual std::span<const std::byte> input_packet(HRAWINPUT input, std::span<std::byte> local,
                                                    std::vector<std::byte>& spill) = 0;

protected:
    ~RawInputSource() = default;
};

// The source in use: the system's, unless a test installed its own.
RawInputSource& raw_input_source();
// Null restores the system's source.
void set_raw_input_source_for_testing(RawInputSource* source);

} // namespace nx::plat
