// The device's fact hooks, in a unit of their own: the layers above that
// add theirs take nothing else of the device with them.
#include "nx/core/hook_census.h"
#include "nx/nvn/vulkan/device_hooks.h"

namespace nx::nvn {

namespace {
DeviceFactHooks g_facts{};
const bool hooks_counted =
    nx::census::members("nx/nvn/vulkan", "add_device_fact_hooks", "DeviceFactHooks", g_facts,
                        {"astc_sampling", "bc_sampling", "depth_stencil_calls"});
} // namespace

void add_device_fact_hooks(const DeviceFactHooks& hooks) {
    (void)hooks_counted;
    if (hooks.astc_sampling) g_facts.astc_sampling = hooks.astc_sampling;
    if (hooks.bc_sampling) g_facts.bc_sampling = hooks.bc_sampling;
    if (hooks.depth_stencil_calls) g_facts.depth_stencil_calls = hooks.depth_stencil_calls;
}

const DeviceFactHooks& device_fact_hooks() {
    return g_facts;
}

} // namespace nx::nvn
