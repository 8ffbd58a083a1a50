#include "nx/nvn/shader/shader_switches.h"

#include "nx/core/env_switch.h"

#include <optional>
#include <string>

namespace nx::nvn {

bool clip_z_patch_enabled() {
    static const bool on = nx::env::first_character("NX_CLIP_Z_PATCH") == '1';
    return on;
}

bool dump_shader_misses() {
    return nx::env::present("NX_DUMP_SHADER_MISSES");
}

bool trace_programs() {
    static const bool on = nx::env::present("NX_TRACE_PROGRAMS");
    return on;
}

namespace {

int mode_of(const char* name) {
    const std::optional<std::string> v = nx::env::value(name);
    if (v && *v == "1") return 1;
    if (v && *v == "2") return 2;
    return 0;
}

} // namespace

int selective_dynamic_ubo_mode() {
    return mode_of("VORELIN_VULKAN_SELECTIVE_DYNAMIC_UBO");
}

int descriptor_layouts_mode() {
    return mode_of("VORELIN_VULKAN_DESCRIPTOR_LAYOUTS");
}

} // namespace nx::nvn
