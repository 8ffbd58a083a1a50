#include "nx/nvn/resources/draw_texture_switches.h"

#include "nx/core/env_switch.h"

namespace nx::nvn {

// switch NX_DUMMY_MAGENTA [off]: Present: dummy images are magenta, so that draws that sample one
// show. Read at every dummy made.
bool dummy_magenta() {
    return nx::env::present("NX_DUMMY_MAGENTA");
}

// switch NX_ALIAS_MAGENTA [off]: Present: first-use clears of aliased images are magenta.
bool alias_magenta() {
    static const bool on = nx::env::present("NX_ALIAS_MAGENTA");
    return on;
}

// switch NX_RT_UPLOAD [off]: Present: an aliased render target is uploaded from guest storage at
// first use instead of cleared.
bool rt_upload() {
    static const bool on = nx::env::present("NX_RT_UPLOAD");
    return on;
}

// switch NX_TEXELS_REUPLOAD [off]: Present: CPU writes over an image the GPU wrote upload it again.
bool texels_reupload() {
    static const bool on = nx::env::present("NX_TEXELS_REUPLOAD");
    return on;
}

// switch NX_POOL_SWIZZLE_ANY [off]: Present: the pool swizzle applies under a view too (and native
// transfers refuse swizzled images).
bool pool_swizzle_any() {
    static const bool on = nx::env::present("NX_POOL_SWIZZLE_ANY");
    return on;
}

} // namespace nx::nvn
