// Settings the renderer reads through the operating-system layer.
#include "nx/core/hook_census.h"
#include "nx/core/os.h"

namespace nx::os {
namespace {

OsSettingsHooks hooks{};
const bool hooks_counted = nx::census::members(
    "nx/core", "set_os_settings_hooks", "OsSettingsHooks", hooks, {"anti_aliasing", "gamepad_map"});

} // namespace

void set_os_settings_hooks(const OsSettingsHooks& set) {
    hooks = set;
}

int32_t anti_aliasing() {
    return hooks.anti_aliasing ? hooks.anti_aliasing() : 0;
}

uint64_t gamepad_map() {
    return hooks.gamepad_map ? hooks.gamepad_map() : 0;
}

} // namespace nx::os
