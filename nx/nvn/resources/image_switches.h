// Environment switches of the GPU images and texture uploads. Each is read
// once at first use, except the two the uploads read every time.
#pragma once

#include <cstdint>

namespace nx::nvn {

bool image_share_enabled();         // NX_NO_IMAGE_SHARE not set
bool share_needs_no_pool_swizzle(); // NX_SHARE_NO_POOL_SWIZZLE set
bool key_swizzle_enabled();         // NX_KEY_SWIZZLE set
bool image_reuse_enabled();         // NX_IMAGE_REUSE does not begin with "0"
bool ubwc_format_lists();           // NX_UBWC_FLAGS begins with "1"
// NX_1D_IMAGES set: 1D and 1D-array textures are made as 1D images.
bool one_d_images_enabled();
bool r11g11b10_narrow();      // NX_R11G11B10_NARROW set
bool upload_guard_disabled(); // NX_NO_UPLOAD_GUARD set
bool staging_ring_only();     // NX_STAGING_RING set, read at every call
bool staging_always();        // NX_STAGING_MIN begins with "0"
bool trace_uploads();         // NX_TRACE_UPLOADS set, read at every call

} // namespace nx::nvn
