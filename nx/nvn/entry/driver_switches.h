// Environment switches of the guest-driver resolution and of the native
// getters; each is read once.
#pragma once

namespace nx::nvn {

// VORELIN_FAST_NVN_DRIVER: the per-thread cache of driver resolutions is on
// unless the value begins with "0".
bool driver_proc_cache_enabled();

// NX_NVN_REAL set (any value): every name is also resolved through the guest
// driver, so that the trace shows what the driver would have given.
bool resolve_every_name_through_driver();

// NX_NVN_NO_DRIVER set (any value): no name is given to the guest driver.
// Looked up at every call, so a test can change it while running.
bool guest_driver_disabled();

// The verification mode of a native path: 0 the guest function runs, 1 the
// native path answers, 2 both run and must agree. The value's leading decimal
// number, 0 when it has none, `unset` when unset; any other non-zero value
// acts as 1.
int parse_verification_mode(const char* value, int unset);

int native_texture_view_mode();    // VORELIN_VULKAN_NATIVE_TEXTURE_VIEWS
int native_texture_builder_mode(); // VORELIN_VULKAN_NATIVE_TEXTURE_BUILDER
// VORELIN_VULKAN_NATIVE_SAMPLER_BUILDER and .._WINDOW_BUILDER: the
// texture-builder mode when unset.
int native_sampler_builder_mode();
int native_window_builder_mode();
int native_state_getter_mode(); // VORELIN_VULKAN_NATIVE_STATE_GETTERS
// VORELIN_VULKAN_COMPOUND_VIEWS, effective: 0 while the texture-view mode is
// 0; 2 when either it or the texture-view mode is 2.
int compound_view_mode();

} // namespace nx::nvn
