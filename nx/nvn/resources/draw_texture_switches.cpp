#include "nx/nvn/resources/draw_texture_switches.h"

#include "nx/core/env_switch.h"

namespace nx::nvn {

bool dummy_magenta() {
    return nx::env::present("NX_DUMMY_MAGENTA");
}

bool alias_magenta() {
    static const bool on = nx::env::present("NX_ALIAS_MAGENTA");
    return on;
}

bool rt_upload() {
    static const bool on = nx::env::present("NX_RT_UPLOAD");
    return on;
}

bool texels_reupload() {
    static const bool on = nx::env::present("NX_TEXELS_REUPLOAD");
    return on;
}

bool pool_swizzle_any() {
    static const bool on = nx::env::present("NX_POOL_SWIZZLE_ANY");
    return on;
}

} // namespace nx::nvn
