/*
 * Turns one environment variable into a yes or no; text such as "yes" reads as 0, so false.
 */
#include "nx/assets/setup_switches.h"

#include "nx/core/env_switch.h"

#include <cstdlib>

namespace nx::assets {

bool headless_setup_requested() {
    const std::optional<std::string> value = env::value("NX_HEADLESS");
    return value && std::atol(value->c_str()) != 0;
}

} // namespace nx::assets
