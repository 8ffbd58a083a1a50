// The graphics functions of the guest's SDK module that host code replaces at
// their fixed guest addresses, each with the entry name its host function is
// registered under (the Itanium mangling the guest modules use, or the plain C
// name).
#pragma once

#include <cstdint>

namespace nx::nvn {

struct InterceptedSdkFunction {
    uint64_t address;
    const char* name;
};

inline constexpr const char* kViInitialize = "_ZN2nn2vi10InitializeEv";
inline constexpr const char* kViOpenDefaultDisplay =
    "_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE";
inline constexpr const char* kViCreateLayer = "_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE";
inline constexpr const char* kViGetNativeWindow = "_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE";
inline constexpr const char* kViSetLayerScalingMode =
    "_ZN2nn2vi19SetLayerScalingModeEPNS0_5LayerENS0_11ScalingModeE";
inline constexpr const char* kNvInitializeGraphics = "_ZN2nv18InitializeGraphicsEPvm";
inline constexpr const char* kNvSetGraphicsAllocator =
    "_ZN2nv20SetGraphicsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_";
inline constexpr const char* kNvSetGraphicsDevtoolsAllocator =
    "_ZN2nv28SetGraphicsDevtoolsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_";
inline constexpr const char* kNvnBootstrapLoader = "nvnBootstrapLoader";

// In address order; all lie in kInterceptedSdkFirst..kInterceptedSdkLast.
inline constexpr InterceptedSdkFunction kInterceptedSdkFunctions[] = {
    {0x70053af430, kViInitialize},
    {0x70053b64d0, kViOpenDefaultDisplay},
    {0x70053b9830, kViCreateLayer},
    {0x70053b9c60, kViSetLayerScalingMode},
    {0x70053b9d10, kViGetNativeWindow},
    {0x70053d0a00, kNvSetGraphicsAllocator},
    {0x70053d0c10, kNvInitializeGraphics},
    {0x7005454d90, kNvnBootstrapLoader},
    {0x7005454e70, kNvSetGraphicsDevtoolsAllocator},
};

inline constexpr uint64_t kInterceptedSdkFirst = 0x70053af430;
inline constexpr uint64_t kInterceptedSdkLast = 0x7005454e70;

// The entry name replacing the guest function at address, or null.
inline const char* intercepted_sdk_function_name(uint64_t address) {
    for (const InterceptedSdkFunction& function : kInterceptedSdkFunctions)
        if (function.address == address) return function.name;
    return nullptr;
}

} // namespace nx::nvn
