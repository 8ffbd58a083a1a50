/*
 * Reads environment switches for the settings: a caller's own name is passed on at each call,
 * while the frame-limit and refresh-rate switches keep their first answer.
 */
#include "nx/app/settings_switches.h"

#include "nx/core/env_switch.h"

namespace nx::settings {

std::optional<std::string> read_environment(const char* name) {
    return env::value(name);
}

const std::optional<std::string>& no_frame_limit_switch() {
    static const std::optional<std::string> value = env::value("NX_NO_FRAME_LIMIT");
    return value;
}

const std::optional<std::string>& refresh_rate_switch() {
    static const std::optional<std::string> value = env::value("VORELIN_REFRESH_RATE");
    return value;
}

} // namespace nx::settings
