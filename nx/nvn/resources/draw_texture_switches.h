// Environment switches of the draw-time texture path: dummies, prepare and
// sampled views. Each is read once, except NX_DUMMY_MAGENTA, read at every
// dummy creation.
#pragma once

namespace nx::nvn {

bool dummy_magenta();    // NX_DUMMY_MAGENTA set (any value), read at each call
bool alias_magenta();    // NX_ALIAS_MAGENTA set: first-use clears are magenta
bool rt_upload();        // NX_RT_UPLOAD set: no first-use clear instead of an upload
bool texels_reupload();  // NX_TEXELS_REUPLOAD set: CPU writes over GPU-written images upload
bool pool_swizzle_any(); // NX_POOL_SWIZZLE_ANY set: the pool swizzle also under a view

} // namespace nx::nvn
