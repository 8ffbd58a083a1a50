// Settings the renderer reads through the operating-system layer.
#include "nx/core/os.h"
#include "nx/settings/settings.h"

namespace nx::os {

int32_t anti_aliasing() {
    return nx::settings::anti_aliasing();
}

uint64_t gamepad_map() {
    return nx::settings::gamepad_map();
}

} // namespace nx::os
