// The fixed session handles of the services and their sub-interfaces, and the
// names the service manager opens.
#pragma once

#include <cstdint>

namespace nx::hle {

enum ServiceHandle : uint32_t {
    kLm = 3,
    kLmLogger = 4,
    kApm = 5,
    kApmSession = 6,
    kAppletOE = 7,
    kAocU = 8,
    kPctl = 9,
    kPctlS = 10,
    kPctlA = 11,
    kPctlR = 12,
    kEctxAw = 13,
    kTimeU = 14,
    kSet = 15,
    kFspSrv = 16,
    kNvdrv = 17,
    kViM = 18,
    kViS = 19,
    kViU = 20,
    kDisplayService = 21,
    kDisplayRelay = 22,
    kDisplaySystem = 23,
    kDisplayManager = 24,
    kDisplayIndirect = 25,
    kAudrenU = 26,
    kAudioRenderer = 27,
    kAudoutU = 28,
    kAudioOutput = 29,
    kHid = 30,
    kHidAppletResource = 31,
    kAccU0 = 32,
    kHidVibrationDeviceList = 33,
    kFriendU = 34,
    kNifmU = 35,
    kNifmGeneral = 36,
    kNifmRequest = 37,
};

// The handle the service manager hands out for an 8-byte service name
// (compared as a 64-bit value, zero-padded), or 0 for an unknown name.
uint32_t service_handle_for_name(uint64_t name);

// A name as the service manager compares it.
constexpr uint64_t service_name_value(const char* name) {
    uint64_t value = 0;
    for (int i = 0; i < 8 && name[i] != '\0'; ++i)
        value |= uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
    return value;
}

} // namespace nx::hle
