#include "nx/nvn/entry/driver_switches.h"

#include "nx/core/env_switch.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace nx::nvn {

namespace {

int raw_mode(const char* name, int unset) {
    const std::optional<std::string> v = env::value(name);
    return parse_verification_mode(v ? v->c_str() : nullptr, unset);
}

} // namespace

// switch VORELIN_FAST_NVN_DRIVER [on]: 0...: the per-thread cache of guest-driver name resolutions
// is off.
bool driver_proc_cache_enabled() {
    static const bool enabled = env::on_unless_leading_zero("VORELIN_FAST_NVN_DRIVER");
    return enabled;
}

// switch NX_NVN_REAL [off]: Present: every NVN name is also resolved through the guest driver, so
// that nvn_trace.txt shows what the driver would give.
bool resolve_every_name_through_driver() {
    static const bool set = env::present("NX_NVN_REAL");
    return set;
}

// switch NX_NVN_NO_DRIVER [off]: Present: no NVN name is resolved through the guest driver. Read at
// every call.
bool guest_driver_disabled() {
    return env::present("NX_NVN_NO_DRIVER");
}

int parse_verification_mode(const char* value, int unset) {
    if (!value) return unset;
    const long long number = std::strtoll(value, nullptr, 10); // 0 without a number
    if (number == 0) return 0;
    return number == 2 ? 2 : 1;
}

// switch VORELIN_VULKAN_NATIVE_TEXTURE_VIEWS [1]: Mode of the native texture-view getters: 0 the
// guest getter, 1 native, 2 both, compared (a difference ends the process).
int native_texture_view_mode() {
    static const int mode = raw_mode("VORELIN_VULKAN_NATIVE_TEXTURE_VIEWS", 1);
    return mode;
}

// switch VORELIN_VULKAN_NATIVE_TEXTURE_BUILDER [1]: Mode of the native texture-builder getters (0,
// 1, 2 as for the texture views).
int native_texture_builder_mode() {
    static const int mode = raw_mode("VORELIN_VULKAN_NATIVE_TEXTURE_BUILDER", 1);
    return mode;
}

// switch VORELIN_VULKAN_NATIVE_SAMPLER_BUILDER [texture builder's]: Mode of the native
// sampler-builder getters (0, 1, 2); unset, that of the texture builder.
int native_sampler_builder_mode() {
    static const int mode =
        raw_mode("VORELIN_VULKAN_NATIVE_SAMPLER_BUILDER", native_texture_builder_mode());
    return mode;
}

// switch VORELIN_VULKAN_NATIVE_WINDOW_BUILDER [texture builder's]: Mode of the native
// window-builder getters (0, 1, 2); unset, that of the texture builder.
int native_window_builder_mode() {
    static const int mode =
        raw_mode("VORELIN_VULKAN_NATIVE_WINDOW_BUILDER", native_texture_builder_mode());
    return mode;
}

// switch VORELIN_VULKAN_NATIVE_STATE_GETTERS [1]: Mode of the native state-object getters (0, 1,
// 2).
int native_state_getter_mode() {
    static const int mode = raw_mode("VORELIN_VULKAN_NATIVE_STATE_GETTERS", 1);
    return mode;
}

// switch VORELIN_VULKAN_COMPOUND_VIEWS [1]: Mode of the native compound texture-view getters (0, 1,
// 2); 0 while the texture-view mode is 0, 2 when either is 2.
int compound_view_mode() {
    static const int mode = [] {
        const int views = native_texture_view_mode();
        const int compound = raw_mode("VORELIN_VULKAN_COMPOUND_VIEWS", 1);
        if (views == 0 || compound == 0) return 0;
        return views == 2 || compound == 2 ? 2 : 1;
    }();
    return mode;
}

} // namespace nx::nvn
