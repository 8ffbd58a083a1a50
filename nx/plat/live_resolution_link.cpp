/*
 * Forwards each live-resolution call through a table of function pointers, and answers 0 or false
 * where the pointer is null.
 */
#include "nx/plat/live_resolution_link.h"

#include "nx/core/hook_census.h"

namespace nx::plat {
namespace {

LiveResolutionHooks hooks{};
const bool hooks_counted =
    nx::census::members("nx/plat", "set_live_resolution_hooks", "LiveResolutionHooks", hooks,
                        {"request", "completed_generation", "current_height", "rejected"});

} // namespace

void set_live_resolution_hooks(const LiveResolutionHooks& set) {
    // Replaces the whole table, so a member left null in `set` returns to its default answer even
    // if an earlier call had filled it.
    hooks = set;
}

uint64_t request_live_resolution(int32_t height) {
    return hooks.request ? hooks.request(height) : 0;
}

uint64_t live_resolution_completed_generation() {
    return hooks.completed_generation ? hooks.completed_generation() : 0;
}

uint32_t live_resolution_current_height() {
    return hooks.current_height ? hooks.current_height() : 0;
}

bool live_resolution_rejected() {
    return hooks.rejected && hooks.rejected();
}

} // namespace nx::plat
