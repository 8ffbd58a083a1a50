#include "nx/nvn/shader/shader_switches.h"

#include "nx/core/env_switch.h"

#include <optional>
#include <string>

namespace nx::nvn {

// switch NX_CLIP_Z_PATCH [off]: 1...: vertex shaders get their clip depth moved from [-w, w] to [0,
// w].
bool clip_z_patch_enabled() {
    static const bool on = nx::env::first_character("NX_CLIP_Z_PATCH") == '1';
    return on;
}

// switch NX_DUMP_SHADER_MISSES [off]: Present: the code and control section of each shader without
// SPIR-V are written to shader_misses/ in the data root.
bool dump_shader_misses() {
    return nx::env::present("NX_DUMP_SHADER_MISSES");
}

// switch NX_TRACE_PROGRAMS [off]: Present: each SetShaders and program bind logs the shader keys
// its stages resolved to.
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

// switch VORELIN_VULKAN_SELECTIVE_DYNAMIC_UBO [0]: "1": six known vertex shaders keep plain uniform
// buffers under NX_DYNAMIC_UBO; "2": layouts verified against the records. Read at every layout.
int selective_dynamic_ubo_mode() {
    return mode_of("VORELIN_VULKAN_SELECTIVE_DYNAMIC_UBO");
}

// switch VORELIN_VULKAN_DESCRIPTOR_LAYOUTS [0]: "1": bindings numbered 128 or more may use
// descriptor-buffer layouts; "2": layouts verified against the records. Read at every layout.
int descriptor_layouts_mode() {
    return mode_of("VORELIN_VULKAN_DESCRIPTOR_LAYOUTS");
}

} // namespace nx::nvn
