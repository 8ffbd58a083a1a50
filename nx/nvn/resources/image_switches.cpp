#include "nx/nvn/resources/image_switches.h"

#include "nx/core/env_switch.h"

namespace nx::nvn {

bool image_share_enabled() {
    static const bool on = !nx::env::present("NX_NO_IMAGE_SHARE");
    return on;
}

bool share_needs_no_pool_swizzle() {
    static const bool on = nx::env::present("NX_SHARE_NO_POOL_SWIZZLE");
    return on;
}

bool key_swizzle_enabled() {
    static const bool on = nx::env::present("NX_KEY_SWIZZLE");
    return on;
}

bool image_reuse_enabled() {
    static const bool on = nx::env::first_character("NX_IMAGE_REUSE") != '0';
    return on;
}

bool ubwc_format_lists() {
    static const bool on = nx::env::first_character("NX_UBWC_FLAGS") == '1';
    return on;
}

bool one_d_images_enabled() {
    static const bool on = nx::env::present("NX_1D_IMAGES");
    return on;
}

bool r11g11b10_narrow() {
    static const bool on = nx::env::present("NX_R11G11B10_NARROW");
    return on;
}

bool upload_guard_disabled() {
    static const bool on = nx::env::present("NX_NO_UPLOAD_GUARD");
    return on;
}

bool staging_ring_only() {
    return nx::env::present("NX_STAGING_RING");
}

bool staging_always() {
    static const bool on = nx::env::first_character("NX_STAGING_MIN") == '0';
    return on;
}

bool trace_uploads() {
    return nx::env::present("NX_TRACE_UPLOADS");
}

} // namespace nx::nvn
