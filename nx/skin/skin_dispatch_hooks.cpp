/*
 * Holds one process-wide hook table, which the setter replaces whole and readers see through a
 * const reference.
 */
#include "nx/skin/skin_dispatch_hooks.h"

#include "nx/core/hook_census.h"

namespace nx::nvn::replay {

namespace {
// Written before the replay thread starts, read on it.
SkinDispatchHooks hooks{};
// The names follow the declaration order of SkinDispatchHooks.
const bool hooks_counted = nx::census::members(
    "nx/skin", "set_skin_dispatch_hooks", "SkinDispatchHooks", hooks,
    {"compute_uniform", "compute_storage", "gpu_address_to_host_range", "async_gpu_enabled",
     "cpu_async_compute_enabled", "present_count", "smooth_skin_palette", "compute_program",
     "device_scratch_alloc"});
} // namespace

void set_skin_dispatch_hooks(const SkinDispatchHooks& h) {
    // No merging: a member left null in `h` clears one set earlier.
    hooks = h;
}

const SkinDispatchHooks& skin_dispatch_hooks() {
    return hooks;
}

} // namespace nx::nvn::replay
