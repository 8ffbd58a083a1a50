#include "nx/vkbridge/switches.h"

#include <optional>
#include <string>

#include "nx/core/env_switch.h"

namespace nx::vkbridge {

// switch NX_VK_VALIDATION [off]: 1...: the game's own Vulkan instance gets the Khronos validation
// layer and a messenger that logs its warnings and errors as "[vk] ..."; read at each instance
// creation.
bool validation_requested() {
    const std::optional<std::string> v = env::value("NX_VK_VALIDATION");
    return v && !v->empty() && (*v)[0] == '1';
}

} // namespace nx::vkbridge
