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

bool driver_proc_cache_enabled() {
    static const bool enabled = env::on_unless_leading_zero("VORELIN_FAST_NVN_DRIVER");
    return enabled;
}

bool resolve_every_name_through_driver() {
    static const bool set = env::present("NX_NVN_REAL");
    return set;
}

bool guest_driver_disabled() {
    return env::present("NX_NVN_NO_DRIVER");
}

int parse_verification_mode(const char* value, int unset) {
    if (!value) return unset;
    const long long number = std::strtoll(value, nullptr, 10); // 0 without a number
    if (number == 0) return 0;
    return number == 2 ? 2 : 1;
}

int native_texture_view_mode() {
    static const int mode = raw_mode("VORELIN_VULKAN_NATIVE_TEXTURE_VIEWS", 1);
    return mode;
}

int native_texture_builder_mode() {
    static const int mode = raw_mode("VORELIN_VULKAN_NATIVE_TEXTURE_BUILDER", 1);
    return mode;
}

int native_sampler_builder_mode() {
    static const int mode =
        raw_mode("VORELIN_VULKAN_NATIVE_SAMPLER_BUILDER", native_texture_builder_mode());
    return mode;
}

int native_window_builder_mode() {
    static const int mode =
        raw_mode("VORELIN_VULKAN_NATIVE_WINDOW_BUILDER", native_texture_builder_mode());
    return mode;
}

int native_state_getter_mode() {
    static const int mode = raw_mode("VORELIN_VULKAN_NATIVE_STATE_GETTERS", 1);
    return mode;
}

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
