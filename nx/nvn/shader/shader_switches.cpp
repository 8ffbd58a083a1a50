#include "nx/nvn/shader/shader_switches.h"

#include "nx/core/env_switch.h"

namespace nx::nvn {

bool clip_z_patch_enabled() {
    static const bool on = nx::env::first_character("NX_CLIP_Z_PATCH") == '1';
    return on;
}

bool dump_shader_misses() {
    return nx::env::present("NX_DUMP_SHADER_MISSES");
}

} // namespace nx::nvn
