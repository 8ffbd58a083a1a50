#include "nx/nvn/resources/image_switches.h"

#include "nx/core/env_switch.h"

namespace nx::nvn {

// switch NX_NO_IMAGE_SHARE [off]: Present: textures over the same storage no longer share one
// image.
bool image_share_enabled() {
    static const bool on = !nx::env::present("NX_NO_IMAGE_SHARE");
    return on;
}

// switch NX_SHARE_NO_POOL_SWIZZLE [off]: Present: only textures without a pool swizzle share
// images.
bool share_needs_no_pool_swizzle() {
    static const bool on = nx::env::present("NX_SHARE_NO_POOL_SWIZZLE");
    return on;
}

// switch NX_KEY_SWIZZLE [off]: Present: the swizzle is part of the image key, so textures that
// differ in it get images of their own.
bool key_swizzle_enabled() {
    static const bool on = nx::env::present("NX_KEY_SWIZZLE");
    return on;
}

// switch NX_IMAGE_REUSE [on]: 0...: a dying render target's image is not parked for a texture made
// again.
bool image_reuse_enabled() {
    static const bool on = nx::env::first_character("NX_IMAGE_REUSE") != '0';
    return on;
}

// switch NX_UBWC_FLAGS [off]: 1...: mutable-format colour images carry a format list.
bool ubwc_format_lists() {
    static const bool on = nx::env::first_character("NX_UBWC_FLAGS") == '1';
    return on;
}

// switch NX_1D_IMAGES [off]: Present: 1D and 1D-array textures are made as 1D images.
bool one_d_images_enabled() {
    static const bool on = nx::env::present("NX_1D_IMAGES");
    return on;
}

// switch NX_R11G11B10_NARROW [off]: Present: 11-11-10 textures are not widened to 16-bit floats on
// upload.
bool r11g11b10_narrow() {
    static const bool on = nx::env::present("NX_R11G11B10_NARROW");
    return on;
}

// switch NX_NO_UPLOAD_GUARD [off]: Present: uploads copy even when the staged bytes do not cover
// what the copy reads.
bool upload_guard_disabled() {
    static const bool on = nx::env::present("NX_NO_UPLOAD_GUARD");
    return on;
}

// switch NX_STAGING_RING [off]: Present: large uploads stage through the upload ring, never a
// dedicated buffer. Read at every upload.
bool staging_ring_only() {
    return nx::env::present("NX_STAGING_RING");
}

// switch NX_STAGING_MIN [off]: 0...: every large upload gets a dedicated staging buffer.
bool staging_always() {
    static const bool on = nx::env::first_character("NX_STAGING_MIN") == '0';
    return on;
}

// switch NX_TRACE_UPLOADS [off]: Present: large texture uploads are logged with how much of their
// storage is non-zero. Read at every upload.
bool trace_uploads() {
    return nx::env::present("NX_TRACE_UPLOADS");
}

} // namespace nx::nvn
